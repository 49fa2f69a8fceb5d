// Child processes on Linux: posix_spawn with an argv vector, pipes read with blocking reads.
#include "common/Process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace th {
namespace {

std::string ErrnoText(int err) {
    return std::strerror(err);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void MakePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ProcessError("Cannot create a pipe: " + ErrnoText(errno));
    readEnd = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
}

int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

int DecodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Reads fd until end of file or until the child has exited and nothing more is waiting.
// A grandchild that inherited the pipe therefore cannot hold the reader forever.
// Returns the bytes read into buf (0: the output is over).
ssize_t ReadWhileAlive(int fd, int pidfd, char* buf, size_t n) {
    for (;;) {
        if (pidfd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Only the exit is signalled: whatever the child wrote is already in the pipe.
                pollfd again{fd, POLLIN, 0};
                if (::poll(&again, 1, 0) <= 0 || !(again.revents & (POLLIN | POLLHUP)))
                    return 0;
            }
        }
        ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return 0;
        return got;
    }
}

} // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    Fd pidfd; // kept for the lifetime: stays readable once the child is gone
    Fd out;
    bool outDone = false;
    std::string pending; // output drained by Wait, served by ReadOutput afterwards
    size_t pendingPos = 0;
    Fd err;
    std::thread errThread;
    mutable std::mutex errMutex;
    std::string errText;
    bool reaped = false;
    int exitCode = -1;

    void Reap(int status) {
        reaped = true;
        exitCode = DecodeStatus(status);
    }

    // Collects the child's standard error on a thread of its own, so that a child that fills
    // the pipe never blocks while we read its output.
    void StartErrorReader() {
        // The thread owns its own handle of the child so it never races with ours.
        int ownPidfd = pidfd ? ::fcntl(pidfd.Get(), F_DUPFD_CLOEXEC, 0) : -1;
        errThread = std::thread([this, ownPidfd] {
            Fd childHandle(ownPidfd);
            char buf[4096];
            for (;;) {
                ssize_t got = ReadWhileAlive(err.Get(), childHandle.Get(), buf, sizeof buf);
                if (got <= 0)
                    break;
                std::lock_guard lock(errMutex);
                errText.append(buf, static_cast<size_t>(got));
            }
        });
    }

    bool TryReap() {
        if (reaped)
            return true;
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            Reap(status);
            return true;
        }
        if (r < 0 && errno == ECHILD) { // someone else reaped it; nothing more to learn
            reaped = true;
            return true;
        }
        return false;
    }

    void BlockingReap() {
        while (!reaped) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, 0);
            if (r == pid)
                Reap(status);
            else if (r < 0 && errno != EINTR) {
                reaped = true;
            }
        }
    }

    // Waits until the child exits or timeoutMs passes (-1: no limit). True when it has exited.
    bool WaitExit(int timeoutMs) {
        if (TryReap())
            return true;
        if (!pidfd) {
            if (timeoutMs < 0) {
                BlockingReap();
                return true;
            }
            return false;
        }
        pollfd p{pidfd.Get(), POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        return r > 0 && TryReap();
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
// The files the child's standard streams come from or go to, opened before the spawn so that
// a missing one is reported by name.
struct StreamFiles {
    Fd in, outFile, logFile;
};

StreamFiles OpenStreamFiles(const ProcessSpec& spec,
                            const std::function<ProcessError(const std::string&)>& fail) {
    StreamFiles f;
    if (!spec.stdinFile.empty()) {
        f.in = Fd(::open(spec.stdinFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f.in)
            throw fail("cannot open input file " + spec.stdinFile + ": " + ErrnoText(errno));
    }
    if (!spec.logFile.empty()) {
        f.logFile =
            Fd(::open(spec.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!f.logFile)
            throw fail("cannot open log file " + spec.logFile + ": " + ErrnoText(errno));
    } else if (!spec.stdoutFile.empty()) {
        f.outFile =
            Fd(::open(spec.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!f.outFile)
            throw fail("cannot open output file " + spec.stdoutFile + ": " + ErrnoText(errno));
    }
    return f;
}

// Ours with the spec's entries added or replaced (only the spec's for a clean one).
std::vector<std::string> ChildEnvironment(const ProcessSpec& spec) {
    std::vector<std::string> env;
    for (char** e = spec.cleanEnvironment ? nullptr : environ; e && *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : spec.env)
            replaced = replaced || k == key;
        if (!replaced)
            env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : spec.env)
        env.push_back(k + "=" + v);
    return env;
}

// The null-terminated pointer array exec wants; the strings must outlive it.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Standard input, output and error of the child; nothing else of ours reaches it.
void AddStreams(posix_spawn_file_actions_t& actions, const ProcessSpec& spec,
                const StreamFiles& files, const Fd& outWrite, const Fd& errWrite) {
    if (files.in)
        posix_spawn_file_actions_adddup2(&actions, files.in.Get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // Standard output: the log or the file, else the pipe, else nothing.
    if (files.logFile)
        posix_spawn_file_actions_adddup2(&actions, files.logFile.Get(), 1);
    else if (files.outFile)
        posix_spawn_file_actions_adddup2(&actions, files.outFile.Get(), 1);
    else if (outWrite)
        posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    // Standard error: the log, its own pipe (Separate), the output pipe (Merge), or nothing.
    if (files.logFile)
        posix_spawn_file_actions_adddup2(&actions, files.logFile.Get(), 2);
    else if (errWrite)
        posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    else if (spec.output == ProcessSpec::Output::Merge)
        posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // Whatever flags other code gave its descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// Default signal handling and an empty mask in the child; a session of its own on request.
void SetSignalsAndSession(posix_spawnattr_t& attr, bool newSession) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
}
} // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
    if (spec.argv.empty() || spec.argv[0].empty())
        throw ProcessError("Cannot start a process: no program given");
    const std::string& prog = spec.argv[0];
    const std::function<ProcessError(const std::string&)> fail = [&](const std::string& reason) {
        return ProcessError("Cannot start " + prog + ": " + reason);
    };

    std::string path = prog;
    if (prog.find('/') == std::string::npos) {
        path = FindOnPath(prog);
        if (path.empty())
            throw fail("not found on PATH");
    }
    if (!spec.workingDir.empty()) {
        struct stat st {};
        if (::stat(spec.workingDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw fail("working folder " + spec.workingDir + " does not exist");
    }
    StreamFiles files = OpenStreamFiles(spec, fail);

    auto impl = std::make_unique<Impl>();
    Fd outWrite, errWrite;
    bool pipeForOutput = !files.logFile && spec.output != ProcessSpec::Output::Discard &&
                         !(spec.output == ProcessSpec::Output::Separate && files.outFile);
    if (pipeForOutput)
        MakePipe(impl->out, outWrite);
    if (!files.logFile && spec.output == ProcessSpec::Output::Separate)
        MakePipe(impl->err, errWrite);

    std::vector<std::string> envStore = ChildEnvironment(spec);
    std::vector<char*> envp = CStrings(envStore);
    std::vector<std::string> argStore = spec.argv;
    std::vector<char*> argv = CStrings(argStore);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};
    AddStreams(actions, spec, files, outWrite, errWrite);
    if (!spec.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());
    SetSignalsAndSession(attr, spec.newSession);

    // glibc reports a failed exec as the return value (and reaps that child itself).
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0)
        throw fail(ErrnoText(rc));

    impl->pid = pid;
    impl->pidfd = Fd(PidfdOpen(pid));
    outWrite.Reset();
    errWrite.Reset();
    if (impl->err)
        impl->StartErrorReader();
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    if (!impl_)
        return;
    if (!impl_->TryReap()) {
        Terminate();
        // A child that ignores the polite request must not hang its owner.
        if (!impl_->WaitExit(5000)) {
            Kill();
            impl_->BlockingReap();
        }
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
    ssize_t got = ReadWhileAlive(d.out.Get(), d.pidfd.Get(), buf, n);
    if (got <= 0) {
        d.outDone = true;
        d.out.Reset();
        return 0;
    }
    return static_cast<size_t>(got);
}

int ChildProcess::Wait() {
    Impl& d = *impl_;
    // Keep the pipe flowing while waiting so a chatty child cannot block on a full pipe;
    // what is read here is still handed out by ReadOutput.
    if (d.out && !d.outDone && !d.reaped) {
        char buf[65536];
        for (;;) {
            ssize_t got = ReadWhileAlive(d.out.Get(), d.pidfd.Get(), buf, sizeof buf);
            if (got <= 0)
                break;
            d.pending.append(buf, static_cast<size_t>(got));
        }
        d.outDone = true;
        d.out.Reset();
    }
    d.BlockingReap();
    if (d.errThread.joinable())
        d.errThread.join();
    return d.exitCode;
}

bool ChildProcess::WaitFor(int timeoutMs) {
    if (!impl_->WaitExit(timeoutMs))
        return false;
    if (impl_->errThread.joinable())
        impl_->errThread.join();
    return true;
}

void ChildProcess::Detach() {
    impl_->out.Reset();
    // The reaper owns the child's state from here on, so no zombie stays behind.
    std::thread([impl = std::move(impl_)] {
        impl->BlockingReap();
        if (impl->errThread.joinable())
            impl->errThread.join();
    }).detach();
}

std::string ChildProcess::ErrorText() const {
    std::lock_guard lock(impl_->errMutex);
    return impl_->errText;
}

bool ChildProcess::Running() {
    return !impl_->TryReap();
}

void ChildProcess::Terminate() {
    if (!impl_->reaped)
        ::kill(impl_->pid, SIGTERM);
}

void ChildProcess::Kill() {
    if (!impl_->reaped)
        ::kill(impl_->pid, SIGKILL);
}

int ChildProcess::Pid() const {
    return impl_->pid;
}

std::string FindOnPath(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    const char* env = std::getenv("PATH");
    std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate))
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

int CurrentProcessId() {
    return static_cast<int>(::getpid());
}

bool ProcessExists(int pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

void TerminateProcess(int pid) {
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

void ExitNow(int status) {
    ::_exit(status);
}

} // namespace th
