// The desktop portal's keyboard and shortcuts against a desktop made of mocks:
// each test runs its own session bus with the real xdg-desktop-portal over
// the mocked back end (tests/wayland/portal_backend.py), or, for restore
// tokens, which Debian's portal does not carry yet, the mocked front end
// (tests/wayland/portal_frontend.py). Everything runs in a temporary folder
// and stops with the test.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../integration/harness.h"
#include "../system/posix_env.h"
#include "platform/desktop_portal.h"
#include "platform/expected.h"
#include "platform/keyboard_portal_linux.h"
#include "shell/global_shortcut.h"
#include "shell/src/gtk/shortcut_portal_gtk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Key;
using platform::portal::Variant;

constexpr const char* python = "/usr/bin/python3";
constexpr const char* portal_program = "/usr/libexec/xdg-desktop-portal";
constexpr const char* bus_program = "/usr/bin/dbus-daemon";
// The portal is started only after this name has an owner on the bus.
constexpr const char* back_end_name = "org.freedesktop.impl.portal.desktop.quenwixtest";
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* mock_path = "/org/freedesktop/portal/desktop";
constexpr const char* mock_interface = "org.freedesktop.DBus.Mock";
// Holds for each wait by itself: the bus and every program started after it get up to 20 seconds
// of their own.
constexpr auto start_limit = 20s;

fs::path wayland_dir() { return harness::source_dir() / "tests" / "wayland"; }

// Why the mocked desktop cannot run here, if it cannot.
std::optional<std::string> missing_program() {
    for (const char* program : {python, portal_program, bus_program})
        if (!fs::exists(program)) return std::string(program) + " is not installed";
    // dbusmock is a Python module and not a program with a fixed path, so trying to import it is
    // the test. A failed spawn counts the same as an exit status other than 0.
    auto check = harness::Child::spawn({.argv = {python, "-c", "import dbusmock"},
                                        .env = {"PATH=/usr/bin:/bin"},
                                        .stdout_path = {},
                                        .stderr_path = {},
                                        .pass_fd = -1});
    if (!check || check->wait(30s) != 0) return "python3-dbusmock is not installed";
    return std::nullopt;
}

// Argument `index` of a call the back end logged (GetMethodCalls gives each as
// a variant).
Variant argument(const Variant& arguments, gsize index) {
    // g_variant_get_child_value returns a new reference, which Variant takes over. The child is
    // itself a box of type v, so it has to be opened once more to reach the value. The index must
    // be below the number of arguments.
    Variant boxed(g_variant_get_child_value(arguments.get(), index));
    return Variant(g_variant_get_variant(boxed.get()));
}

// Runs the default main context, where the shortcut service's signals arrive
// as they would on the toolkit's loop, until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = harness::Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // limit.
    while (!done()) {
        if (harness::Clock::now() >= deadline) return false;
        // FALSE keeps the iteration from blocking, since a blocking one could sleep past the
        // deadline when no event comes. The short sleep after an idle turn keeps the loop from
        // taking a whole processor.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What a test desktop offers on its bus.
enum class Desktop {
    portal,                   // xdg-desktop-portal over the mocked back end
    // The portal is pointed at a folder that is never created, so it has no back end description
    // to read.
    portal_without_back_end,  // xdg-desktop-portal finding no back end
    nothing,                  // a bus without any portal
    stand_in_portal,          // the mocked front end, with restore tokens
    // PortalRequest gives it a CreateSession that returns a request path and then never sends the
    // response.
    silent_portal,            // a bare mock under the portal's name, to be given methods
};

// A private session bus and what runs on it, the process's session bus while
// it lives. Its bus offers no activation: what runs is what the test started.
class TestDesktop {
public:
    // Brings the desktop up in order of dependence: the bus, the connection that steers it, then
    // the mocks and the portal, each waited for before the next. The first failure ends it with
    // that program's log, and the destructor stops whatever was running by then. Meant to be
    // called once for each object.
    std::expected<void, std::string> start(Desktop desktop) {
        harness::isolate_network();
        fs::create_directories(dir_.path() / "run");
        // The XDG rules ask for a runtime folder that its owner alone can enter.
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
        const fs::path socket = dir_.path() / "bus";
        address_ = "unix:path=" + socket.string();
        write_bus_config(socket);
        TRY(spawn("bus", {bus_program, "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork"}));
        // The bus creates its socket some time after it was spawned, so connecting is tried again
        // until it works.
        if (!harness::wait_until([&] { return connect_steering(); }, start_limit))
            return std::unexpected("the session bus did not start: " + log("bus"));
        // Set for this process, so that the code under test finds the private bus when it asks for
        // the session bus. The programs started here get the address from spawn instead.
        env_.set("DBUS_SESSION_BUS_ADDRESS", address_);

        if (desktop == Desktop::portal) {
            TRY(spawn("back-end", {python, "-m", "dbusmock", "--template",
                                         (wayland_dir() / "portal_backend.py").string()}));
            // Nothing on this bus is started on demand, so the portal could not call up a missing
            // back end; the name has to be owned before the portal looks for it.
            TRY(wait_for_name(back_end_name, "back-end"));
        }
        if (desktop == Desktop::portal || desktop == Desktop::portal_without_back_end) {
            const fs::path portals = desktop == Desktop::portal ? wayland_dir() / "portals" : dir_.path() / "none";
            TRY(spawn("portal", {portal_program, "--replace"},
                            {"XDG_DESKTOP_PORTAL_DIR=" + portals.string(), "XDG_CURRENT_DESKTOP=quenwix-test"}));
            TRY(wait_for_name(portal_name, "portal"));
        }
        if (desktop == Desktop::silent_portal) {
            // Without a template the mock owns the name and offers one object with the given
            // interface, which stays without methods until a test adds some.
            TRY(spawn("silent", {python, "-m", "dbusmock", "--session", portal_name, mock_path,
                                 "org.freedesktop.portal.GlobalShortcuts"}));
            TRY(wait_for_name(portal_name, "silent"));
        }
        if (desktop == Desktop::stand_in_portal) {
            TRY(spawn("front-end", {python, "-m", "dbusmock", "--template",
                                          (wayland_dir() / "portal_frontend.py").string()}));
            TRY(wait_for_name(portal_name, "front-end"));
        }
        return {};
    }

    ~TestDesktop() {
        // Null when start gave up before the bus accepted a connection.
        if (steering_) g_object_unref(steering_);
        // The portal before the mocks it talks to, the bus last.
        for (auto child = children_.rbegin(); child != children_.rend(); ++child) child->stop();
    }

    // Calls a method of the mock interface of `service`: the back end's or
    // the stand-in front end's.
    Variant mock(const char* service, const char* method, GVariant* parameters = nullptr,
                 const char* path = mock_path) {
        // The call takes over a floating parameter value, so callers pass the result of
        // g_variant_new and free nothing. It blocks for up to 10 seconds. A failure is recorded in
        // the test and gives an empty Variant, which a caller that reads the reply has to check
        // for.
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_sync(steering_, service, path, mock_interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // The arguments of each call of `method` the back end received, oldest first.
    std::vector<Variant> calls(const char* method) {
        // The reply is a tuple around one list of calls, and child 1 of each entry holds its
        // arguments. This asks the back end by name, so it works on Desktop::portal alone; on the
        // other desktops the call fails and the list is empty.
        std::vector<Variant> found;
        Variant reply = mock(back_end_name, "GetMethodCalls", g_variant_new("(s)", method));
        if (!reply) return found;
        Variant list(g_variant_get_child_value(reply.get(), 0));
        for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
            Variant call(g_variant_get_child_value(list.get(), i));
            found.emplace_back(g_variant_get_child_value(call.get(), 1));
        }
        return found;
    }

    // The session the back end made last (both interfaces name the method alike).
    std::string last_session() {
        auto created = calls("CreateSession");
        if (created.empty()) return "";
        // Argument 1 of CreateSession is the session's object path. It is copied into the result
        // before the temporary Variant that owns the text goes away at the end of the statement.
        return g_variant_get_string(argument(created.back(), 1).get(), nullptr);
    }

    const fs::path& dir() const { return dir_.path(); }

private:
    // Starts a program and keeps its handle, with its output in files named after `name`. Success
    // means only that the process exists; whether it is ready is for connect_steering or
    // wait_for_name to find out.
    std::expected<void, std::string> spawn(const std::string& name, std::vector<std::string> argv,
                                           std::vector<std::string> extra_env = {}) {
        // Nothing of the caller's environment, and every folder a program may
        // write to inside the test's own.
        const fs::path& dir = dir_.path();
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + dir.string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                        "LANG=C.UTF-8"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        auto child = harness::Child::spawn({.argv = std::move(argv),
                                            .env = std::move(env),
                                            .stdout_path = dir / (name + ".log"),
                                            .stderr_path = dir / (name + ".err")});
        if (!child) return std::unexpected(child.error());
        children_.push_back(std::move(*child));
        return {};
    }

    // The name must be the one given to spawn, since the file names are built from it. A program's
    // errors come before its ordinary output.
    std::string log(const std::string& name) const {
        return harness::read_text_file(dir_.path() / (name + ".err")) +
               harness::read_text_file(dir_.path() / (name + ".log"));
    }

    void write_bus_config(const fs::path& socket) {
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the bus is started with it. The policy lets every connection own any name, which
        // the mocks need to take the portal's names, and no service folder is listed, so the bus
        // has nothing it could activate.
        std::ofstream(dir_.path() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
    }

    // Opens a connection of the test's own instead of the shared one from g_bus_get. The message
    // bus flag makes GLib greet the bus first, without which the bus would accept no other call.
    // Errors are dropped because early attempts are expected to fail, and since the waiting ends
    // at the first success, no open connection is overwritten.
    bool connect_steering() {
        steering_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return steering_ != nullptr;
    }

    // Asks the bus until the name has an owner. A call that fails leaves the flag false and counts
    // as not yet owned, so it is simply tried again. `program` is the name given to spawn, which
    // leads to the right log when the time runs out.
    std::expected<void, std::string> wait_for_name(const char* name, const std::string& program) {
        const bool owned = harness::wait_until(
            [&] {
                Variant reply(g_dbus_connection_call_sync(steering_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
                gboolean has = FALSE;
                if (reply) g_variant_get(reply.get(), "(b)", &has);
                return has == TRUE;
            },
            start_limit);
        if (!owned) return std::unexpected(program + " did not start: " + log(program));
        return {};
    }

    // Declared first and so destroyed last: the folder is still there while the environment is put
    // back and the child handles go.
    harness::TempDir dir_;
    posix_env::ScopedEnv env_;
    // Filled in before the first spawn, because every program gets it in its environment.
    std::string address_;
    // Owned by this object and null until the bus answers; mock and wait_for_name need it set, so
    // they work only once start has connected.
    GDBusConnection* steering_ = nullptr;
    // In starting order with the bus first, which the destructor relies on when it walks
    // backwards.
    std::vector<harness::Child> children_;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in: inside a
// helper they would leave only the helper, and the test would go on without a desktop.
#define START_DESKTOP(desktop, kind)                                   \
    do {                                                               \
        if (auto reason = missing_program()) GTEST_SKIP() << *reason;  \
        auto started = (desktop).start(kind);                          \
        ASSERT_TRUE(started) << started.error();                       \
    } while (0)

// "Control_L down", as the back end received NotifyKeyboardKeysym.
std::vector<std::string> keys_received(TestDesktop& desktop) {
    std::vector<std::string> keys;
    // Argument 2 is the keysym and argument 3 the key's state, where anything but 0 is a press.
    for (const Variant& args : desktop.calls("NotifyKeyboardKeysym")) {
        char name[64] = {};
        xkb_keysym_get_name(static_cast<xkb_keysym_t>(g_variant_get_int32(argument(args, 2).get())), name,
                            sizeof name);
        keys.push_back(std::string(name) + (g_variant_get_uint32(argument(args, 3).get()) ? " down" : " up"));
    }
    return keys;
}

// --- shortcuts ------------------------------------------------------------------

struct DesktopStep {
    enum Kind { press, release, close_session } kind;
    std::string token;  // handed over with a press; empty: none
};

struct ShortcutRow {
    const char* name;
    const char* shortcut;      // as the page registers it
    const char* answer;        // the user's answer to the bind: grant, refuse
    std::string grab_error;    // empty: bound
    std::string offered;       // the id and preferred trigger the desktop was asked to bind
    std::vector<DesktopStep> steps;
    std::vector<std::string> heard;  // what reached the sink, with the token the focus held then
    // Compared both ways: when false, the message about the ended session must be absent.
    bool logs_close = false;
};

TEST(PortalShortcuts, binds_and_hears_the_desktops_shortcut) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::portal);
    shell::gtk::WindowFocus focus;

    const std::vector<ShortcutRow> rows = {
        {"bound, pressed with an activation token, released", "CommandOrControl+Shift+Space", "grant", "",
         "Control+Shift+Space as CTRL+SHIFT+space",
         {{DesktopStep::press, "token-1"}, {DesktopStep::release, ""}},
         {"pressed with token-1", "released"}},
        {"pressed without a token", "Alt+Super+F5", "grant", "", "Alt+Super+F5 as ALT+LOGO+F5",
         {{DesktopStep::press, ""}}, {"pressed without token"}},
        {"the user refuses the bind", "Control+Shift+Space", "refuse", "the desktop refused the shortcut",
         "Control+Shift+Space as CTRL+SHIFT+space", {}, {}},
        {"the desktop closes the session while the keys are held: released, later presses unheard",
         "Control+Shift+Space", "grant", "", "Control+Shift+Space as CTRL+SHIFT+space",
         {{DesktopStep::press, ""}, {DesktopStep::close_session, ""}, {DesktopStep::press, "token-2"}},
         {"pressed without token", "released"}, true},
    };
    for (const ShortcutRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one desktop, so the log is emptied first; otherwise the check for exactly
        // one BindShortcuts would also count the binds of earlier rows.
        desktop.mock(back_end_name, "ClearCalls");
        desktop.mock(back_end_name, "SetAnswer", g_variant_new("(ss)", "GlobalShortcuts", row.answer));
        (void)focus.take_activation_token();

        std::vector<std::string> heard;
        std::optional<std::string> bind_error;  // what the desktop answered to the bind, once it has
        auto service = shell::gtk::connect_portal_shortcuts(
            focus,
            [&](const shell::Shortcut&, shell::ShortcutState state) {
                if (state == shell::ShortcutState::Released) return heard.push_back("released");
                // Taken inside the handler, which shows that the token is already in place when
                // the press is announced.
                auto token = focus.take_activation_token();
                heard.push_back(token ? "pressed with " + *token : "pressed without token");
            },
            [&](const shell::Shortcut&, const std::expected<void, std::string>& bound) {
                // The empty text stands for success, so the optional tells three states apart: no
                // answer yet, bound, and refused with a reason.
                bind_error = bound ? "" : bound.error();
            });
        ASSERT_TRUE(service) << service.error();
        // Relies on connecting to have created the session. The path names the session for the
        // back end when the steps below press keys or close it.
        const std::string session = desktop.last_session();

        const shell::Shortcut shortcut = *shell::parse_shortcut(row.shortcut);
        // The id is the parsed shortcut's own text and not what the page wrote:
        // "CommandOrControl+Shift+Space" becomes "Control+Shift+Space". The back end has to be
        // given this same id for a press to match.
        const std::string id = shortcut.text();
        auto grabbed = (*service)->grab(shortcut);
        // Holds in the refused row too: grab reports only that the request went out, and the
        // user's refusal arrives later through bind_error.
        ASSERT_TRUE(grabbed) << grabbed.error();
        ASSERT_TRUE(spin_until([&] { return bind_error.has_value(); })) << "the bind's outcome never came";
        EXPECT_EQ(*bind_error, row.grab_error);
        auto binds = desktop.calls("BindShortcuts");
        ASSERT_EQ(binds.size(), 1u);
        const char *bound_id = nullptr, *description = "", *trigger = "";
        GVariant* properties = nullptr;
        const Variant shortcuts = argument(binds[0], 2);
        // &s yields pointers into `shortcuts`, so that value must stay alive while they are read.
        // @a{sv} yields a new reference instead, which `owned` releases.
        g_variant_get_child(shortcuts.get(), 0, "(&s@a{sv})", &bound_id, &properties);
        Variant owned(properties);
        // A missing key leaves the empty default standing, so the comparisons below fail with a
        // readable message instead of reading a null pointer.
        g_variant_lookup(properties, "description", "&s", &description);
        g_variant_lookup(properties, "preferred_trigger", "&s", &trigger);
        EXPECT_EQ(std::string(bound_id) + " as " + trigger, row.offered);
        EXPECT_STREQ(description, "Start or stop dictation");

        testing::internal::CaptureStderr();
        // These calls do not turn the main context, so the desktop's signals queue up in the order
        // of the steps and reach the handlers in the spin that follows.
        for (const DesktopStep& step : row.steps) {
            if (step.kind == DesktopStep::press)
                desktop.mock(back_end_name, "Activate",
                             g_variant_new("(oss)", session.c_str(), id.c_str(), step.token.c_str()));
            if (step.kind == DesktopStep::release)
                desktop.mock(back_end_name, "Deactivate", g_variant_new("(os)", session.c_str(), id.c_str()));
            if (step.kind == DesktopStep::close_session)
                desktop.mock(back_end_name, "CloseSession", g_variant_new("(o)", session.c_str()));
        }
        // The result is dropped because a shortfall shows in the comparison below. In the row
        // where the session closes, three steps leave two entries: the first press, and the
        // release that the closing brings about.
        spin_until([&] { return heard.size() >= row.heard.size(); });
        // Anything that should not come has had its chance by now.
        spin_until([] { return false; }, 300ms);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(heard, row.heard);
        EXPECT_EQ(log.find("ended the global shortcuts session") != std::string::npos, row.logs_close) << log;
    }
}

// While the desktop's dialog waits for the user, the loop the window runs on
// goes on: the grab has returned, and the outcome comes when the user answers.
TEST(PortalShortcuts, the_loop_runs_on_while_the_desktop_asks_the_user) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::portal);
    shell::gtk::WindowFocus focus;
    desktop.mock(back_end_name, "SetAnswer", g_variant_new("(ss)", "GlobalShortcuts", "slow-grant"));
    std::optional<std::string> bind_error;
    auto service = shell::gtk::connect_portal_shortcuts(
        focus, [](const shell::Shortcut&, shell::ShortcutState) {},
        [&](const shell::Shortcut&, const std::expected<void, std::string>& bound) {
            bind_error = bound ? "" : bound.error();
        });
    ASSERT_TRUE(service) << service.error();

    auto grabbed = (*service)->grab(*shell::parse_shortcut("CommandOrControl+Shift+Space"));
    ASSERT_TRUE(grabbed) << grabbed.error();
    EXPECT_FALSE(bind_error) << "the grab waited for the user's answer";
    // The window's loop: a source of its own runs while the dialog is open.
    int turns = 0;
    // Ten turns of 50 ms take about half a second. The back end's slow answer has to take longer
    // than that for the check after the turns to hold.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            // Keeps the source attached; returning G_SOURCE_REMOVE would end the count at 1.
            return G_SOURCE_CONTINUE;
        },
        &turns, nullptr);
    // A null context means the default one, the same that spin_until turns.
    g_source_attach(tick, nullptr);
    spin_until([&] { return turns >= 10; });
    EXPECT_GE(turns, 10);
    EXPECT_FALSE(bind_error) << "the user had not answered yet";
    EXPECT_TRUE(spin_until([&] { return bind_error.has_value(); }, 15s)) << "the outcome never came";
    // Destroying takes the source off the context, so it cannot touch `turns` after the test has
    // returned. The unref then drops the reference that came with its creation.
    g_source_destroy(tick);
    g_source_unref(tick);
    // "none" keeps an outcome that never came apart from success, which is the empty text.
    EXPECT_EQ(bind_error.value_or("none"), "");
}

// --- keyboard -------------------------------------------------------------------

struct KeyStroke {
    bool down;
    Key key;
};

struct KeyboardRow {
    const char* name;
    const char* answer;  // the user's answer to the remote desktop dialog: grant, refuse, fail
    std::string open_error;
    std::vector<KeyStroke> strokes;  // sent, and the keyboard closed after them
    std::vector<std::string> received;
};

TEST(PortalKeyboard, types_through_the_remote_desktop_session) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::portal);
    const fs::path approval = desktop.dir() / "data" / "approval";
    const Key control = Key::control(), v = Key::typing(U'v'), shift = Key::shift(), insert = Key::insert();

    const std::vector<KeyboardRow> rows = {
        {"Control+V", "grant", "", {{true, control}, {true, v}, {false, v}, {false, control}},
         {"Control_L down", "v down", "v up", "Control_L up"}},
        {"keys still held are released when the keyboard closes", "grant", "", {{true, shift}, {true, insert}},
         {"Shift_L down", "Insert down", "Insert up", "Shift_L up"}},
        {"a character outside ASCII", "grant", "", {{true, Key::typing(U'€')}, {false, Key::typing(U'€')}},
         {"EuroSign down", "EuroSign up"}},
        {"the user refuses", "refuse", "the desktop's remote desktop permission was refused", {}, {}},
        {"the portal fails", "fail", "the desktop's remote desktop portal failed: CreateSession ended in an error",
         {}, {}},
    };
    for (const KeyboardRow& row : rows) {
        SCOPED_TRACE(row.name);
        desktop.mock(back_end_name, "ClearCalls");
        desktop.mock(back_end_name, "SetAnswer", g_variant_new("(ss)", "RemoteDesktop", row.answer));
        platform::PortalKeyboards process;  // a fresh process's state
        {
            // The keyboard lives in this inner block, so it is closed before the received keys are
            // compared. That closing gives the second row its last two entries: Shift and Insert
            // went down in that order and come up in reverse, Insert first.
            auto keyboard = process.open(approval);
            // Rows that expect an error must have no strokes, because the loop below reads the
            // keyboard without checking again that there is one.
            ASSERT_EQ(keyboard ? "" : keyboard.error(), row.open_error);
            for (const KeyStroke& stroke : row.strokes) {
                auto sent = stroke.down ? (*keyboard)->press(stroke.key) : (*keyboard)->release(stroke.key);
                EXPECT_TRUE(sent) << sent.error();
            }
        }
        EXPECT_EQ(keys_received(desktop), row.received);
    }
}

TEST(PortalKeyboard, keeps_one_session_until_the_desktop_closes_it) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::portal);
    const fs::path approval = desktop.dir() / "data" / "approval";
    platform::PortalKeyboards process;

    // This first keyboard is gone at the end of the statement, but `process` keeps the session,
    // which is why the second open needs no further Start.
    ASSERT_TRUE(process.open(approval));
    auto second = process.open(approval);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE((*second)->click(Key::typing(U'a')));
    EXPECT_EQ(desktop.calls("Start").size(), 1u) << "the user was asked twice";

    // g_variant_new copies the path while the temporary string is still alive.
    desktop.mock(back_end_name, "CloseSession", g_variant_new("(o)", desktop.last_session().c_str()));
    // The desktop's word that the session closed arrives on its own time: the
    // next keyboard opened after it starts a new session.
    EXPECT_TRUE(harness::wait_until([&] {
        // As long as the closing has not been noticed, open hands out the old session and the
        // count of Start calls stays at 1, so the attempt is repeated. The count of 2 also shows
        // that no attempt started more than one new session.
        auto again = process.open(approval);
        return again && desktop.calls("Start").size() == 2;
    }, 10s));
    auto renewed = process.open(approval);
    ASSERT_TRUE(renewed) << renewed.error();
    // Clears away the strokes of 'a' from the first session, so that the comparison sees those of
    // the renewed session alone.
    desktop.mock(back_end_name, "ClearCalls");
    EXPECT_TRUE((*renewed)->click(Key::typing(U'b')));
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(keys_received(desktop), (std::vector<std::string>{"b down", "b up"}));
}

// The restore tokens the stand-in portal still honours.
std::vector<std::string> restore_tokens(TestDesktop& desktop) {
    std::vector<std::string> found;
    Variant reply = desktop.mock(portal_name, "RestoreTokens");
    if (!reply) return found;
    GVariantIter* iter = nullptr;
    const char* token = nullptr;
    // Allocates the iterator, which has to be freed below. The tokens it yields point into `reply`
    // and are copied as they are collected.
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &token)) found.emplace_back(token);
    g_variant_iter_free(iter);
    return found;
}

TEST(PortalKeyboard, reuses_the_restore_token_of_the_last_run) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::stand_in_portal);
    // A folder that does not exist yet, as on the first run.
    const fs::path approval = desktop.dir() / "data" / "com.quenwix.desktop" / "remote-desktop-approval";
    auto tokens = [&] { return restore_tokens(desktop); };

    {
        // Leaving this block drops all that the first run held in memory, so the file is the one
        // thing the next run can learn the token from.
        platform::PortalKeyboards first_run;
        auto keyboard = first_run.open(approval);
        ASSERT_TRUE(keyboard) << keyboard.error();
    }
    const std::string first_token = harness::read_text_file(approval);
    // The comparison is exact, so the file holds the token alone, without a line break or anything
    // around it.
    EXPECT_EQ(tokens(), std::vector<std::string>{first_token});
    // The token lets a program type without the user being asked, so the file is readable and
    // writable for its owner only.
    EXPECT_EQ(fs::status(approval).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The user would refuse if asked; the token means nobody asks.
    desktop.mock(portal_name, "SetAnswer", g_variant_new("(ss)", "RemoteDesktop", "refuse"));
    platform::PortalKeyboards next_run;
    auto keyboard = next_run.open(approval);
    ASSERT_TRUE(keyboard) << keyboard.error();
    EXPECT_TRUE((*keyboard)->click(Key::typing(U'v')));
    const std::string second_token = harness::read_text_file(approval);
    // A token serves once: restoring the session makes the portal replace it with another. Had the
    // file kept the first one, the run after this would present a token that is no longer
    // honoured, and the user would be asked again.
    EXPECT_NE(second_token, first_token);
    EXPECT_EQ(tokens(), std::vector<std::string>{second_token}) << "the token handed out for the next run is kept";
}

// A token file that is not text (damaged, or written by something else) is
// said to be ignored, the user is asked again, and the new token replaces it.
TEST(PortalKeyboard, asks_again_past_a_restore_token_that_is_not_text) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::stand_in_portal);
    const fs::path approval = desktop.dir() / "remote-desktop-approval";
    // Neither of the first two bytes can occur in UTF-8. The temporary stream closes at the end of
    // the statement, so the file is complete before it is read.
    std::ofstream(approval, std::ios::binary) << "\xff\xfe-token";

    testing::internal::CaptureStderr();
    platform::PortalKeyboards keyboards;
    auto keyboard = keyboards.open(approval);
    // The capture ends before the assertion; an early return in between would leave standard error
    // captured for the tests that follow.
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(keyboard) << keyboard.error();
    // One line, and no GLib critical about text that is not UTF-8.
    EXPECT_EQ(said, "The desktop's remote desktop approval in " + approval.string() +
                        " was ignored: it is not UTF-8 text\n");
    EXPECT_EQ(restore_tokens(desktop), std::vector<std::string>{harness::read_text_file(approval)});
}

// --- no portal ------------------------------------------------------------------

TEST(PortalMissing, both_services_say_the_desktop_has_no_portal) {
    for (Desktop kind : {Desktop::nothing, Desktop::portal_without_back_end}) {
        SCOPED_TRACE(kind == Desktop::nothing ? "no portal on the bus" : "a portal without a back end");
        // Made anew in each round and destroyed at its end, so the second round does not find the
        // first one's bus or files.
        TestDesktop desktop;
        START_DESKTOP(desktop, kind);
        shell::gtk::WindowFocus focus;
        auto shortcuts =
            shell::gtk::connect_portal_shortcuts(focus, [](const shell::Shortcut&, shell::ShortcutState) {});
        EXPECT_EQ(shortcuts ? "" : shortcuts.error(), "this desktop offers no global shortcuts portal");
        platform::PortalKeyboards process;
        auto keyboard = process.open(desktop.dir() / "approval");
        EXPECT_EQ(keyboard ? "" : keyboard.error(), "this desktop offers no remote desktop portal to type with");
        // A folder without the file shows that an open that failed records no approval for a later
        // run to pick up.
        EXPECT_FALSE(fs::exists(desktop.dir() / "approval"));
    }
}

// --- a portal that never answers ----------------------------------------------

TEST(PortalRequest, gives_up_after_its_time_limit_and_withdraws_the_dialog) {
    TestDesktop desktop;
    START_DESKTOP(desktop, Desktop::silent_portal);
    const char* interface = "org.freedesktop.portal.GlobalShortcuts";
    const char* request_path = "/org/freedesktop/portal/desktop/request/unanswered";
    desktop.mock(portal_name, "AddProperty", g_variant_new("(ssv)", interface, "version", g_variant_new_uint32(1)));
    // AddMethod takes the interface, the name, the signatures in and out, and a line of Python
    // whose `ret` becomes the reply. CreateSession therefore answers at once with the request's
    // path, while the response signal that should follow never comes.
    desktop.mock(portal_name, "AddMethod",
                 g_variant_new("(sssss)", interface, "CreateSession", "a{sv}", "o",
                               (std::string("ret = '") + request_path + "'").c_str()));
    GVariantBuilder close;
    g_variant_builder_init(&close, G_VARIANT_TYPE("a(ssss)"));
    // The four texts are the method's name, its signatures in and out, and its code. Close takes
    // and does nothing here, but the mock still logs the call, which is what the end of the test
    // looks for.
    g_variant_builder_add(&close, "(ssss)", "Close", "", "", "");
    // The object must stand at the path that CreateSession returns, or the Close would find
    // nothing there. The null gives an empty set of properties, and g_variant_new uses up the
    // builder, so it needs no clearing.
    desktop.mock(portal_name, "AddObject",
                 g_variant_new("(ssa{sv}a(ssss))", request_path, "org.freedesktop.portal.Request", nullptr, &close));

    // The three short words replace the usual messages, so the error further down shows which was
    // chosen: running out of time counts as failed, and not as missing or refused.
    auto portal = platform::portal::Portal::connect(interface, {"missing", "refused", "failed"});
    ASSERT_TRUE(portal) << portal.error();
    auto created = portal->request(
        "CreateSession",
        [](const std::string& token) { return g_variant_new("(@a{sv})", platform::portal::options(token)); }, 2s);
    EXPECT_EQ(created ? "" : created.error(), "failed: no answer to CreateSession within 2 seconds");
    // Polled because the Close may reach the mock only after request has already returned.
    EXPECT_TRUE(harness::wait_until(
        [&] {
            // Asks the request object itself and not the portal's main object, so only calls made
            // on that path are in the list.
            Variant calls = desktop.mock(portal_name, "GetCalls", nullptr, request_path);
            GVariantIter* iter = nullptr;
            const char* method = nullptr;
            bool closed = false;
            g_variant_get(calls.get(), "(a(tsav))", &iter);
            // The nulls skip the time and the arguments. The method's name points into `calls`,
            // which outlives the loop.
            while (g_variant_iter_next(iter, "(t&sav)", nullptr, &method, nullptr))
                closed = closed || g_str_equal(method, "Close");
            g_variant_iter_free(iter);
            return closed;
        },
        5s))
        << "the request was not closed";
}

}  // namespace
