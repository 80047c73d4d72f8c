// Where the program's libraries may come from. On Windows a library loaded by
// name is otherwise looked for in the current folder and along PATH as well,
// so a copy planted beside a downloaded program would be taken.
#pragma once

namespace platform {

// Restricts the search for libraries loaded by name to the system's folder and
// the program's own. Called first in main, before any other library loads.
void restrict_library_search();

}  // namespace platform
