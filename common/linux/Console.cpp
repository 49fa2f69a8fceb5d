#include "common/Console.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <signal.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace th {
namespace {
// Echo off on the terminal for one scope.
class NoEcho {
public:
    NoEcho() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};
} // namespace

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool ReadLineWithoutEcho(std::istream& in, std::string& line) {
    std::optional<NoEcho> quiet;
    if (&in == &std::cin && StdinIsTerminal())
        quiet.emplace();
    return static_cast<bool>(std::getline(in, line));
}

std::optional<std::string> TakeEnvironmentVariable(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    std::string value = v;
    ::unsetenv(name);
    return value;
}

void WatchStopRequests(std::function<void(int)> onStop) {
    static std::once_flag once;
    std::call_once(once, [&onStop] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set, onStop = std::move(onStop)] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            onStop(sig);
        }).detach();
    });
}
} // namespace th
