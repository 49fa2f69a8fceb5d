#include "uploader/core/CommandLine.h"

#include "common/Tr.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace uploader {

std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
            out.push_back(a.substr(0, eq));
            out.push_back(a.substr(eq + 1));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h" || a == "help")
            return true;
    return false;
}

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

bool ReadPassword(std::istream& in, std::ostream& err, std::string& password) {
    password.clear();
    if (const char* p = std::getenv("VRAUPLOAD_PASSWORD")) {
        password = p;
        ::unsetenv("VRAUPLOAD_PASSWORD");
    } else if (&in == &std::cin && ::isatty(STDIN_FILENO)) {
        err << TH_TR("CommandLine", "密码：") << std::flush;
        NoEcho quiet;
        if (!std::getline(in, password))
            password.clear();
    } else if (!std::getline(in, password)) {
        password.clear();
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return !password.empty();
}
} // namespace uploader
