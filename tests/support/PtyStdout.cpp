/*
 * Redirects standard output to a pseudo-terminal and collects what arrives there. The constructor
 * starts the reader thread before it swaps the descriptor; Finish swaps it back, lets the reader
 * run dry and returns the text. The destructor calls Finish again, so the -1 marks must make a
 * second call harmless.
 */
#include "tests/support/PtyStdout.h"

#include <cerrno>
#include <iostream>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

PtyStdout::PtyStdout(int columns) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 40;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // Read all the time, so that a full terminal buffer never blocks the writer.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0)
                screen_.append(buf, static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return; // EIO once the last writer has gone
        }
    });
    std::cout.flush();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
}

std::string PtyStdout::Finish() {
    if (saved_ >= 0) {
        std::cout.flush();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::close(slave_);
        slave_ = -1;
    }
    // The slave must be closed by now: the read fails only when no writer is left, and join waits
    // for that.
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    return screen_;
}

PtyStdout::~PtyStdout() {
    Finish();
}

} // namespace testsupport
