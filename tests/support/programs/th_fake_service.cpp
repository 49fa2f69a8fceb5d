// A stand-in service for the registry tests.
//
//   th_fake_service [--port N] [--address A] [--delay-ms D] [--ignore-term-ms T]
//                   [--exit-after-ms E] [--first-thread-ends-ms H]
//       Writes "started" to stdout and stderr, waits D ms, then listens on A:N (the
//       readiness port) and accepts connections. On SIGTERM it exits 0, T ms later when
//       asked to hold out (to show stop-pending). With E it ends by itself after E ms.
//       With H it listens at once, and its first thread ends while a second one holds the
//       port H ms longer before the process ends: a server whose threads end one by one.
//   th_fake_service --start NAME
//       Starts the service NAME through the registry and exits: 0 when accepted, else 1.
#include "common/ServiceControl.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* gAddress = "127.0.0.1";

int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, gAddress, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "cannot listen on %d: %s\n", port, std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

int MsLeft(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0, delayMs = 0, ignoreTermMs = 0, exitAfterMs = -1, firstThreadEndsMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--start")
            return ServiceStart(argv[i + 1]) ? 0 : 1;
        if (opt == "--address") {
            gAddress = argv[i + 1];
            continue;
        }
        int value = std::atoi(argv[i + 1]);
        if (opt == "--port")
            port = value;
        else if (opt == "--delay-ms")
            delayMs = value;
        else if (opt == "--ignore-term-ms")
            ignoreTermMs = value;
        else if (opt == "--exit-after-ms")
            exitAfterMs = value;
        else if (opt == "--first-thread-ends-ms")
            firstThreadEndsMs = value;
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::fprintf(stderr, "started (stderr)\n");

    if (firstThreadEndsMs > 0) {
        int fd = port > 0 ? Listen(port) : -1;
        std::thread([fd, firstThreadEndsMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(firstThreadEndsMs));
            std::exit(fd >= 0 ? 0 : 2); // the port closes with the process
        }).detach();
        ::pthread_exit(nullptr);
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sigfd = ::signalfd(-1, &term, SFD_CLOEXEC);

    const auto begin = Clock::now();
    const auto readyAt = begin + std::chrono::milliseconds(delayMs);
    const auto endAt = exitAfterMs >= 0 ? begin + std::chrono::milliseconds(exitAfterMs)
                                        : Clock::time_point::max();
    int listenFd = -1;
    for (;;) {
        if (listenFd < 0 && port > 0 && Clock::now() >= readyAt)
            listenFd = Listen(port);
        if (Clock::now() >= endAt)
            return 0;
        int timeout = -1;
        if (listenFd < 0 && port > 0)
            timeout = MsLeft(readyAt);
        if (endAt != Clock::time_point::max())
            timeout = timeout < 0 ? MsLeft(endAt) : std::min(timeout, MsLeft(endAt));
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (::poll(fds, listenFd >= 0 ? 2 : 1, timeout) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(sigfd, &info, sizeof info) > 0) {
                std::printf("SIGTERM\n");
                std::fflush(stdout);
                if (ignoreTermMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(ignoreTermMs));
                return 0;
            }
        }
        if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                ::close(c);
        }
    }
}
