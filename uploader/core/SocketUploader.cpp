#include "uploader/core/SocketUploader.h"

#include "common/KeyValueUtility.h"
#include "uploader/core/Session.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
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
#include <vector>

namespace uploader {
namespace {
std::atomic<int> gTargetPort{0};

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

int PositiveSetting(const char* key, int def) {
    try {
        long long v = th::SettingOr(key, static_cast<long long>(def));
        if (v > 0 && v <= 24LL * 3600 * 1000)
            return static_cast<int>(v);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socket limits: setting %s unreadable: %s\n", key, e.what());
    }
    return def;
}

timeval ToTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}
} // namespace

const char* UploadStateName(TNwUploadState state) {
    switch (state) {
    case usFileNotExists:
        return "usFileNotExists";
    case usInvalidToken:
        return "usInvalidToken";
    case usUploading:
        return "usUploading";
    case usComplete:
        return "usComplete";
    case usUploaderNotExists:
        return "usUploaderNotExists";
    case usUploadFailed:
        return "usUploadFailed";
    case usInvalidSocket:
        return "usInvalidSocket";
    case usTranscoding:
        return "usTranscoding";
    case usTranscodeFailure:
        return "usTranscodeFailure";
    case usServerError:
        return "usServerError";
    case usServerCanNotCreateFile:
        return "usServerCanNotCreateFile";
    }
    return "?";
}

std::string FileServiceHost(const std::string& baseUrl) {
    std::string s = baseUrl;
    const std::string scheme = "http://";
    for (size_t p; (p = s.find(scheme)) != std::string::npos;)
        s.erase(p, scheme.size());
    size_t colon = s.find(':');
    // Without a ':' the rule keeps the whole text, path and all: no host name.
    if (colon == std::string::npos)
        return {};
    std::string host = s.substr(0, colon);
    // What follows must be a port; "https://..." leaves "//" there.
    const bool port =
        colon + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[colon + 1]));
    if (host.empty() || !port || host.find_first_of("/?#@[] \t") != std::string::npos)
        return {};
    return host;
}

int FileServiceTargetPort() {
    int p = gTargetPort.load();
    return p > 0 ? p : FileServicePort;
}

void SetFileServiceTargetPort(int port) {
    gTargetPort.store(port > 0 ? port : 0);
}

SocketLimits SocketLimitsFromSettings() {
    SocketLimits def;
    SocketLimits l;
    l.connectMs = PositiveSetting("vrasocketconnectms", def.connectMs);
    l.replyMs = PositiveSetting("vrasocketreplyms", def.replyMs);
    l.sendMs = PositiveSetting("vrasocketsendms", def.sendMs);
    return l;
}

int PercentHalfEven(int64_t done, int64_t total) {
    if (total <= 0)
        return 100;
    // Integer arithmetic: exact halves, no floating-point drift on large files.
    __int128 num = static_cast<__int128>(done) * 100;
    __int128 q = num / total;
    __int128 r = num % total;
    if (2 * r > total || (2 * r == total && (q & 1)))
        ++q;
    return static_cast<int>(q);
}
} // namespace uploader

namespace {
using uploader::Fd;

// Outcome of one step of the exchange.
enum class Io { Ok, Closed, Error };

Io SendAll(int fd, const char* data, size_t n, int& err) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
            return Io::Error;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return Io::Ok;
}

Io ReadByte(int fd, unsigned char& b, int& err) {
    // A receiver may write its replies byte by byte with Nagle's algorithm on: its next byte
    // then waits for our acknowledgement of the last, which a delayed ACK holds back about
    // 40 ms. The kernel drops quick-ACK mode on its own, so it is asked for before every read.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    for (;;) {
        ssize_t r = ::recv(fd, &b, 1, 0);
        if (r == 1)
            return Io::Ok;
        if (r == 0)
            return Io::Closed;
        if (errno == EINTR)
            continue;
        err = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
        return Io::Error;
    }
}
} // namespace

TNwSocketUploader::TNwSocketUploader(const std::string& h, int port, const std::string& source,
                                     const std::string& token, const std::string& key,
                                     TNwUploadFileProgressCallback progress,
                                     const uploader::SocketLimits& limits)
    : FSource(source), FToken(token), FKey(key), FProgress(std::move(progress)), FLimits(limits) {
    if (!FProgress)
        FProgress = [](TNwUploadState, int) {};
    struct stat st {};
    if (::stat(FSource.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        FProgress(usFileNotExists, 0);
        return;
    }
    if (h.empty()) {
        std::fprintf(stderr, "file upload: the server address names no usable host\n");
        FProgress(usInvalidSocket, 0);
        return;
    }
    // A throwing callback leaves the constructor before the destructor could close the socket.
    try {
        if (Connect(h, port))
            Transfer();
    } catch (...) {
        if (FSocket >= 0)
            ::close(FSocket);
        FSocket = -1;
        throw;
    }
}

TNwSocketUploader::~TNwSocketUploader() {
    if (FSocket >= 0)
        ::close(FSocket);
}

bool TNwSocketUploader::Connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (gai != 0) {
        std::fprintf(stderr, "file upload: cannot resolve %s: %s\n", host.c_str(),
                     ::gai_strerror(gai));
        FProgress(usInvalidSocket, 0);
        return false;
    }
    int lastErr = 0;
    for (addrinfo* ai = res; ai && FSocket < 0; ai = ai->ai_next) {
        Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol));
        if (s.fd < 0) {
            lastErr = errno;
            continue;
        }
        if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastErr = errno;
                continue;
            }
            pollfd p{s.fd, POLLOUT, 0};
            int n;
            while ((n = ::poll(&p, 1, FLimits.connectMs)) < 0 && errno == EINTR) {
            }
            if (n == 0) {
                lastErr = ETIMEDOUT;
                continue;
            }
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (n < 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr) {
                lastErr = n < 0 ? errno : (soErr ? soErr : errno);
                continue;
            }
        }
        // Blocking from here on, each wait bounded by the limits.
        int flags = ::fcntl(s.fd, F_GETFL);
        ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval rcv = uploader::ToTimeval(FLimits.replyMs);
        timeval snd = uploader::ToTimeval(FLimits.sendMs);
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
        // The token and the size are small writes that must leave at once, not wait for the
        // acknowledgement of an earlier segment. The content is corked separately.
        int one = 1;
        ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FSocket = s.fd;
        s.fd = -1;
    }
    ::freeaddrinfo(res);
    if (FSocket < 0) {
        std::fprintf(stderr, "file upload: cannot connect to %s port %d: %s\n", host.c_str(), port,
                     std::strerror(lastErr));
        FProgress(usInvalidSocket, lastErr);
        return false;
    }
    return true;
}

void TNwSocketUploader::Transfer() {
    int err = 0;
    unsigned char reply = 0;
    auto socketError = [&] {
        std::fprintf(stderr, "file upload: socket error: %s\n", std::strerror(err));
        FProgress(usInvalidSocket, err);
    };

    // 1-2: the token, then the server's verdict on it. The key stays here.
    if (SendAll(FSocket, FToken.data(), FToken.size(), err) != Io::Ok)
        return socketError();
    Io io = ReadByte(FSocket, reply, err);
    if (io == Io::Error)
        return socketError();
    if (io == Io::Closed || reply != 1)
        return FProgress(usInvalidToken, 0);

    Fd file(::open(FSource.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        std::fprintf(stderr, "file upload: cannot read %s: %s\n", FSource.c_str(),
                     std::strerror(errno));
        return FProgress(usUploadFailed, 0);
    }
    const int64_t size = st.st_size;

    // 3-5: the size as signed 64-bit little-endian, then two verdicts.
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    if (SendAll(FSocket, reinterpret_cast<const char*>(sizeBytes), 8, err) != Io::Ok)
        return socketError();
    io = ReadByte(FSocket, reply, err);
    if (io == Io::Error)
        return socketError();
    if (io == Io::Closed || reply != 1)
        return FProgress(usServerError, 0);
    io = ReadByte(FSocket, reply, err);
    if (io == Io::Error)
        return socketError();
    if (io == Io::Closed || reply != 1)
        return FProgress(usServerCanNotCreateFile, 0);

    // 6: the content in blocks of at most 61440 bytes. sendfile keeps the bytes in the kernel;
    // where the file system does not support it, a plain read/send loop takes over.
    // Corked, the blocks leave as full segments instead of one short segment per block.
    int cork = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    int64_t sent = 0;
    int lastReported = 0;
    bool useSendfile = true;
    std::vector<char> buf;
    while (sent < size) {
        const int64_t block = std::min<int64_t>(uploader::TransferBlockSize, size - sent);
        int64_t done = 0;
        while (done < block) {
            ssize_t n;
            if (useSendfile) {
                off_t off = static_cast<off_t>(sent + done);
                n = ::sendfile(FSocket, file.fd, &off, static_cast<size_t>(block - done));
                if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent + done == 0) {
                    useSendfile = false;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    err = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
                    if (err == EIO) {
                        std::fprintf(stderr, "file upload: cannot read %s\n", FSource.c_str());
                        return FProgress(usUploadFailed, 0);
                    }
                    return socketError();
                }
            } else {
                buf.resize(static_cast<size_t>(uploader::TransferBlockSize));
                n = ::pread(file.fd, buf.data(), static_cast<size_t>(block - done),
                            static_cast<off_t>(sent + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    std::fprintf(stderr, "file upload: cannot read %s: %s\n", FSource.c_str(),
                                 std::strerror(errno));
                    return FProgress(usUploadFailed, 0);
                }
                if (n > 0 && SendAll(FSocket, buf.data(), static_cast<size_t>(n), err) != Io::Ok)
                    return socketError();
            }
            if (n == 0) {
                // The file became shorter than the size announced: the server would wait for
                // bytes that never come.
                std::fprintf(stderr, "file upload: %s shrank while it was sent\n", FSource.c_str());
                return FProgress(usUploadFailed, 0);
            }
            done += n;
        }
        sent += block;
        int pct = uploader::PercentHalfEven(sent, size);
        if (pct - lastReported > 3) {
            lastReported = pct;
            FProgress(usUploading, pct);
        }
    }
    cork = 0;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    ::close(file.fd);
    file.fd = -1;
    FProgress(usComplete, 100);
    ::close(FSocket);
    FSocket = -1;
}

bool performUpload(const std::string& source, const std::string& token, const std::string& key,
                   const TNwUploadFileProgressCallback& progress) {
    bool failed = false;
    TNwSocketUploader transfer(
        uploader::FileServiceHost(uploader::BaseURL()), uploader::FileServiceTargetPort(), source,
        token, key,
        [&](TNwUploadState state, int value) {
            if (state != usUploading && state != usComplete)
                failed = true;
            if (progress)
                progress(state, value);
        },
        uploader::SocketLimitsFromSettings());
    return failed;
}
