// The script every page of a window runs before its own: `window.quenwix`,
// the page's side of the IPC.
//
//   quenwix.invoke(command, payload)  -> Promise of the reply's JSON value;
//                                        rejected with the message text
//   quenwix.listen(event, handler)    -> Promise of a function that stops listening
//   quenwix.emit(event, payload), quenwix.emitTo(target, event, payload)
#pragma once

#include <string>
#include <string_view>

namespace shell {

// `ipc_base` is the address a command name is appended to, percent-encoded:
// "ipc://localhost/" where the web view takes custom schemes, an address under
// the IPC's HTTP origin where it does not.
std::string bootstrap_script(std::string_view ipc_base);

}  // namespace shell
