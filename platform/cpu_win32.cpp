/*
 * Counts the processor-core records that Windows returns, falling back to the hardware thread
 * count when the query fails or yields none.
 */
#include "platform/cpu.h"

#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace platform {

int physical_core_count() {
    const int fallback = std::max(1u, std::thread::hardware_concurrency());
    DWORD size = 0;
    // Without a buffer this call fails by design and only stores the needed byte count in size.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    if (size == 0) return fallback;
    std::vector<unsigned char> buffer(size);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, first, &size)) return fallback;
    int cores = 0;
    for (DWORD at = 0; at < size;) {
        auto* entry = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
        if (entry->Relationship == RelationProcessorCore) ++cores;
        // Records vary in length, so each one's own Size leads to the next.
        at += entry->Size;
    }
    return cores > 0 ? cores : fallback;
}

}  // namespace platform
