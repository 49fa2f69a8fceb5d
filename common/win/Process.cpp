// Child processes on Windows: CreateProcessW with a command line quoted from the argv (never a
// shell), output through overlapped pipes so that a read ends when the child has ended even if
// a grandchild still holds the pipe, exit codes from the process handle.
#include "common/Process.h"

#include "common/Shell.h"
#include "common/win/Wide.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <thread>

namespace th {
namespace {
using win::Handle;

// What Terminate and Kill leave as the exit code: the numbers a signal gives on Linux, so that
// callers read both platforms alike.
constexpr UINT kTerminatedCode = 128 + 15;
constexpr UINT kKilledCode = 128 + 9;

// Serialises making handles inheritable and starting a child, so that a child started by one
// thread never inherits the pipe ends meant for another's.
std::mutex gSpawnMutex;

// A pipe whose read end is ours (overlapped) and whose write end goes to the child.
void MakePipe(Handle& readEnd, Handle& writeEnd) {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\tessar-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++);
    readEnd.Reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    if (!readEnd)
        throw ProcessError("Cannot create a pipe: " + win::ErrorText(::GetLastError()));
    writeEnd.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writeEnd)
        throw ProcessError("Cannot create a pipe: " + win::ErrorText(::GetLastError()));
}

// Reads what the child writes; 0 at the end of the output, or once the child has ended and the
// pipe holds nothing more (a grandchild that keeps the pipe open does not hold us).
size_t ReadWhileAlive(HANDLE pipe, HANDLE process, char* buf, size_t n) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        return 0;
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    if (::ReadFile(pipe, buf, want, &got, &ov))
        return got;
    if (::GetLastError() != ERROR_IO_PENDING)
        return 0; // the write end is closed (ERROR_BROKEN_PIPE) or the pipe failed
    HANDLE waits[2] = {event.Get(), process};
    DWORD w = ::WaitForMultipleObjects(process ? 2 : 1, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0)
        ::CancelIoEx(pipe, &ov); // ended child, or a failed wait: take what has come, if any
    if (!::GetOverlappedResult(pipe, &ov, &got, TRUE))
        return 0;
    return got;
}

std::wstring WidePath(const std::string& path, const std::string& prog) {
    try {
        return win::Widen(path);
    } catch (const std::system_error&) {
        throw ProcessError("Cannot start " + prog + ": " + path + " is not valid UTF-8");
    }
}

Handle OpenFileFor(const std::string& path, DWORD access, DWORD disposition,
                   const std::string& prog, const char* role) {
    Handle h(::CreateFileW(WidePath(path, prog).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
        throw ProcessError("Cannot start " + prog + ": cannot open " + role + " " + path + ": " +
                           win::ErrorText(::GetLastError()));
    return h;
}

Handle NulDevice(DWORD access) {
    return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool IsFile(const std::wstring& path) {
    DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasDirectoryPart(const std::string& name) {
    return name.find_first_of("\\/:") != std::string::npos;
}

std::wstring UpperName(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// The caller's environment with spec.env added or replacing (names ignore case), as the block
// CreateProcessW takes.
std::wstring EnvironmentBlock(const ProcessSpec& spec) {
    std::vector<std::wstring> vars;
    if (wchar_t* env = spec.cleanEnvironment ? nullptr : ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1)
            vars.emplace_back(p);
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : spec.env) {
        const std::wstring key = UpperName(WidePath(name, spec.argv[0]));
        std::erase_if(vars, [&](const std::wstring& v) {
            size_t eq = v.find(L'=', 1); // "=C:=..." entries start with '='
            return eq != std::wstring::npos && UpperName(v.substr(0, eq)) == key;
        });
        vars.push_back(WidePath(name, spec.argv[0]) + L"=" + WidePath(value, spec.argv[0]));
    }
    std::wstring block;
    for (const auto& v : vars)
        block += v + L'\0';
    block += L'\0';
    return block;
}

std::string CommandLineOf(const std::vector<std::string>& argv) {
    // The program name takes no escapes: quotes around it when it has blanks.
    std::string line =
        argv[0].find_first_of(" \t") == std::string::npos ? argv[0] : "\"" + argv[0] + "\"";
    for (size_t i = 1; i < argv.size(); ++i)
        line += " " + QuoteArgument(argv[i]);
    return line;
}
} // namespace

struct ChildProcess::Impl {
    Handle process;
    DWORD pid = 0;
    Handle out;
    bool outDone = false;
    std::string pending; // output drained by Wait, served by ReadOutput afterwards
    size_t pendingPos = 0;
    Handle err;
    std::thread errThread;
    mutable std::mutex errMutex;
    std::string errText;

    void StartErrorReader() {
        errThread = std::thread([this] {
            char buf[4096];
            for (size_t got; (got = ReadWhileAlive(err.Get(), process.Get(), buf, sizeof buf));) {
                std::lock_guard lock(errMutex);
                errText.append(buf, got);
            }
        });
    }

    bool WaitExit(DWORD ms) { return ::WaitForSingleObject(process.Get(), ms) == WAIT_OBJECT_0; }

    int ExitCode() {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.Get(), &code))
            return -1;
        return static_cast<int>(code);
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
    if (spec.argv.empty() || spec.argv[0].empty())
        throw ProcessError("Cannot start a process: no program given");
    const std::string& prog = spec.argv[0];
    auto fail = [&](const std::string& reason) {
        return ProcessError("Cannot start " + prog + ": " + reason);
    };

    std::string path = prog;
    if (!HasDirectoryPart(prog)) {
        path = FindOnPath(prog);
        if (path.empty())
            throw fail("not found on PATH");
    } else if (!IsFile(WidePath(prog, prog))) {
        throw fail("no such file");
    }
    std::wstring workingDir;
    if (!spec.workingDir.empty()) {
        workingDir = WidePath(spec.workingDir, prog);
        DWORD a = ::GetFileAttributesW(workingDir.c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
            throw fail("working folder " + spec.workingDir + " does not exist");
    }

    auto impl = std::make_unique<Impl>();
    Handle in = spec.stdinFile.empty()
                    ? NulDevice(GENERIC_READ)
                    : OpenFileFor(spec.stdinFile, GENERIC_READ, OPEN_EXISTING, prog, "input");
    Handle out, errOut;
    if (!spec.logFile.empty()) {
        out = OpenFileFor(spec.logFile, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, prog, "log");
    } else {
        if (!spec.stdoutFile.empty())
            out = OpenFileFor(spec.stdoutFile, GENERIC_WRITE, CREATE_ALWAYS, prog, "output");
        switch (spec.output) {
        case ProcessSpec::Output::Merge:
            if (out)
                MakePipe(impl->out, errOut); // standard error alone is read
            else
                MakePipe(impl->out, out);
            break;
        case ProcessSpec::Output::Separate:
            if (!out)
                MakePipe(impl->out, out);
            MakePipe(impl->err, errOut);
            break;
        case ProcessSpec::Output::Discard:
            if (!out)
                out = NulDevice(GENERIC_WRITE);
            break;
        }
    }
    // One handle for both streams unless standard error has its own.
    HANDLE errHandle = errOut ? errOut.Get() : out.Get();

    std::wstring commandLine = WidePath(CommandLineOf(spec.argv), prog);
    std::wstring application = WidePath(path, prog);
    std::wstring env = EnvironmentBlock(spec);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.Get();
    si.hStdOutput = out.Get();
    si.hStdError = errHandle;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    if (spec.newSession)
        flags |= CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION pi{};
    BOOL ok;
    DWORD err = 0;
    {
        std::lock_guard lock(gSpawnMutex);
        const HANDLE inherited[] = {in.Get(), out.Get(), errHandle};
        for (HANDLE h : inherited)
            ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        ok = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                              flags, env.data(), workingDir.empty() ? nullptr : workingDir.c_str(),
                              &si, &pi);
        err = ::GetLastError();
        for (HANDLE h : inherited)
            ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    if (!ok)
        throw fail(win::ErrorText(err));
    ::CloseHandle(pi.hThread);
    impl->process.Reset(pi.hProcess);
    impl->pid = pi.dwProcessId;
    if (impl->err)
        impl->StartErrorReader();
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    if (!impl_)
        return;
    if (!impl_->WaitExit(0)) {
        Terminate();
        impl_->WaitExit(5000);
    }
    if (impl_->errThread.joinable())
        impl_->errThread.join();
}

size_t ChildProcess::ReadOutput(char* buf, size_t n) {
    Impl& d = *impl_;
    if (d.pendingPos < d.pending.size()) {
        size_t take = std::min(n, d.pending.size() - d.pendingPos);
        std::memcpy(buf, d.pending.data() + d.pendingPos, take);
        d.pendingPos += take;
        return take;
    }
    if (!d.out || d.outDone || n == 0)
        return 0;
    size_t got = ReadWhileAlive(d.out.Get(), d.process.Get(), buf, n);
    if (got == 0) {
        d.outDone = true;
        d.out.Reset();
    }
    return got;
}

int ChildProcess::Wait() {
    Impl& d = *impl_;
    // Keep the pipe flowing while waiting so a chatty child cannot block on a full pipe.
    if (d.out && !d.outDone) {
        char buf[65536];
        for (size_t got; (got = ReadWhileAlive(d.out.Get(), d.process.Get(), buf, sizeof buf));)
            d.pending.append(buf, got);
        d.outDone = true;
        d.out.Reset();
    }
    d.WaitExit(INFINITE);
    if (d.errThread.joinable())
        d.errThread.join();
    return d.ExitCode();
}

bool ChildProcess::WaitFor(int timeoutMs) {
    if (!impl_->WaitExit(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)))
        return false;
    if (impl_->errThread.joinable())
        impl_->errThread.join();
    return true;
}

void ChildProcess::Detach() {
    impl_->out.Reset();
    // Windows keeps no zombie; only the error reader has to end before the state goes.
    std::thread([impl = std::move(impl_)] {
        if (impl->errThread.joinable())
            impl->errThread.join();
    }).detach();
}

std::string ChildProcess::ErrorText() const {
    std::lock_guard lock(impl_->errMutex);
    return impl_->errText;
}

bool ChildProcess::Running() {
    return !impl_->WaitExit(0);
}

// Windows has no polite request to end a program that has no window; both end it at once.
void ChildProcess::Terminate() {
    ::TerminateProcess(impl_->process.Get(), kTerminatedCode);
}

void ChildProcess::Kill() {
    ::TerminateProcess(impl_->process.Get(), kKilledCode);
}

int ChildProcess::Pid() const {
    return static_cast<int>(impl_->pid);
}

// Only the folders of PATH are searched (not the current folder), and only programs that
// CreateProcessW runs itself: .exe and .com.
std::string FindOnPath(const std::string& name) {
    if (name.empty())
        return {};
    if (HasDirectoryPart(name)) {
        try {
            return IsFile(win::Widen(name)) ? name : std::string();
        } catch (const std::system_error&) {
            return {};
        }
    }
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> names;
    if (lower.ends_with(".exe") || lower.ends_with(".com"))
        names = {name};
    else
        names = {name + ".exe", name + ".com"};
    std::wstring path(32767, L'\0');
    DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    path.resize(n < path.size() ? n : 0);
    const std::string dirs = win::Narrow(path);
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(';', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty()) {
            if (dir.back() != '\\' && dir.back() != '/')
                dir += '\\';
            for (const auto& candidate : names) {
                try {
                    if (IsFile(win::Widen(dir + candidate)))
                        return dir + candidate;
                } catch (const std::system_error&) {
                }
            }
        }
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

} // namespace th

namespace th {

int CurrentProcessId() {
    return static_cast<int>(::GetCurrentProcessId());
}

bool ProcessExists(int pid) {
    if (pid <= 0)
        return false;
    win::Handle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // there, but not ours to look at
    DWORD code = 0;
    return ::GetExitCodeProcess(process.Get(), &code) && code == STILL_ACTIVE;
}

// Windows has no request to end a program without a window: it is ended at once, with the
// code a terminated Linux process reads as.
void TerminateProcess(int pid) {
    if (pid <= 0)
        return;
    win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process)
        ::TerminateProcess(process.Get(), kTerminatedCode);
}

void ExitNow(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::_exit(status); // not reached
}

} // namespace th
