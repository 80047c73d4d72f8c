// The clipboard plugin ("clipboard-manager"): the page reads and writes the
// clipboard's text through "plugin:clipboard-manager|read_text" and "|write_text".
#pragma once

#include <memory>

#include "platform/clipboard.h"
#include "shell/app.h"

namespace shell {

// The plugin on `clipboard`, which must outlive it.
std::unique_ptr<Plugin> clipboard_manager(platform::Clipboard& clipboard);

// The plugin on the system clipboard.
inline std::unique_ptr<Plugin> clipboard_manager() { return clipboard_manager(platform::system_clipboard()); }

}  // namespace shell
