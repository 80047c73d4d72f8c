#include "platform/library_search.h"

namespace platform {

// The dynamic linker searches only the system's paths and those the program
// was built with; the current folder never comes into it.
void restrict_library_search() {}

}  // namespace platform
