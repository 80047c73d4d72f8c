// The built-in configuration, generated at build time from the configuration
// record and capability in this directory.
#pragma once

#include "shell/config.h"

namespace quenwix {

shell::Context generate_context();

}  // namespace quenwix
