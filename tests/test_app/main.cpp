// Quenwix as the tests of the whole dictation start it: the product itself,
// with the web view's fake microphone in place of the sound hardware a test
// machine lacks. The switch lives here, in a program that never ships; the
// product has none.
#include "app/src/lib.h"

int main() {
    shell::Builder builder;
    builder.mock_capture_devices(true);
    return quenwix::run(std::move(builder));
}
