// The shortcut on the session bus: the shortcut program calling the
// application's bus service, on a private session bus the test starts.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/src/gtk/gtk_app.h"
#include "shell/src/gtk/wayland_shortcuts.h"
#include "../integration/harness.h"
#include "../system/posix_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests run the program without naming any keys, so an event carrying this value shows that
// the service filled in the shortcut it was given through grab.
const shell::Shortcut dictation{shell::Modifier::control | shell::Modifier::shift, shell::Key::Space};
const std::string program = QUENWIX_BUILD_DIR "/quenwix-shortcut";

// Test fixture around one private bus. A test connects a service for app_ to it, runs a real
// command against that service through serve_while, then reads what arrived from events_ and from
// the token held by app_.focus(). The bus and its directory are static and outlive single tests,
// while app_ and events_ are new for each test, so a service must be gone by the end of its test
// to leave the name free.
class ShortcutBus : public testing::Test {
protected:
    // One bus for the whole suite: GIO keeps the session bus connection it
    // made for the life of the process.
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        bus_dir_ = fs::temp_directory_path() / ("quenwix-bus-" + std::to_string(::getpid()));
        fs::create_directories(bus_dir_);
        const std::string address = "unix:path=" + (bus_dir_ / "bus").string();
        // A bus that could start a program for the application's name: the
        // shortcut program must never have it do so.
        fs::create_directories(bus_dir_ / "services");
        // If the bus ever activates this name, the Exec line creates the file "started", which a
        // later test looks for.
        write(bus_dir_ / "services" / "com.quenwix.desktop.service",
              "[D-BUS Service]\nName=com.quenwix.desktop\nExec=/usr/bin/touch " + (bus_dir_ / "started").string() +
                  "\n");
        write(bus_dir_ / "bus.conf", "<busconfig><include>/usr/share/dbus-1/session.conf</include><servicedir>" +
                                         (bus_dir_ / "services").string() + "</servicedir></busconfig>");
        // With --fork the command returns while the daemon runs on, and --print-pid=1 writes the
        // daemon's id to standard output, the only handle left for ending it.
        auto started = harness::run_command("", "dbus-daemon --fork --print-pid=1 --config-file=" +
                                          (bus_dir_ / "bus.conf").string() + " --address=" + address);
        ASSERT_EQ(started.status, 0) << started.output;
        daemon_ = std::stoi(started.output);
        bus_env_ = std::make_unique<posix_env::ScopedEnv>();
        // This has to come before the first g_bus_get_sync, which reads the address when it
        // connects. Commands started by the tests inherit it too, and so reach the same bus.
        bus_env_->set("DBUS_SESSION_BUS_ADDRESS", address);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(bus);
        // Ending the bus at the end must not end the test process with it.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }

    static void TearDownTestSuite() {
        // The id stays 0 when the daemon did not start, and kill with 0 would signal the test's
        // own process group.
        if (daemon_ > 0) ::kill(daemon_, SIGTERM);
        bus_env_.reset();
        std::error_code ignored;
        fs::remove_all(bus_dir_, ignored);
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // daemon is started to read it.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // The identifier has to equal the name in the service file and in the gdbus calls, or the
    // tests would talk past the service.
    static shell::Context context() {
        shell::Context context;
        context.config.identity.product_name = "Quenwix";
        context.config.identity.identifier = "com.quenwix.desktop";
        return context;
    }

    // Runs `command` while the event loop serves the bus, as the
    // application's would.
    static harness::CommandResult serve_while(const std::string& command) {
        // The command blocks until it is answered, and the answer comes from this thread's event
        // loop, so running it here would deadlock. The result is written before done is set and
        // read only after the join.
        std::atomic<bool> done = false;
        harness::CommandResult result;
        std::thread runner([&] {
            result = harness::run_command("", command);
            done = true;
        });
        while (!done) {
            // FALSE makes an iteration return at once when nothing is pending, so done is checked
            // again even if no event ever comes.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(1ms);
        }
        runner.join();
        return result;
    }

    // The callback captures the fixture and appends to events_, so the returned service must not
    // outlive the test body.
    std::expected<std::unique_ptr<shell::ShortcutService>, std::string> connect() {
        return shell::gtk::connect_bus_shortcuts(
            app_, [this](const shell::Shortcut& shortcut, shell::ShortcutState state) {
                events_.emplace_back(shortcut, state);
            });
    }

    shell::gtk::App app_{context(), {}, {}, false, {}};
    std::vector<std::pair<shell::Shortcut, shell::ShortcutState>> events_;

    static inline fs::path bus_dir_;
    static inline pid_t daemon_ = 0;
    static inline std::unique_ptr<posix_env::ScopedEnv> bus_env_;
};

TEST_F(ShortcutBus, the_program_delivers_presses_and_releases_with_the_desktops_token) {
    auto service = connect();
    ASSERT_TRUE(service) << service.error();
    // Without a grabbed shortcut the service refuses the call, as the last test shows.
    ASSERT_TRUE((*service)->grab(dictation));

    struct Case {
        std::string environment;
        std::string arguments;
        shell::ShortcutState state;
        std::optional<std::string> token;
        std::string said;  // by the program
    };
    const std::string not_text = "quenwix-shortcut: XDG_ACTIVATION_TOKEN was ignored: it is not UTF-8 text\n";
    // In the token cases the shell's printf turns \377 into the byte 0xFF, which no UTF-8 text
    // contains. The last case expects more than a dropped token: with XDG_ACTIVATION_TOKEN
    // ignored, the program must fall back to startup-4.
    const std::vector<Case> cases = {
        {"XDG_ACTIVATION_TOKEN=token-1", "", shell::ShortcutState::Pressed, "token-1", ""},
        {"", "--release", shell::ShortcutState::Released, std::nullopt, ""},
        {"DESKTOP_STARTUP_ID=startup-2", "", shell::ShortcutState::Pressed, "startup-2", ""},
        // The Wayland token is the one that brings a window forward there.
        {"DESKTOP_STARTUP_ID=startup-3 XDG_ACTIVATION_TOKEN=token-3", "", shell::ShortcutState::Pressed, "token-3", ""},
        // A token that is not text cannot cross the bus; the press still does.
        {"XDG_ACTIVATION_TOKEN=\"$(printf 'token-\\377')\"", "", shell::ShortcutState::Pressed, std::nullopt, not_text},
        {"DESKTOP_STARTUP_ID=startup-4 XDG_ACTIVATION_TOKEN=\"$(printf '\\377')\"", "", shell::ShortcutState::Pressed,
         "startup-4", not_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.arguments);
        events_.clear();
        // Both variables are removed first, so a token from the session running the tests cannot
        // leak in. The case's own assignments follow, and env applies them after the removals.
        const auto ran = serve_while("env -u XDG_ACTIVATION_TOKEN -u DESKTOP_STARTUP_ID " + c.environment + " " +
                                     program + " " + c.arguments);
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(ran.output, c.said);
        // An assertion, because the lines below index the first event.
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].first, dictation);
        EXPECT_EQ(events_[0].second, c.state);
        // Taking must also clear the token: the release case expects none right after the first
        // case took token-1.
        EXPECT_EQ(app_.focus().take_activation_token(), c.token);
    }
}

// Covers a name that was not yet owned and one that was given up again.
TEST_F(ShortcutBus, the_program_says_when_quenwix_is_not_running_and_starts_nothing) {
    const auto ran = serve_while(program);
    EXPECT_EQ(ran.output, "Quenwix is not running.\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_FALSE(fs::exists(bus_dir_ / "started")) << "the bus started a program for the name";

    auto service = connect();
    ASSERT_TRUE(service) << service.error();
    // This resets the unique_ptr inside the expected, which destroys the service while app_ lives
    // on.
    service->reset();
    const auto after = serve_while(program + " --release");
    EXPECT_EQ(after.output, "Quenwix is not running.\n") << "the name goes with the service";
    EXPECT_EQ(after.status, 1);
}

TEST_F(ShortcutBus, a_second_instance_on_the_bus_is_refused) {
    // The first instance: another process's connection holding the name.
    GDBusConnection* first = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(first);
    // The request goes over a connection of its own, since GIO's shared one is the connection the
    // service under test would use and could not stand for another process.
    GVariant* owned = g_dbus_connection_call_sync(first, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "com.quenwix.desktop", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    auto second = connect();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Quenwix is already running on this session bus (com.quenwix.desktop is taken)");
    // The bus frees a name when its owner's connection ends, so this must come before the third
    // attempt.
    g_dbus_connection_close_sync(first, nullptr, nullptr);
    g_object_unref(first);

    // The name is free again, and the object the refused attempt exported is gone.
    auto third = connect();
    EXPECT_TRUE(third) << third.error();
}

TEST_F(ShortcutBus, answers_what_it_cannot_do_with_an_error_and_delivers_nothing) {
    auto service = connect();
    ASSERT_TRUE(service) << service.error();
    const std::string call =
        "gdbus call --session --dest com.quenwix.desktop --object-path /com/quenwix/desktop --method "
        "org.freedesktop.Application.";
    // The refused calls carry this token too, so a service that stored it before checking the call
    // would be caught after the loop.
    const std::string token = "\"{'activation-token': <'token-9'>}\"";

    const auto unregistered = serve_while(program);
    EXPECT_EQ(unregistered.output, "Quenwix did not take the shortcut: Quenwix has registered no shortcut.\n");
    EXPECT_EQ(unregistered.status, 1);

    ASSERT_TRUE((*service)->grab(dictation));
    struct Case {
        std::string arguments;
        std::string error;
    };
    // The first case pairs a valid parameter with an unknown action, so only the action can be at
    // fault. The next three keep the right action and vary the parameter: a wrong word, a number,
    // and none at all, written @av [] because an empty array does not show its type.
    const std::vector<Case> cases = {
        {"ActivateAction record \"[<'pressed'>]\" " + token,
         "org.freedesktop.DBus.Error.InvalidArgs: Quenwix has no action \"record\"; the only one is \"shortcut\""},
        {"ActivateAction shortcut \"[<'held'>]\" " + token,
         "org.freedesktop.DBus.Error.InvalidArgs: The action \"shortcut\" takes one parameter, \"pressed\" or "
         "\"released\""},
        {"ActivateAction shortcut \"[<1>]\" " + token,
         "org.freedesktop.DBus.Error.InvalidArgs: The action \"shortcut\" takes one parameter, \"pressed\" or "
         "\"released\""},
        {"ActivateAction shortcut \"@av []\" " + token,
         "org.freedesktop.DBus.Error.InvalidArgs: The action \"shortcut\" takes one parameter, \"pressed\" or "
         "\"released\""},
        {"Open \"['file:///tmp/a.wav']\" '' " + token,
         "org.freedesktop.DBus.Error.NotSupported: Quenwix opens no files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto ran = serve_while(call + c.arguments);
        EXPECT_NE(ran.status, 0);
        // A substring search, because gdbus puts its own prefix before the error name.
        EXPECT_NE(ran.output.find(c.error), std::string::npos) << ran.output;
    }
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(app_.focus().take_activation_token(), std::nullopt) << "a refused call hands over no token";

    // Activate only hands the token over: it is no press.
    const auto activated = serve_while(call + "Activate " + token);
    EXPECT_EQ(activated.status, 0) << activated.output;
    EXPECT_TRUE(events_.empty());
    // The same token text arrives here, so its absence after the refused calls was not due to a
    // malformed argument.
    EXPECT_EQ(app_.focus().take_activation_token(), "token-9");
}

}  // namespace
