/*
 * Restricts the library search before anything else runs, then returns run's status.
 */
#include "lib.h"
#include "platform/library_search.h"

int main() {
    platform::restrict_library_search();
    return quenwix::run();
}
