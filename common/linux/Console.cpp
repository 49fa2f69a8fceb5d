#include "common/Console.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace th {
namespace {
// The terminal's settings while echo is off, so that a stop request that ends the program
// in the middle of a prompt puts them back (the destructor never runs then).
std::mutex gEchoMutex;
std::optional<termios> gEchoSaved; // guarded by gEchoMutex

void RestoreEcho() {
    std::lock_guard lock(gEchoMutex);
    if (gEchoSaved) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &*gEchoSaved);
        gEchoSaved.reset();
    }
}

// Echo off on the terminal for one scope.
class NoEcho {
public:
    NoEcho() {
        termios saved{};
        if (::tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        std::lock_guard lock(gEchoMutex);
        gEchoSaved = saved;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            gEchoSaved.reset();
    }
    ~NoEcho() { RestoreEcho(); }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
};
} // namespace

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool ReadLineWithoutEcho(std::istream& in, std::string& line, const std::function<void()>& prompt) {
    std::optional<NoEcho> quiet;
    if (&in == &std::cin && StdinIsTerminal())
        quiet.emplace();
    if (prompt)
        prompt();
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
            RestoreEcho(); // a prompt may be up; the program ends without its destructor
            onStop(sig);
        }).detach();
    });
}
} // namespace th
