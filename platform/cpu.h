// What the processor offers the speech engine.
#pragma once

namespace platform {

// The physical cores this process may run on: hardware threads that share a
// core count once. At least 1; the hardware thread count where the system
// does not tell cores apart.
int physical_core_count();

}  // namespace platform
