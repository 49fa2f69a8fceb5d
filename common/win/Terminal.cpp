#include "common/Terminal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace th {
namespace {
HANDLE StdHandle(int fd) {
    return ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}
} // namespace

// A console (not a file or a pipe) redraws a line with "\r".
bool IsTerminal(int fd) {
    DWORD mode = 0;
    if (!::GetConsoleMode(StdHandle(fd), &mode))
        return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

int TerminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(StdHandle(fd), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    if (const char* c = std::getenv("COLUMNS")) {
        int n = std::atoi(c);
        if (n > 0 && n < 10000)
            return n;
    }
    return 0;
}

} // namespace th
