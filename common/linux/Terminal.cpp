/*
 * Tells whether a descriptor is a terminal other than a "dumb" one, and its width.
 */
#include "common/Terminal.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace th {

bool IsTerminal(int fd) {
    if (::isatty(fd) != 1)
        return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

int TerminalColumns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    // Used when the ioctl gives no width; "abc" becomes 0 and is refused, like 10000.
    if (const char* c = std::getenv("COLUMNS")) {
        int n = std::atoi(c);
        if (n > 0 && n < 10000)
            return n;
    }
    return 0;
}

} // namespace th
