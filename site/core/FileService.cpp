#include "site/core/FileService.h"

#include "site/core/SiteError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace site {
namespace {

enum class Wait { Ready, Timeout, Stopped, Error };

// Waits for `events` on fd, giving up at the time limit or once the service stops.
Wait WaitFor(int fd, short events, int stopFd, int timeoutMs) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, 2, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::Error;
        if (n == 0)
            return Wait::Timeout;
        if (p[1].revents)
            return Wait::Stopped;
        return Wait::Ready;
    }
}

std::string Describe(Wait w) {
    switch (w) {
    case Wait::Timeout:
        return "the client sent nothing within the time limit";
    case Wait::Stopped:
        return "the service is stopping";
    default:
        return std::string("poll: ") + std::strerror(errno);
    }
}

std::string PeerOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t r = ::getrandom(raw.data() + got, bytes - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw SiteError(std::string("getrandom: ") + std::strerror(errno));
        got += static_cast<size_t>(r);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One connection's exchange. Whatever happens, nothing is left behind but a committed file.
class Exchange {
public:
    Exchange(UploadSink& sink, const FileServiceOptions& options, int fd, int stopFd)
        : sink_(sink), opt_(options), fd_(fd), stopFd_(stopFd) {}

    ~Exchange() {
        if (file_ >= 0)
            ::close(file_);
        if (!tempPath_.empty())
            ::unlink(tempPath_.c_str());
        if (reserved_) {
            try {
                sink_.Abort(*grant_);
            } catch (const std::exception& e) {
                problem_ += std::string("; releasing the reservation failed: ") + e.what();
            }
        }
        if (pipe_[0] >= 0) {
            ::close(pipe_[0]);
            ::close(pipe_[1]);
        }
    }

    // Runs the exchange; the text says how it ended.
    std::string Run() {
        if (!ReadToken())
            return problem_;
        if (!grant_) {
            Reply("\0", 1);
            return "refused an unknown or used token";
        }
        if (!Reply("\1", 1))
            return problem_;

        unsigned char raw[8];
        if (!ReadExact(raw, sizeof raw))
            return "no size: " + problem_;
        uint64_t u = 0;
        for (int i = 7; i >= 0; --i)
            u = (u << 8) | raw[i];
        const auto size = static_cast<int64_t>(u);
        std::string why;
        if (size < 0)
            why = "negative size";
        else if (size > grant_->maxBytes)
            why = "size " + std::to_string(size) + " over the allowed " +
                  std::to_string(grant_->maxBytes);
        else if (!sink_.AcceptSize(*grant_, size, why))
            why = why.empty() ? "size refused" : why;
        else
            reserved_ = true;
        if (!reserved_) {
            Reply("\0", 1);
            return "refused the size: " + why;
        }

        // Both verdicts in one segment: the client reads them back to back.
        if (!CreateTemp(size)) {
            Reply("\1\0", 2);
            return problem_;
        }
        if (!Reply("\1\1", 2))
            return problem_;
        if (!Receive(size))
            return problem_ + " after " + std::to_string(received_) + " of " +
                   std::to_string(size) + " bytes";
        if (::fsync(file_) != 0 || ::close(file_) != 0) {
            file_ = -1;
            return std::string("cannot write the file: ") + std::strerror(errno);
        }
        file_ = -1;
        std::string stored;
        try {
            stored = sink_.Commit(*grant_, tempPath_, size);
        } catch (const std::exception& e) {
            return std::string("cannot record the file: ") + e.what();
        }
        // Committed: the sink owns the file and the reservation now.
        tempPath_.clear();
        reserved_ = false;
        return "stored " + stored + " (" + std::to_string(size) + " bytes)";
    }

    const std::string& Problem() const { return problem_; }

private:
    bool Fail(const std::string& text) {
        problem_ = text;
        return false;
    }

    // The client sends the token alone and then waits for the verdict, so what arrives first
    // is normally the whole token. A token split over segments gets a short pause to complete.
    bool ReadToken() {
        std::string token(opt_.maxTokenBytes + 1, '\0');
        Wait w = WaitFor(fd_, POLLIN, stopFd_, opt_.readTimeoutMs);
        if (w != Wait::Ready)
            return Fail("no token: " + Describe(w));
        size_t len = 0;
        for (;;) {
            ssize_t r = ::recv(fd_, token.data() + len, token.size() - len, 0);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                r = -2;
            else if (r <= 0)
                return Fail(len == 0 ? "the client closed before the token" : "closed");
            if (r > 0)
                len += static_cast<size_t>(r);
            if (len > opt_.maxTokenBytes)
                return true; // too long: refused
            if (r > 0) {
                grant_ = sink_.Claim(token.substr(0, len));
                if (grant_)
                    return true;
            }
            if (WaitFor(fd_, POLLIN, stopFd_, opt_.tokenPauseMs) != Wait::Ready)
                return true; // nothing more: the token is what arrived
        }
    }

    bool Reply(const char* bytes, size_t n) {
        // One send: the bytes leave in one segment (TCP_NODELAY is on).
        while (n > 0) {
            Wait w = WaitFor(fd_, POLLOUT, stopFd_, opt_.writeTimeoutMs);
            if (w != Wait::Ready)
                return Fail("cannot reply: " + Describe(w));
            ssize_t r = ::send(fd_, bytes, n, MSG_NOSIGNAL);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r < 0)
                return Fail(std::string("cannot reply: ") + std::strerror(errno));
            bytes += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    bool ReadExact(unsigned char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            Wait w = WaitFor(fd_, POLLIN, stopFd_, opt_.readTimeoutMs);
            if (w != Wait::Ready)
                return Fail(Describe(w));
            ssize_t r = ::recv(fd_, buf + got, n - got, 0);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r == 0)
                return Fail("the client closed the connection");
            if (r < 0)
                return Fail(std::strerror(errno));
            got += static_cast<size_t>(r);
        }
        return true;
    }

    bool CreateTemp(int64_t size) {
        std::string dir = grant_->directory;
        if (dir.empty() || dir.front() != '/')
            return Fail("the upload has no folder");
        if (dir.back() != '/')
            dir += '/';
        // The name is ours alone; nothing the client sent goes into it.
        std::string path = dir + ".upload-" + RandomHex(12) + ".part";
        file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (file_ < 0)
            return Fail("cannot create a file in " + dir + ": " + std::strerror(errno));
        tempPath_ = path;
        ::fchmod(file_, 0640);
        // Room for the whole file now, so a full disk refuses before the transfer, not after.
        if (size > 0 && ::fallocate(file_, 0, 0, size) != 0 && errno != EOPNOTSUPP)
            return Fail("no room for " + std::to_string(size) + " bytes in " + dir + ": " +
                        std::strerror(errno));
        return true;
    }

    // Exactly `size` bytes into the file. splice keeps them in the kernel; where a file
    // system refuses it, a plain copy takes over.
    bool Receive(int64_t size) {
        bool useSplice = ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0;
        if (!useSplice)
            pipe_[0] = pipe_[1] = -1;
        else
            ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
        std::vector<char> buf;
        // Read first and wait only when nothing is there: while the data streams in, each
        // round is one read and one write, not a poll besides.
        bool wait = false;
        int64_t sinceStopCheck = 0;
        while (received_ < size) {
            if (wait) {
                Wait w = WaitFor(fd_, POLLIN, stopFd_, opt_.readTimeoutMs);
                if (w != Wait::Ready)
                    return Fail("transfer broken off: " + Describe(w));
            }
            wait = true;
            const auto want = static_cast<size_t>(std::min<int64_t>(size - received_, 1 << 20));
            ssize_t n;
            if (useSplice) {
                n = ::splice(fd_, nullptr, pipe_[1], nullptr, want,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0 && errno == EINVAL && received_ == 0) {
                    useSplice = false;
                    continue;
                }
            } else {
                buf.resize(256 * 1024);
                n = ::recv(fd_, buf.data(), std::min(want, buf.size()), MSG_DONTWAIT);
            }
            if (n < 0 && errno == EINTR)
                wait = false;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;

            if (n == 0)
                return Fail("transfer broken off: the client closed the connection");
            if (n < 0)
                return Fail(std::string("transfer broken off: ") + std::strerror(errno));
            if (useSplice) {
                for (ssize_t left = n; left > 0;) {
                    ssize_t m = ::splice(pipe_[0], nullptr, file_, nullptr,
                                         static_cast<size_t>(left), SPLICE_F_MOVE);
                    if (m < 0 && errno == EINTR)
                        continue;
                    if (m <= 0)
                        return Fail(std::string("cannot write the file: ") +
                                    std::strerror(m < 0 ? errno : EIO));
                    left -= m;
                }
            } else {
                for (size_t off = 0; off < static_cast<size_t>(n);) {
                    ssize_t m = ::write(file_, buf.data() + off, static_cast<size_t>(n) - off);
                    if (m < 0 && errno == EINTR)
                        continue;
                    if (m <= 0)
                        return Fail(std::string("cannot write the file: ") +
                                    std::strerror(m < 0 ? errno : EIO));
                    off += static_cast<size_t>(m);
                }
            }
            received_ += n;
            wait = false; // more may be there already
            // A stop is seen between reads too, not only while waiting for data.
            sinceStopCheck += n;
            if (sinceStopCheck >= (int64_t{64} << 20)) {
                sinceStopCheck = 0;
                pollfd p{stopFd_, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0)
                    return Fail("transfer broken off: " + Describe(Wait::Stopped));
            }
        }
        return true;
    }

    UploadSink& sink_;
    const FileServiceOptions& opt_;
    int fd_;
    int stopFd_;
    std::optional<UploadGrant> grant_;
    bool reserved_ = false; // AcceptSize said yes and nothing was committed yet
    std::string tempPath_;
    int file_ = -1;
    int pipe_[2] = {-1, -1};
    int64_t received_ = 0;
    std::string problem_;
};

} // namespace

FileService::FileService(UploadSink& sink, FileServiceOptions options)
    : sink_(sink), options_(std::move(options)) {}

FileService::~FileService() {
    Stop();
}

void FileService::Log(const std::string& text) const {
    if (options_.log)
        options_.log(text);
    else
        std::fprintf(stderr, "winsvs: file service: %s\n", text.c_str());
}

void FileService::Start() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(options_.port));
    const std::string where = options_.address + ":" + std::to_string(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr) != 1)
        throw SiteError("file service: \"" + options_.address + "\" is not an IPv4 address");
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (stopFd_ < 0 || listen_ < 0 ||
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 64) != 0) {
        std::string why = std::strerror(errno);
        if (listen_ >= 0)
            ::close(listen_);
        if (stopFd_ >= 0)
            ::close(stopFd_);
        listen_ = stopFd_ = -1;
        throw SiteError("file service: cannot listen on " + where + ": " + why);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void FileService::Stop() {
    {
        std::lock_guard lock(m_);
        if (stopped_ || listen_ < 0)
            return;
        stopped_ = true;
    }
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) != sizeof one)
        Log(std::string("cannot signal the stop: ") + std::strerror(errno));
    acceptor_.join();
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return active_ == 0; });
    ::close(listen_);
    ::close(stopFd_);
}

void FileService::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Log(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (p[1].revents)
            return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::unique_lock lock(m_);
        if (active_ >= options_.maxConnections) {
            lock.unlock();
            Log("too many connections; closed one from " + PeerOf(fd));
            ::close(fd);
            continue;
        }
        ++active_;
        lock.unlock();
        try {
            std::thread([this, fd] { Serve(fd); }).detach();
        } catch (const std::system_error& e) {
            ::close(fd);
            std::lock_guard relock(m_);
            --active_;
            Log(std::string("cannot start a connection thread: ") + e.what());
        }
    }
}

void FileService::Serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = PeerOf(fd);
    std::string outcome;
    try {
        Exchange exchange(sink_, options_, fd, stopFd_);
        outcome = exchange.Run();
    } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
    }
    ::close(fd);
    Log(peer + ": " + outcome);
    std::lock_guard lock(m_);
    --active_;
    cv_.notify_all(); // under the lock: Stop() may destroy this object once it sees zero
}

} // namespace site
