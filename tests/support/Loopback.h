// Plain TCP on loopback for tests, benchmarks and fuzz targets that speak to a server byte by
// byte: connections with time limits, whole sends, reads to the end, a listener on a free
// port. Header only: the fuzz targets use it without the test library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace th::test {

// A connection to the loopback address `to`, port `port`, whose reads and writes each wait
// at most `seconds`, from the loopback address `from` when given (another computer on the
// LAN); -1 when refused.
inline int ConnectLoopback(int port, int seconds = 10, const std::string& from = "",
                           const std::string& to = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!from.empty()) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &me.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, to.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// All of `bytes`; false when the peer stopped taking them (closed, or the time limit passed).
inline bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What arrives until the peer closes, its time limit passes (timedOut) or `most` bytes came.
inline std::string ReadToEnd(int fd, bool* timedOut = nullptr,
                             size_t most = std::numeric_limits<size_t>::max()) {
    std::string out;
    char buf[16384];
    ssize_t n;
    while (out.size() < most && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (timedOut)
        *timedOut = out.size() < most && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return out;
}

// A socket listening on a free port of 127.0.0.1, closed with this object. Throws
// std::runtime_error when it cannot listen.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(sa.sin_port);
    }
    ~LoopbackListener() {
        Stop();
        ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    // The next connection; -1 once stopped.
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Ends an Accept() waiting in another thread, and every one after; join that thread
    // before this object goes.
    void Stop() { ::shutdown(fd_, SHUT_RDWR); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace th::test
