#include "uploader/core/FileTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uploader {
namespace {
// Closes a descriptor when leaving a scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

timeval ToTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// A socket that timed out reports EAGAIN.
int SocketErrno() {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
}

// Connects s to ai within connectMs: 0, or the system error.
int ConnectWithin(int s, const addrinfo& ai, int connectMs) {
    if (::connect(s, ai.ai_addr, ai.ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd p{s, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, connectMs)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return ETIMEDOUT;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (n < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr)
        return n < 0 ? errno : (soErr ? soErr : errno);
    return 0;
}

// Blocking from here on, each wait bounded by the limits.
void SetLimits(int s, const SocketLimits& limits) {
    int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    timeval rcv = ToTimeval(limits.replyMs);
    timeval snd = ToTimeval(limits.sendMs);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    // The token and the size are small writes that must leave at once, not wait for the
    // acknowledgement of an earlier segment. The content is corked separately.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
} // namespace

std::unique_ptr<TransferSource> TransferSource::Open(const std::string& path, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    return std::unique_ptr<TransferSource>(new TransferSource(fd));
}

TransferSource::~TransferSource() {
    ::close(fd_);
}

int64_t TransferSource::Size(int& err) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        err = errno;
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

std::unique_ptr<TransferConnection> TransferConnection::Open(const std::string& host, int port,
                                                             const SocketLimits& limits, int& err,
                                                             std::string& message) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (gai != 0) {
        err = 0;
        message = "cannot resolve " + host + ": " + ::gai_strerror(gai);
        return nullptr;
    }
    int lastErr = 0;
    int connected = -1;
    for (addrinfo* ai = res; ai && connected < 0; ai = ai->ai_next) {
        Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol));
        if (s.fd < 0) {
            lastErr = errno;
            continue;
        }
        if (int e = ConnectWithin(s.fd, *ai, limits.connectMs); e != 0) {
            lastErr = e;
            continue;
        }
        SetLimits(s.fd, limits);
        connected = s.fd;
        s.fd = -1;
    }
    ::freeaddrinfo(res);
    if (connected < 0) {
        err = lastErr;
        message = "cannot connect to " + host + " port " + std::to_string(port) + ": " +
                  std::strerror(lastErr);
        return nullptr;
    }
    return std::unique_ptr<TransferConnection>(new TransferConnection(connected));
}

TransferConnection::~TransferConnection() {
    ::close(fd_);
}

Io TransferConnection::Send(const void* data, size_t n, int& err) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = SocketErrno();
            return Io::Error;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return Io::Ok;
}

Io TransferConnection::ReadByte(unsigned char& b, int& err) {
    // A receiver may write its replies byte by byte with Nagle's algorithm on: its next byte
    // then waits for our acknowledgement of the last, which a delayed ACK holds back about
    // 40 ms. The kernel drops quick-ACK mode on its own, so it is asked for before every read.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    for (;;) {
        ssize_t r = ::recv(fd_, &b, 1, 0);
        if (r == 1)
            return Io::Ok;
        if (r == 0)
            return Io::Closed;
        if (errno == EINTR)
            continue;
        err = SocketErrno();
        return Io::Error;
    }
}

// Corked, the blocks leave as full segments instead of one short segment per block.
void TransferConnection::BeginContent() {
    int cork = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
}

void TransferConnection::EndContent() {
    int cork = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
}

// sendfile keeps the bytes in the kernel; where the file system does not support it, a plain
// read/send loop takes over.
TransferConnection::FileSend TransferConnection::SendFileRange(const TransferSource& file,
                                                               uint64_t offset, size_t n,
                                                               size_t& sent, int& err) {
    sent = 0;
    for (;;) {
        if (useSendfile_) {
            off_t off = static_cast<off_t>(offset);
            ssize_t r = ::sendfile(fd_, file.fd_, &off, n);
            if (r < 0 && (errno == EINVAL || errno == ENOSYS) && offset == 0) {
                useSendfile_ = false;
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                err = SocketErrno();
                if (err == EIO) {
                    err = 0;
                    return FileSend::ReadFailed;
                }
                return FileSend::SendFailed;
            }
            sent = static_cast<size_t>(r);
        } else {
            buffer_.resize(static_cast<size_t>(TransferBlockSize));
            ssize_t r = ::pread(file.fd_, buffer_.data(), std::min(n, buffer_.size()),
                                static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                err = errno;
                return FileSend::ReadFailed;
            }
            if (r > 0 && Send(buffer_.data(), static_cast<size_t>(r), err) != Io::Ok)
                return FileSend::SendFailed;
            sent = static_cast<size_t>(r);
        }
        return sent == 0 ? FileSend::FileEnded : FileSend::Sent;
    }
}
} // namespace uploader
