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

// A console (not a file or a pipe) that takes the line's control sequences and UTF-8 text.
bool IsTerminal(int fd) {
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0)
        return false;
    HANDLE h = StdHandle(fd);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode))
        return false;
    // Without sequence processing "\x1b[K" would show as text: plain lines then.
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
        !::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    ::SetConsoleOutputCP(CP_UTF8);
    return true;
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
