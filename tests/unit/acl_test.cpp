// What the page may call of the shell: the granted capability, resolved at build
// time, and the check the shell makes before any "plugin:" command runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/src/context.h"
#include "shell/acl.h"

namespace {

// One row of the expected table. Commands are kept bare here, and granted_commands() puts each
// into the form the shell compares, so "app" with "name" becomes "plugin:app|name".
struct Namespace {
    const char* name;
    std::vector<std::string> commands;
};

// Everything the page in the main window may call, and nothing more.
std::vector<std::string> granted_commands() {
    // Written out by hand rather than taken from the generated configuration, because a list read
    // from there would agree with itself whatever had been granted. A change to the grant has to
    // be repeated here, together with the total of 94 asserted below.
    const Namespace table[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"clipboard-manager", {"read_text", "write_text"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    std::vector<std::string> all;
    for (const Namespace& ns : table)
        for (const std::string& command : ns.commands) all.push_back("plugin:" + std::string(ns.name) + "|" + command);
    // The result is compared element by element with the generated list, so order counts. The
    // table is not in byte order ("shell_version" follows "version"), and the sort makes up for
    // that.
    std::ranges::sort(all);
    return all;
}

// The page must never change the window or the shortcuts on its own, nor reach the
// clipboard beyond its text.
const char* const refused_commands[] = {
    "plugin:clipboard-manager|read_image",
    "plugin:clipboard-manager|write_image",
    "plugin:clipboard-manager|write_html",
    "plugin:clipboard-manager|clear",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|register_all",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    "plugin:global-shortcut|is_registered",
    "plugin:window|hide",
    "plugin:window|show",
    "plugin:window|close",
    "plugin:window|set_size",
    "plugin:window|set_position",
    "plugin:window|set_focus",
    "plugin:window|minimize",
    "plugin:window|set_always_on_top",
    "plugin:webview|set_webview_size",
    "plugin:app|hide",
    // Near misses of granted names.
    "plugin:window|titl",
    "plugin:window|title ",
    "plugin:window|title|x",
    "window|title",
    "plugin:core:window|title",
    "",
};

// Looks at the data itself, where the tests after it go through Acl::allows. Comparing whole
// vectors fails on a missing command as well as on an extra or repeated one.
TEST(GrantedCapability, resolves_to_exactly_the_94_commands_for_the_main_window) {
    const shell::Config config = quenwix::generate_context().config;
    // Has to stop the test on failure: front() is undefined on an empty vector, and a second
    // capability could grant commands that nothing below looks at.
    ASSERT_EQ(config.capabilities.size(), 1u);
    const shell::Capability& capability = config.capabilities.front();
    EXPECT_FALSE(capability.identifier.empty());
    // The pattern must be the plain label. Something like "main*" would also let a window named
    // "main2" in.
    EXPECT_EQ(capability.window_patterns, std::vector<std::string>{"main"});

    const std::vector<std::string> expected = granted_commands();
    // Checks the hand-written table before it serves as the yardstick, so a row lost here is not
    // mistaken for a change in the generated list.
    ASSERT_EQ(expected.size(), 94u);
    EXPECT_EQ(capability.allowed_commands, expected);  // sorted, no duplicates, nothing extra
}

// Asks for each name separately, so a lookup that misses only some entries, such as the first or
// last of the list, fails with that command printed.
TEST(GrantedCapability, allows_the_main_window_every_granted_command) {
    const shell::Config config = quenwix::generate_context().config;
    const shell::Acl acl(config);
    for (const std::string& command : granted_commands()) EXPECT_TRUE(acl.allows(command, "main")) << command;
}

TEST(GrantedCapability, gives_another_window_nothing) {
    const shell::Config config = quenwix::generate_context().config;
    const shell::Acl acl(config);
    // The labels sit close to "main": different case, one character more, one fewer, and none at
    // all. A comparison by prefix or one that ignores case would let at least one of them through.
    for (const char* label : {"other", "Main", "main2", "mai", ""})
        for (const std::string& command : granted_commands()) EXPECT_FALSE(acl.allows(command, label)) << label << " " << command;
}

// The near misses at the end of the list show that a name has to match as a whole: "titl" is cut
// short, "title " has a trailing space, and "window|title" lacks the prefix.
TEST(GrantedCapability, refuses_what_changes_windows_shortcuts_or_non_text_clipboard) {
    const shell::Config config = quenwix::generate_context().config;
    const shell::Acl acl(config);
    for (const char* command : refused_commands) EXPECT_FALSE(acl.allows(command, "main")) << command;
}

TEST(Acl, keeps_each_capability_to_its_own_windows) {
    shell::Config config;
    // Each entry holds an identifier, window patterns and allowed commands. Either pattern of
    // "tools" is enough, while "nobody" names a command but no window, so it grants nothing.
    config.capabilities = {
        {"page", {"main"}, {"plugin:clipboard-manager|read_text"}},
        // Unsorted on purpose: the check must not rely on the generator's order.
        {"tools", {"tool-*", "helper"}, {"plugin:window|title", "plugin:event|emit"}},
        {"nobody", {}, {"plugin:window|close"}},
    };
    const shell::Acl acl(config);
    struct Case {
        const char* command;
        const char* label;
        bool allowed;
    };
    // The star may stand for nothing, so "tool-*" takes "tool-" but not "tool", which lacks the
    // hyphen. The last row shows that having no patterns differs from having an empty one, which
    // would match the empty label.
    const Case cases[] = {
        {"plugin:clipboard-manager|read_text", "main", true},
        {"plugin:clipboard-manager|read_text", "tool-1", false},
        {"plugin:window|title", "tool-1", true},
        {"plugin:event|emit", "tool-", true},
        {"plugin:event|emit", "helper", true},
        {"plugin:window|title", "main", false},
        {"plugin:window|title", "tool", false},
        {"plugin:window|close", "main", false},
        {"plugin:window|close", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(acl.allows(c.command, c.label), c.allowed) << c.command << " @ " << c.label;
}

// Refusal is the default: a configuration without capabilities must not read as "no restrictions".
TEST(Acl, allows_nothing_without_a_capability) {
    const shell::Config config;
    EXPECT_FALSE(shell::Acl(config).allows("plugin:window|title", "main"));
}

// The pattern comes first and the label second, and the pattern must cover the whole label, not
// just its start.
TEST(LabelMatches, treats_star_as_any_run_and_question_mark_as_one_character) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // In "*ab" against "aaab", an empty star lets 'a' fit but then 'b' meets 'a'; the star has to
    // grow to "aa" before the rest fits. "*?" needs at least one character, because only the star
    // may take none.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"", "main", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "main", true},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"?", "", false},
        {"tool-*", "tool-", true},
        {"tool-*", "tool-left", true},
        {"tool-*", "tools", false},
        {"*-panel", "side-panel", true},
        {"*-panel", "side-panel-2", false},
        {"a*b*c", "axxbyybzc", true},
        {"a*b*c", "axxyyc", false},
        // Needs the star to give back characters it took.
        {"*ab", "aaab", true},
        {"*a*b", "xaxxab", true},
        {"*?", "", false},
        {"*?", "x", true},
        // Only '*' and '?' are special.
        {"[m]ain", "main", false},
        {"[m]ain", "[m]ain", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

// Both texts repeat the name as it was sent, so a misspelt command shows up in the error exactly
// as the page wrote it.
TEST(AclMessages, name_the_command_the_page_sent) {
    EXPECT_EQ(shell::not_allowed_message("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
    EXPECT_EQ(shell::not_found_message("transcribe_audi"), "Command transcribe_audi not found");
}

}  // namespace
