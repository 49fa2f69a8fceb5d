// A child for the process tests: th_child <exit code> [<event name> | out <text> | err <text> |
// env <name> | cwd]. With an event name it runs until the test signals that event.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    // Bytes as written: no "\r" added before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const int code = std::atoi(argv[1]);
    const std::string what = argc > 2 ? argv[2] : "";
    if (what == "out" && argc > 3) {
        std::fputs(argv[3], stdout);
    } else if (what == "err" && argc > 3) {
        std::fputs(argv[3], stderr);
    } else if (what == "env" && argc > 3) {
        const char* v = std::getenv(argv[3]);
        std::fputs(v ? v : "(unset)", stdout);
    } else if (what == "cwd") {
        char buf[MAX_PATH];
        if (::GetCurrentDirectoryA(MAX_PATH, buf))
            std::fputs(buf, stdout);
    } else if (what == "args") {
        for (int i = 3; i < argc; ++i)
            std::printf("[%s]", argv[i]);
    } else if (!what.empty()) {
        HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, what.c_str());
        if (!event)
            return 70;
        ::WaitForSingleObject(event, INFINITE);
        ::CloseHandle(event);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
