/*
 * Counts distinct (package, core) pairs among the CPUs in the process's affinity mask, and falls
 * back to a count of hardware threads when the mask or the topology cannot be read.
 */
#include "platform/cpu.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace platform {

namespace {

// A number from one of the kernel's topology files; -1 when unreadable.
long topology_value(int cpu, const char* name) {
    std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
    long value = -1;
    file >> value;
    // A failed parse can leave 0 in value, which is a valid id, so the stream's state decides.
    return file ? value : -1;
}

}  // namespace

int physical_core_count() {
    const int fallback = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return fallback;
    // Core ids can repeat across packages: (0, 0) and (1, 0) are two cores, while two CPUs reading
    // (0, 0) are one.
    std::set<std::pair<long, long>> cores;  // (package, core)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const long package = topology_value(cpu, "physical_package_id");
        const long core = topology_value(cpu, "core_id");
        if (package < 0 || core < 0) return std::max(1, CPU_COUNT(&allowed));
        cores.emplace(package, core);
    }
    return cores.empty() ? fallback : static_cast<int>(cores.size());
}

}  // namespace platform
