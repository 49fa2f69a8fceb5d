/*
 * Starts, watches and ends child processes for the tests, and finds or checks ports for them.
 * StartAndAwait reads a child's output through a pipe until a given text appears, or runs a
 * command to its end; StopProcess ends a child that keeps running. Both rely on WaitExit, which
 * reaps the child, so the pid must be a child of the calling process.
 */
#include "ChildRun.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace th::test {

// The port stays 0 in the address, so bind lets the kernel choose one and getsockname reads it
// back. The socket is closed again, so the number is not reserved for the caller.
int FreeLoopbackPort(const std::string& address) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (s < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0)
            close(s);
        throw std::runtime_error("no free port on " + address);
    }
    close(s);
    return ntohs(a.sin_port);
}

bool LoopbackPortFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // With this option, old connections in TIME_WAIT do not make the port count as taken; a
    // listening server still does.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

namespace {

std::string Tail(const std::string& text) {
    // Error texts carry only the end of long output: of 5000 bytes, those from 3000 on.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace

// True means that the child has ended, is reaped and has its status filled in. After false on a
// timeout it is still to be waited for.
bool WaitExit(pid_t pid, int timeoutMs, int& status) {
    // A pidfd becomes readable when the process ends: a wait with a time limit.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        close(fd);
        if (ready <= 0)
            return false;
    }
    return waitpid(pid, &status, 0) == pid;
}

// With a ready text, returns the pid of the running child, which the caller must stop. With an
// empty one, waits for the command to end with status 0 and returns -1, which StopProcess ignores.
pid_t StartAndAwait(const std::vector<std::string>& argv, const std::string& logPath,
                    const std::string& ready, int timeoutMs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While this copy of the write end stayed open, read would never report the end of the output.
    close(fds[1]);
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    while (!ok) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<size_t>(n));
        if (log >= 0 && write(log, buf, static_cast<size_t>(n)) < 0) {
        }
        // The search covers all output so far, so a text split over two reads is found too.
        ok = !ready.empty() && seen.find(ready) != std::string::npos;
    }
    if (ready.empty()) { // a command that runs to its end: the output closed, now its status
        close(fds[0]);
        if (log >= 0)
            close(log);
        int status = -1;
        if (!WaitExit(pid, 5000, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            StopProcess(pid, 1000);
            throw std::runtime_error(argv[0] + " failed:\n" + Tail(seen));
        }
        return -1;
    }
    if (!ok) {
        close(fds[0]);
        if (log >= 0)
            close(log);
        StopProcess(pid, 5000);
        throw std::runtime_error(argv[0] + " did not report \"" + ready + "\" in time:\n" +
                                 Tail(seen));
    }
    // Keep draining the output into the log so the server never blocks on a full pipe.
    if (fork() == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            if (log >= 0 && write(log, buf, static_cast<size_t>(n)) < 0)
                break;
        // Reached when the server's output closes; _exit keeps this copy of the test program from
        // running its exit handlers.
        _exit(0);
    }
    close(fds[0]);
    if (log >= 0)
        close(log);
    return pid;
}

void StopProcess(pid_t pid, int timeoutMs) {
    // To kill, 0 and -1 mean whole groups of processes, the test's own among them.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    if (WaitExit(pid, timeoutMs, status))
        return;
    // SIGKILL cannot be caught or ignored, so the wait after it needs no time limit.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace th::test
