// The console of a command-line run on Windows.
#include "common/Console.h"

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace th {
namespace {
bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != FALSE;
}

// Echo off on the console for one scope.
class NoEcho {
public:
    NoEcho() : in_(::GetStdHandle(STD_INPUT_HANDLE)) {
        if (!::GetConsoleMode(in_, &saved_))
            return;
        active_ = ::SetConsoleMode(in_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != FALSE;
    }
    ~NoEcho() {
        if (!active_)
            return;
        ::SetConsoleMode(in_, saved_);
        std::cerr << std::endl; // the line break the hidden input did not show, after its prompt
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    HANDLE in_;
    DWORD saved_ = 0;
    bool active_ = false;
};

std::function<void(int)>* gOnStop = nullptr;
std::once_flag gStopOnce;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    std::call_once(gStopOnce, [sig] { (*gOnStop)(sig); });
    return TRUE;
}
} // namespace

bool StdinIsTerminal() {
    return IsConsole(STD_INPUT_HANDLE);
}

bool StdoutIsTerminal() {
    return IsConsole(STD_OUTPUT_HANDLE);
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
    ::_putenv_s(name, ""); // an empty value removes the variable
    ::SetEnvironmentVariableA(name, nullptr);
    return value;
}

void WatchStopRequests(std::function<void(int)> onStop) {
    static std::once_flag once;
    std::call_once(once, [&onStop] {
        gOnStop = new std::function<void(int)>(std::move(onStop)); // lives to the end
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    });
}
} // namespace th
