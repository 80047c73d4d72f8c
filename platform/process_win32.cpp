#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cwctype>

#include "platform/error.h"
#include "platform/expected.h"
#include "platform/wide_win32.h"

namespace platform {

namespace {

bool ends_with_no_case(std::wstring_view text, std::wstring_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether the system would hand `program` to the command interpreter. It drops
// trailing dots and spaces from a file name, so "x.bat. " is "x.bat".
bool is_batch_file(std::wstring_view program) {
    while (!program.empty() && (program.back() == L'.' || program.back() == L' ')) program.remove_suffix(1);
    return ends_with_no_case(program, L".bat") || ends_with_no_case(program, L".cmd");
}

// One argument as the C runtime's command-line parser will read it back: in
// double quotes when it is empty or holds white space or a quote; backslashes
// doubled only where they come before a quote.
void append_quoted(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(argument);
        return;
    }
    line.push_back(L'"');
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line.push_back(argument[i]);
    }
    line.push_back(L'"');
}

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE owned) : value(owned) {}
    Handle(Handle&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Handle() {
        if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
};

// The attribute list that limits inheritance to the handles named in it.
struct InheritList {
    std::unique_ptr<unsigned char[]> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~InheritList() {
        if (list) DeleteProcThreadAttributeList(list);
    }
};

// A job that ends every process in it when its last handle closes, so that
// not even a crash of this process leaves an engine running; null when the
// system refuses one.
HANDLE create_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// What Process keeps of its child.
struct Child {
    HANDLE process = nullptr;
    // The job the child and everything it starts run in; null when the system
    // would not give it one, and then only the child itself can be ended.
    HANDLE job = nullptr;
    DWORD id = 0;
    std::optional<int> exit_code;  // set once the child has been seen to end
    HANDLE input = nullptr, output = nullptr;  // our ends of a piped child's standard input and output

    // Closing the job's last handle ends whatever still runs in it (a
    // launcher's engine that outlived the launcher); that handle is ours alone.
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (input) CloseHandle(input);
        if (output) CloseHandle(output);
        if (process) CloseHandle(process);
        if (job) CloseHandle(job);
    }

    std::expected<std::optional<int>, std::string> wait_ms(DWORD milliseconds) {
        if (exit_code) return exit_code;
        DWORD result = WaitForSingleObject(process, milliseconds);
        if (result == WAIT_TIMEOUT) return std::nullopt;
        if (result != WAIT_OBJECT_0) return fail(last_os_error_text());
        DWORD code = 0;
        if (!GetExitCodeProcess(process, &code)) return fail(last_os_error_text());
        exit_code = static_cast<int>(code);
        return exit_code;
    }
};

}  // namespace

struct Process::State : Child {};

namespace {

// Starts `program` with the given standard input (null for none: the child
// then reads nothing) and output (null for the null device); its standard
// error goes to the null device.
// Only those handles reach the child, each an inheritable copy named in the
// inheritance list.
std::expected<void, std::string> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       HANDLE input, HANDLE output, Child& state);

}  // namespace

std::expected<Process, std::string> Process::start(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
    Handle input;
    HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
    if (own_input && own_input != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(), &input.value, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        input.value = nullptr;  // no usable standard input: the child has none either
    auto state = std::make_unique<State>();
    TRY(spawn(program, arguments, input.value, nullptr, *state));
    return Process(std::move(state));
}

namespace {

// Large enough for a reply frame or a request's header in one piece; the
// recording itself streams through.
constexpr DWORD pipe_buffer_size = 64 * 1024;

// One pipe between this process and a child: our end overlapped, so that every
// wait on it has a deadline (an anonymous pipe offers no overlapped I/O), the
// child's end an ordinary inheritable handle. The name is unique to this
// process and the pipe takes one client, which connects before anyone else
// can learn the name; remote clients are refused.
struct ChildPipe {
    Handle ours, childs;
};

std::expected<ChildPipe, std::string> child_pipe(bool child_reads) {
    static std::atomic<unsigned> count{0};
    const std::wstring name = L"\\\\.\\pipe\\quenwix-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(count++) + L"-" + std::to_wstring(GetTickCount64());
    ChildPipe pipe;
    pipe.ours.value = CreateNamedPipeW(
        name.c_str(), (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                          FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, pipe_buffer_size,
        pipe_buffer_size, 0, nullptr);
    if (pipe.ours.value == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    pipe.childs.value = CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable,
                                    OPEN_EXISTING, 0, nullptr);
    if (pipe.childs.value == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    // The client is connected already; asking confirms it, as the pipe's
    // server must before it uses the pipe.
    OVERLAPPED connect = {};
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!event.value) return fail(last_os_error_text());
    connect.hEvent = event.value;
    if (!ConnectNamedPipe(pipe.ours.value, &connect)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            if (!GetOverlappedResult(pipe.ours.value, &connect, &ignored, TRUE)) return fail(last_os_error_text());
        } else if (error != ERROR_PIPE_CONNECTED) {
            return fail(os_error_text(static_cast<int>(error)));
        }
    }
    return pipe;
}

// Milliseconds from now to `deadline`, for a wait.
DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1'000'000));
}

// Runs one overlapped read or write on `handle` to its end or until
// `deadline`: the bytes moved, `pipe_timed_out` once the deadline passed (the
// operation is then cancelled, and waited for, so that the buffer is free
// again), or the system's error.
template <typename Start>
std::expected<DWORD, std::string> overlapped_io(HANDLE handle, std::chrono::steady_clock::time_point deadline,
                                                Start start) {
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!event.value) return fail(last_os_error_text());
    OVERLAPPED operation = {};
    operation.hEvent = event.value;
    DWORD moved = 0;
    if (start(&operation)) {
        if (!GetOverlappedResult(handle, &operation, &moved, FALSE)) return fail(last_os_error_text());
        return moved;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return fail(os_error_text(static_cast<int>(error)));
    const DWORD waited = WaitForSingleObject(event.value, milliseconds_until(deadline));
    if (waited != WAIT_OBJECT_0) CancelIoEx(handle, &operation);
    // Waits for the end, also of a cancelled operation: it may have completed
    // before the cancel reached it.
    if (GetOverlappedResult(handle, &operation, &moved, TRUE)) return moved;
    const DWORD ended = GetLastError();
    if (ended == ERROR_OPERATION_ABORTED) return fail(std::string(pipe_timed_out));
    return fail(os_error_text(static_cast<int>(ended)));
}

}  // namespace

std::expected<Process, std::string> Process::start_piped(const std::string& program,
                                                         const std::vector<std::string>& arguments) {
    auto to_child = TRY(child_pipe(true));
    auto from_child = TRY(child_pipe(false));
    auto state = std::make_unique<State>();
    TRY(spawn(program, arguments, to_child.childs.value, from_child.childs.value, *state));
    state->input = std::exchange(to_child.ours.value, nullptr);
    state->output = std::exchange(from_child.ours.value, nullptr);
    return Process(std::move(state));
}

std::expected<void, std::string> Process::write_input(std::string_view bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
    if (!state_->input) return fail(os_error_text(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        const DWORD written = TRY(overlapped_io(state_->input, deadline, [&](OVERLAPPED* operation) {
            return WriteFile(state_->input, bytes.data(), piece, nullptr, operation);
        }));
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<std::string, std::string> Process::read_output(std::chrono::steady_clock::time_point deadline) {
    if (!state_->output) return std::string();
    std::string buffer(pipe_buffer_size, '\0');
    auto got = overlapped_io(state_->output, deadline, [&](OVERLAPPED* operation) {
        return ReadFile(state_->output, buffer.data(), pipe_buffer_size, nullptr, operation);
    });
    if (!got) {
        // The child closed its end (or ended): its output is over.
        if (got.error() == os_error_text(ERROR_BROKEN_PIPE)) return std::string();
        return fail(std::move(got.error()));
    }
    buffer.resize(*got);
    return buffer;
}

void Process::close_input() {
    if (state_->input) CloseHandle(std::exchange(state_->input, nullptr));
}

namespace {

std::expected<void, std::string> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                       HANDLE input, HANDLE output, Child& state) {
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (has_nul(program) || std::any_of(arguments.begin(), arguments.end(), has_nul))
        return fail("program path or argument contains a NUL byte");

    std::wstring path = win32::to_wide(program);
    if (path.empty() || is_separator(path.back()))
        return fail("program path has no file name");
    // A program given without its suffix is started by its full name when
    // that exists, as the command prompt would.
    if (!ends_with_no_case(path, L".exe") && exists(path + L".exe")) path += L".exe";
    // The system runs a batch file by handing the whole command line to
    // cmd.exe, whose own parsing rules would read a model path holding "&" or
    // "%" as part of a command.
    if (is_batch_file(path))
        return fail(
            "batch files (.bat, .cmd) are not started, as the command interpreter would read their arguments "
            "as commands");

    std::wstring line;
    append_quoted(line, path);
    for (const auto& argument : arguments) {
        line.push_back(L' ');
        append_quoted(line, win32::to_wide(argument));
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle null_device{CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr)};
    if (null_device.value == INVALID_HANDLE_VALUE) return fail(last_os_error_text());
    if (!output) output = null_device.value;
    std::vector<HANDLE> handles{null_device.value};
    for (HANDLE given : {input, output})
        if (given && given != null_device.value) handles.push_back(given);

    InheritList inherit;
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    inherit.storage = std::make_unique<unsigned char[]>(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(inherit.storage.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail(last_os_error_text());
    inherit.list = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return fail(last_os_error_text());

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = null_device.value;
    startup.lpAttributeList = list;

    state.job = create_job();

    PROCESS_INFORMATION info = {};
    // The environment block is ours (null), in UTF-16; the extended start-up
    // information only carries the inheritance list above. A console program
    // (whisper-cli is one) started by this windowed one would otherwise get a
    // console window of its own for its whole run: it can take the foreground
    // from the window text is to be inserted into, and closing it kills the
    // engine. The child starts suspended so that it is in its job before it
    // can start anything itself.
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW |
                            CREATE_SUSPENDED,
                        nullptr, nullptr, &startup.StartupInfo, &info))
        return fail(last_os_error_text());
    state.process = info.hProcess;
    state.id = info.dwProcessId;
    Handle thread{info.hThread};

    // A job that cannot take the child (a system before Windows 8 while this
    // process is in a job itself) leaves it to run alone, as it would have
    // without jobs; only its own children then escape a time-out.
    if (state.job && !AssignProcessToJobObject(state.job, state.process)) {
        CloseHandle(state.job);
        state.job = nullptr;
    }
    if (ResumeThread(thread.value) == static_cast<DWORD>(-1)) {
        std::string error = last_os_error_text();
        TerminateProcess(state.process, 1);
        WaitForSingleObject(state.process, INFINITE);
        state.exit_code = 1;
        return fail(std::move(error));
    }
    return {};
}

}  // namespace

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Process discarded(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    if (!state_ || state_->exit_code) return;
    (void)terminate();
    (void)state_->wait_ms(INFINITE);
}

std::expected<std::optional<int>, std::string> Process::try_wait() { return state_->wait_ms(0); }

std::expected<std::optional<int>, std::string> Process::wait_for(std::chrono::milliseconds bound) {
    auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, INFINITE - 1);
    return state_->wait_ms(static_cast<DWORD>(milliseconds));
}

std::expected<int, std::string> Process::wait() {
    return *TRY(state_->wait_ms(INFINITE));
}

std::expected<void, std::string> Process::terminate() {
    if (state_->exit_code) return {};
    if (state_->job && TerminateJobObject(state_->job, 1)) return {};
    if (!TerminateProcess(state_->process, 1)) {
        DWORD error = GetLastError();
        // A child that has just ended refuses termination; that is no failure.
        if (WaitForSingleObject(state_->process, 0) == WAIT_OBJECT_0) return {};
        return fail(os_error_text(static_cast<int>(error)));
    }
    return {};
}

int Process::id() const { return static_cast<int>(state_->id); }

// A child's end reaches its parent through the child's handle, which no
// inherited setting takes away.
void reset_child_signal() {}

}  // namespace platform
