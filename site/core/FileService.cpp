/*
 * Takes uploads over TCP: a client sends a token, gets a one-byte verdict, sends an 8-byte size,
 * gets two more verdict bytes and then streams the file. One event thread accepts connections,
 * collects tokens with epoll and asks the sink to claim them; a claimed connection goes to a
 * detached transfer thread or into a bounded queue. There an Exchange writes a temporary file and
 * hands it to the sink to commit, undoing its work if it stops early. The mutex guards the queue,
 * the count of busy slots and the connections per address. A stop is signalled through an eventfd
 * that is never read, so it stays visible to the event loop and to every transfer at once.
 */
#include "site/core/FileService.h"

#include "site/core/SiteError.h"
#include "site/core/Tokens.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace site {
namespace {

// Ready means only that poll reported something on the socket, which may be a hangup or an error;
// the send, recv or splice that follows finds out which.
enum class Wait { Ready, Timeout, Stopped, Error };

// Waits for `events` on fd, giving up at the time limit or once the service stops.
Wait WaitFor(int fd, short events, int stopFd, int timeoutMs) {
    // Each pass, also one after a signal, starts the full time limit again. It therefore bounds
    // one silence of the client, not the length of a whole transfer.
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, 2, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::Error;
        if (n == 0)
            return Wait::Timeout;
        // Checked before the socket, so a client that keeps sending cannot hide a stop.
        if (p[1].revents)
            return Wait::Stopped;
        return Wait::Ready;
    }
}

// The default case reads errno, so this has to be called straight after the failed WaitFor, before
// another system call can change it.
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

// One connection's exchange. Whatever happens, nothing is left behind but a committed file.
class Exchange {
public:
    Exchange(UploadSink& sink, const FileServiceOptions& options, int fd, int stopFd,
             UploadGrant grant)
        : sink_(sink), opt_(options), fd_(fd), stopFd_(stopFd), grant_(std::move(grant)) {}

    // Undoes whatever the exchange still holds, on an early return and on an exception alike. The
    // members tell how far it got: a non-empty tempPath_ means a file to remove, and reserved_
    // means a reservation that was not turned into a commit.
    ~Exchange() {
        if (file_ >= 0)
            ::close(file_);
        if (!tempPath_.empty())
            ::unlink(tempPath_.c_str());
        if (reserved_) {
            // Must not let an exception out: one leaving a destructor ends the process.
            try {
                sink_.Abort(grant_);
            } catch (const std::exception& e) {
                problem_ += std::string("; releasing the reservation failed: ") + e.what();
            }
        }
        if (pipe_[0] >= 0) {
            ::close(pipe_[0]);
            ::close(pipe_[1]);
        }
    }

    // Runs the exchange from the token's verdict on; the text says how it ended.
    std::string Run() {
        // Tells the client that its token was accepted; it may send the size now.
        if (!Reply("\1", 1))
            return problem_;

        unsigned char raw[8];
        if (!ReadExact(raw, sizeof raw))
            return "no size: " + problem_;
        // The size arrives with its lowest byte first, so the loop starts at raw[7]. Bytes 10 27
        // 00 00 00 00 00 00 (hex) give 0x2710, which is 10000.
        uint64_t u = 0;
        for (int i = 7; i >= 0; --i)
            u = (u << 8) | raw[i];
        const auto size = static_cast<int64_t>(u);
        std::string why;
        // A size with the top bit set turns negative in the cast and is refused here. The sink is
        // asked last, so it sees only sizes from 0 to maxBytes, and reserved_ is set only when it
        // agreed.
        if (size < 0)
            why = "negative size";
        else if (size > grant_.maxBytes)
            why = "size " + std::to_string(size) + " over the allowed " +
                  std::to_string(grant_.maxBytes);
        else if (!sink_.AcceptSize(grant_, size, why))
            why = why.empty() ? "size refused" : why;
        else
            reserved_ = true;
        if (!reserved_) {
            // The length is passed because the byte itself is zero. A refused size gets this one
            // byte and no second verdict, since no file was tried.
            Reply("\0", 1);
            return "refused the size: " + why;
        }

        // Both verdicts in one segment: the client reads them back to back.
        if (!CreateTemp(size)) {
            // The first byte accepts the size, the second says that the file could not be
            // prepared. The destructor then gives the reservation back.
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
        // Cleared so that the destructor does not close the same number again; by then another
        // thread may have been given it for its own file or socket.
        file_ = -1;
        std::string stored;
        // If Commit throws, tempPath_ and reserved_ are still set, so the destructor removes the
        // file and calls Abort.
        try {
            stored = sink_.Commit(grant_, tempPath_, size);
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
    // Returns false so that a step can record its reason and fail in a single return statement.
    bool Fail(const std::string& text) {
        problem_ = text;
        return false;
    }

    bool Reply(const char* bytes, size_t n) {
        // One send: the bytes leave in one segment (TCP_NODELAY is on).
        while (n > 0) {
            Wait w = WaitFor(fd_, POLLOUT, stopFd_, opt_.writeTimeoutMs);
            if (w != Wait::Ready)
                return Fail("cannot reply: " + Describe(w));
            // MSG_NOSIGNAL makes a vanished client an EPIPE error here; the SIGPIPE it would raise
            // otherwise ends the process by default.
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

    // Collects exactly n bytes however the network splits them, and never reads past them: what
    // follows the size belongs to the file and must stay in the socket for Receive.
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
        std::string dir = grant_.directory;
        // Only an absolute path is taken, as a relative one would depend on the process's working
        // directory.
        if (dir.empty() || dir.front() != '/')
            return Fail("the upload has no folder");
        if (dir.back() != '/')
            dir += '/';
        // The name is ours alone; nothing the client sent goes into it.
        std::string path = dir + ".upload-" + RandomToken(24) + ".part";
        // O_EXCL makes the open fail if the name exists, so an existing file is never opened and
        // later removed as if it were this upload's own.
        file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (file_ < 0)
            return Fail("cannot create a file in " + dir + ": " + std::strerror(errno));
        // Set only after the open succeeded. From here on a failure, such as a full disk below,
        // needs no cleanup of its own because the destructor unlinks this path.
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
        // The pipe is what splice needs between the socket and the file. Without one the transfer
        // still works, through the buffer.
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
            // Never asks for more than is still missing, so bytes sent beyond the announced size
            // are not written. With 1,500,000 bytes to come, the first round asks for 1,048,576;
            // if they all arrive, the next asks for 451,424.
            const auto want = static_cast<size_t>(std::min<int64_t>(size - received_, 1 << 20));
            ssize_t n;
            if (useSplice) {
                n = ::splice(fd_, nullptr, pipe_[1], nullptr, want,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                // The switch to plain copying is made only before the first byte; a later EINVAL
                // is treated as a real failure.
                if (n < 0 && errno == EINVAL && received_ == 0) {
                    useSplice = false;
                    continue;
                }
            } else {
                buf.resize(256 * 1024);
                n = ::recv(fd_, buf.data(), std::min(want, buf.size()), MSG_DONTWAIT);
            }
            // A signal says nothing about the socket being empty, so the read is tried again at
            // once. After EAGAIN, wait stays true and the next round polls first.
            if (n < 0 && errno == EINTR)
                wait = false;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;

            if (n == 0)
                return Fail("transfer broken off: the client closed the connection");
            if (n < 0)
                return Fail(std::string("transfer broken off: ") + std::strerror(errno));
            if (useSplice) {
                // The pipe is emptied before the socket is read again. Bytes left in it would be
                // missing from the file although received_ counts them, and a full pipe would make
                // the next splice report EAGAIN even with data waiting.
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
                // write may take only part of the buffer, so it goes on from the offset reached
                // until all n bytes are in the file.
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
            // Looks at the stop signal about every 64 MiB with a poll that does not wait. A steady
            // stream may never reach WaitFor, and Stop() waits for this transfer to end.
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
    UploadGrant grant_;
    bool reserved_ = false; // AcceptSize said yes and nothing was committed yet
    std::string tempPath_;
    int file_ = -1;
    int pipe_[2] = {-1, -1};
    int64_t received_ = 0;
    std::string problem_;
};

} // namespace

// A connection whose token has not arrived in full yet.
struct FileService::Waiting {
    // In network byte order, as accept4 delivers it; also the key under which perAddress_ counts
    // the connection.
    uint32_t address = 0;
    std::string peer;
    std::string token;             // what arrived so far
    Clock::time_point deadline;    // the whole token by then
    Clock::time_point pauseEnds{}; // after a partial token: the rest by then, else refused
};

namespace {

int MsUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
    if (when <= now)
        return 0;
    // Rounded up: 0.3 ms left becomes 1, not 0, which would make the event loop spin until the
    // deadline. The cap of one minute keeps the value within an int; the loop simply wakes and
    // computes again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

// One byte on a fresh non-blocking socket: its send buffer is empty, so it leaves or the
// connection is gone; either way the connection is closed next.
void SendVerdict(int fd, char byte) {
    (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Expects network byte order, which is what in_addr holds, so the value goes in without
// conversion.
std::string AddressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{address};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

FileService::FileService(UploadSink& sink, FileServiceOptions options)
    : sink_(sink), options_(std::move(options)) {}

FileService::~FileService() {
    Stop();
}

// Called from the event thread and from transfer threads without a lock, so a log function given
// in the options must cope with calls at the same time.
void FileService::Log(const std::string& text) const {
    if (options_.log)
        options_.log(text);
    else
        std::fprintf(stderr, "winsvs: file service: %s\n", text.c_str());
}

// Opens the listener and starts the event thread. Throws SiteError if the address is not IPv4 or
// if any part of the setup fails, and then leaves nothing open.
void FileService::Start() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(options_.port));
    const std::string where = options_.address + ":" + std::to_string(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr) != 1)
        throw SiteError("file service: \"" + options_.address + "\" is not an IPv4 address");
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    epoll_event le{EPOLLIN, {.fd = listen_}};
    epoll_event se{EPOLLIN, {.fd = stopFd_}};
    if (stopFd_ < 0 || epoll_ < 0 || listen_ < 0 ||
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 512) != 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &le) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd_, &se) != 0) {
        // Saved before the descriptors are closed, since close may change errno.
        std::string why = std::strerror(errno);
        for (int fd : {listen_, stopFd_, epoll_})
            if (fd >= 0)
                ::close(fd);
        // A listener of -1 makes a later Stop(), also the destructor's, return without joining a
        // thread that was never started.
        listen_ = stopFd_ = epoll_ = -1;
        throw SiteError("file service: cannot listen on " + where + ": " + why);
    }
    // Asks which port was really bound: with port 0 in the options the system picks a free one.
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the loop uses the three descriptors from its first round on.
    events_ = std::thread([this] { EventLoop(); });
}

// The order matters: mark as stopped, wake the threads, join the event loop, wait for the
// transfers, and only then close the descriptors they poll. A repeated call, or one without a
// successful Start(), does nothing.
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
    events_.join();
    std::unique_lock lock(m_);
    // Transfer threads are detached and cannot be joined, so active_ reaching zero is the sign
    // that they are done with this object.
    cv_.wait(lock, [this] { return active_ == 0; });
    ::close(listen_);
    ::close(stopFd_);
    ::close(epoll_);
}

// The caller must hold m_. An address is erased when its last connection ends, so the map holds
// just the addresses that are connected now.
void FileService::Release(uint32_t address) {
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second <= 0)
        perAddress_.erase(it);
}

void FileService::EventLoop() {
    // Local to the event thread, so it needs no lock; only the queue and the counters are shared
    // with the transfers.
    std::map<int, Waiting> waiting;
    bool listening = true;
    Clock::time_point resumeListening{};
    epoll_event events[64];
    for (;;) {
        auto now = Clock::now();
        // -1 lets epoll_wait sleep without limit. Each pending deadline can only shorten that: one
        // 800 ms away and one 100 ms away give 100.
        int timeoutMs = -1;
        auto earliest = [&](Clock::time_point when) {
            int ms = MsUntil(when, now);
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        };
        // pauseEnds counts only once part of a token has arrived. Before that it still holds its
        // zero value, which lies in the past and would wake the loop without end.
        for (const auto& [fd, w] : waiting)
            earliest(w.token.empty() ? w.deadline : std::min(w.deadline, w.pauseEnds));
        {
            std::lock_guard lock(m_);
            // Looking at the front is enough: jobs join at the back and each gets the same waiting
            // time, so the front one expires first.
            if (!queue_.empty())
                earliest(queue_.front().deadline);
        }
        if (!listening)
            earliest(resumeListening);

        int n = ::epoll_wait(epoll_, events, static_cast<int>(std::size(events)), timeoutMs);
        if (n < 0 && errno != EINTR) {
            Log(std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stopFd_)
                stop = true;
            else if (fd == listen_ && !Accept(waiting)) {
                // Out of descriptors: try again shortly instead of spinning on the listener.
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
                listening = false;
                resumeListening = Clock::now() + std::chrono::milliseconds(100);
            } else if (waiting.count(fd))
                OnReadable(waiting, fd);
        }
        if (stop)
            break;

        // Read again because accepting connections and checking tokens above may have taken a
        // while.
        now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            const int fd = it->first;
            const Waiting& w = it->second;
            ++it; // EndWaiting erases fd
            // A client that sent nothing is closed without a verdict; one that sent part of a
            // token, or a wrong one, gets the zero byte once its pause or the whole time limit is
            // over.
            if (w.token.empty() && now >= w.deadline)
                EndWaiting(waiting, fd, false,
                           "no token: the client sent nothing within the time limit");
            else if (!w.token.empty() && (now >= w.pauseEnds || now >= w.deadline))
                EndWaiting(waiting, fd, true, "refused an unknown or used token");
        }
        // Expired jobs are only collected under the lock. Sending, closing and logging follow
        // outside it, so that transfer threads are not held up.
        std::vector<Admitted> expired;
        {
            std::lock_guard lock(m_);
            while (!queue_.empty() && queue_.front().deadline <= now) {
                expired.push_back(std::move(queue_.front()));
                queue_.pop_front();
                Release(expired.back().address);
            }
        }
        for (auto& job : expired) {
            SendVerdict(job.fd, '\0');
            ::close(job.fd);
            Log(job.peer + ": refused an accepted token: no transfer slot became free in time");
        }
        if (!listening && now >= resumeListening) {
            epoll_event le{EPOLLIN, {.fd = listen_}};
            // If the listener cannot be added back, listening stays false and the time set below
            // makes the loop try again 100 ms later.
            listening = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &le) == 0;
            resumeListening = now + std::chrono::milliseconds(100);
        }
    }

    // Stopping: nothing waits any more.
    for (const auto& [fd, w] : waiting) {
        ::close(fd);
        std::lock_guard lock(m_);
        Release(w.address);
    }
    // Queued jobs are closed here and not by the transfer threads, which leave the queue alone
    // once stopped_ is set. The lock is needed because those threads may still be finishing.
    std::lock_guard lock(m_);
    for (auto& job : queue_) {
        ::close(job.fd);
        Release(job.address);
    }
    queue_.clear();
}

bool FileService::Accept(std::map<int, Waiting>& waiting) {
    // At most 64 connections in one go, so that the sockets already waiting get their turn. The
    // listener is level-triggered, so epoll reports it again if more are pending.
    for (int round = 0; round < 64; ++round) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&sa), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                Log(std::string("cannot accept a connection: ") + std::strerror(errno));
                // False is reserved for a shortage of descriptors or memory. The pending
                // connection stays in the backlog and would keep the listener readable, so the
                // caller takes the listener out of epoll for a moment.
                return false;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            continue; // the client gave up already (ECONNABORTED and the like)
        }
        const uint32_t address = sa.sin_addr.s_addr;
        std::string refusal;
        {
            std::lock_guard lock(m_);
            // Counts a connection from here until it is closed, whether it waits for its token,
            // sits in the queue or transfers. With a limit of 4, three transfers and one waiting
            // connection refuse the fifth.
            int& mine = perAddress_[address];
            if (mine >= options_.maxPerAddress)
                refusal = "too many connections from " + AddressText(address);
            else if (waiting.size() >= static_cast<size_t>(options_.maxWaiting))
                refusal = "too many connections waiting for their token";
            else
                ++mine;
            // The lookup above creates an entry of 0 for a new address. If the connection was
            // refused, that entry has to go again or the map would grow with each refused address.
            if (mine == 0)
                perAddress_.erase(address);
        }
        epoll_event e{EPOLLIN, {.fd = fd}};
        if (refusal.empty() && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            refusal = std::string("epoll_ctl: ") + std::strerror(errno);
            std::lock_guard lock(m_);
            // The connection was already counted above, so the count is given back.
            Release(address);
        }
        if (!refusal.empty()) {
            ::close(fd);
            // A flood must not flood the log as well.
            ++refusalsUnlogged_;
            const auto now = Clock::now();
            // At most one line a second, carrying the number refused since the last one. After a
            // logged refusal, 40 more within the second stay silent and the next one after it
            // reports 41.
            if (now - lastRefusalLog_ >= std::chrono::seconds(1)) {
                Log(refusal + "; closed " + std::to_string(refusalsUnlogged_) +
                    " connection(s) at once");
                refusalsUnlogged_ = 0;
                lastRefusalLog_ = now;
            }
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Waiting& w = waiting[fd];
        w.address = address;
        w.peer = AddressText(address);
        w.deadline = Clock::now() + std::chrono::milliseconds(options_.tokenTimeoutMs);
    }
    return true;
}

// Ends a connection whose token was not accepted and gives back its place in the per-address
// count. It erases the entry, so references to it held by the caller are dead afterwards.
void FileService::EndWaiting(std::map<int, Waiting>& waiting, int fd, bool refuse,
                             const std::string& outcome) {
    auto it = waiting.find(fd);
    if (refuse)
        SendVerdict(fd, '\0');
    ::close(fd); // also leaves the epoll set
    Log(it->second.peer + ": " + outcome);
    {
        std::lock_guard lock(m_);
        Release(it->second.address);
    }
    waiting.erase(it);
}

// The client sends the token alone and then waits for the verdict, so what arrives first is
// normally the whole token. A token split over segments gets a short pause to complete.
void FileService::OnReadable(std::map<int, Waiting>& waiting, int fd) {
    Waiting& w = waiting.at(fd);
    char buf[256];
    // Leaves room for one byte over the limit, which is how a token that is too long shows. With a
    // limit of 64 and 10 bytes held, up to 55 are read, and a total of 65 is refused.
    const size_t room = std::min(sizeof buf, options_.maxTokenBytes + 1 - w.token.size());
    ssize_t r = ::recv(fd, buf, room, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (r <= 0) {
        EndWaiting(waiting, fd, false,
                   w.token.empty() ? "the client closed before the token" : "closed");
        return;
    }
    w.token.append(buf, static_cast<size_t>(r));
    if (w.token.size() > options_.maxTokenBytes) {
        EndWaiting(waiting, fd, true, "refused an unknown or used token");
        return;
    }
    std::optional<UploadGrant> grant;
    try {
        // Asked again after each piece with everything received so far, so no end marker is
        // needed. An incomplete token is just an unknown one. The call runs on the event thread,
        // so other connections wait while it does.
        grant = sink_.Claim(w.token);
    } catch (const std::exception& e) {
        EndWaiting(waiting, fd, true, std::string("cannot check the token: ") + e.what());
        return;
    }
    if (!grant) {
        // Each further piece restarts the pause, but the deadline set on accepting still bounds
        // the whole token.
        w.pauseEnds = Clock::now() + std::chrono::milliseconds(options_.tokenPauseMs);
        return;
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // Built before the erase, which destroys w. Release is not called here, because the connection
    // stays open and goes on counting for its address.
    Admitted job{fd, w.address, w.peer, std::move(*grant), {}};
    waiting.erase(fd);
    Admit(std::move(job));
}

// An accepted token takes a free slot, else waits in the queue while there is room.
void FileService::Admit(Admitted job) {
    std::unique_lock lock(m_);
    if (active_ < options_.maxTransfers) {
        // The slot is taken under the lock before the thread exists, so the limit on transfers
        // holds and Stop() already waits for this one.
        ++active_;
        lock.unlock();
        try {
            std::thread([this, job = std::move(job)]() mutable {
                Transfers(std::move(job));
            }).detach();
            return;
        } catch (const std::system_error& e) {
            Log(std::string("cannot start a transfer thread: ") + e.what());
        }
        lock.lock();
        --active_;
    } else if (queue_.size() < static_cast<size_t>(options_.maxQueued)) {
        job.deadline = Clock::now() + std::chrono::milliseconds(options_.queueWaitMs);
        queue_.push_back(std::move(job));
        return;
    }
    Release(job.address);
    lock.unlock();
    SendVerdict(job.fd, '\0');
    ::close(job.fd);
    Log(job.peer + ": refused an accepted token: every transfer slot and the queue are full");
}

// One slot: serves its connection, then whatever waits in the queue.
void FileService::Transfers(Admitted job) {
    for (;;) {
        Serve(job);
        // Locked only after Serve, and released at the end of each round, so the next transfer
        // again runs without the lock.
        std::lock_guard lock(m_);
        Release(job.address);
        if (stopped_ || queue_.empty()) {
            --active_;
            cv_.notify_all(); // under the lock: Stop() may destroy this object once it sees zero
            return;
        }
        // The slot passes straight to the next job and active_ stays as it is, so Admit cannot
        // give the same slot away in between.
        job = std::move(queue_.front());
        queue_.pop_front();
    }
}

void FileService::Serve(Admitted& job) {
    std::string outcome;
    // An exception that left a detached thread would end the process, so a failure of the sink
    // becomes this connection's log line instead. The Exchange is destroyed inside the block, so
    // its file and reservation are dealt with before the socket is closed and the slot is freed.
    try {
        Exchange exchange(sink_, options_, job.fd, stopFd_, job.grant);
        outcome = exchange.Run();
    } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
    }
    ::close(job.fd);
    Log(job.peer + ": " + outcome);
}

} // namespace site
