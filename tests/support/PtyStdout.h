// Standard output on a pseudo-terminal for one scope, and what was written to it.
#pragma once

#include <string>
#include <thread>

namespace testsupport {
class PtyStdout {
public:
    // A terminal of this many columns, in raw mode (no newline translation).
    explicit PtyStdout(int columns = 100);
    ~PtyStdout();
    PtyStdout(const PtyStdout&) = delete;
    PtyStdout& operator=(const PtyStdout&) = delete;

    // Puts standard output back and returns everything written to the terminal.
    std::string Finish();

private:
    int master_ = -1, slave_ = -1, saved_ = -1;
    std::string screen_;
    std::thread reader_;
};
} // namespace testsupport
