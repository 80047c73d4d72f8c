// Quenwix as the tests of the whole window start it: the product itself, with
// the web view's fake microphone in place of the sound hardware a test
// machine lacks, and links for the browser written to standard error instead
// of opened. The switches live here, in a program that never ships; the
// product has none.
#include <cstdio>

#include "app/src/lib.h"

int main() {
    shell::Builder builder;
    builder.mock_capture_devices(true);
    builder.browser([](const std::string& uri) { std::fprintf(stderr, "browser: %s\n", uri.c_str()); });
    return quenwix::run(std::move(builder));
}
