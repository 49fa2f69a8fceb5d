// The console of a command-line run on Windows.
#include "common/Console.h"

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

namespace th {
namespace {
bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != FALSE;
}

// The console's input mode while echo is off, so that a stop request that ends the program
// in the middle of a prompt puts it back (the destructor never runs then).
std::mutex gEchoMutex;
std::optional<DWORD> gEchoSaved; // guarded by gEchoMutex

bool RestoreEcho() {
    std::lock_guard lock(gEchoMutex);
    if (!gEchoSaved)
        return false;
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), *gEchoSaved);
    gEchoSaved.reset();
    return true;
}

// Echo off on the console for one scope.
class NoEcho {
public:
    NoEcho() {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        DWORD saved = 0;
        if (!::GetConsoleMode(in, &saved))
            return;
        std::lock_guard lock(gEchoMutex);
        if (::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
            gEchoSaved = saved;
    }
    ~NoEcho() {
        if (RestoreEcho())
            std::cerr << std::endl; // the line break the hidden input did not show
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
};

std::function<void(int)>* gOnStop = nullptr;
std::once_flag gStopOnce;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    std::call_once(gStopOnce, [sig] {
        RestoreEcho(); // a prompt may be up; the program ends without its destructor
        (*gOnStop)(sig);
    });
    return TRUE;
}
} // namespace

bool StdinIsTerminal() {
    return IsConsole(STD_INPUT_HANDLE);
}

bool StdoutIsTerminal() {
    return IsConsole(STD_OUTPUT_HANDLE);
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
