// The Linux clipboard service without an event loop: with nobody to answer
// other programs for a selection it took, it takes none and says why.
#include <gtest/gtest.h>

#include "platform/clipboard.h"

namespace {

constexpr const char* no_loop_message =
    "Unknown error while interacting with the clipboard: no event loop is running to serve the clipboard (the "
    "window has closed)";

TEST(Clipboard, refuses_every_call_while_no_event_loop_runs) {
    auto& clipboard = platform::system_clipboard();
    EXPECT_EQ(clipboard.write_text("dictated"), std::unexpected(std::string(no_loop_message)));
    auto marked = clipboard.write_text_marked("dictated", platform::ClipboardHistory::leave_out);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), no_loop_message);
    EXPECT_EQ(clipboard.read_text(), std::nullopt);
    EXPECT_FALSE(clipboard.save_all());
    EXPECT_FALSE(clipboard.holds(1));
    EXPECT_EQ(clipboard.restore_all_if_holds({}, 1), std::unexpected(std::string(no_loop_message)));
}

}  // namespace
