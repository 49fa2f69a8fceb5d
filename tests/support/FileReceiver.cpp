/*
 * Runs one accept thread plus one thread per connection, each playing the server's part: token,
 * verdict, size, two replies, then content. Serve works on its own copy of the options and hands
 * its result to Finish, which appends it to the list that Transfers and WaitForTransfers read
 * under m_. Stop writes one byte into a pipe that the blocking waits also poll. Nobody reads that
 * byte, so it wakes present and future waits alike, and Stop can then join the threads.
 */
#include "tests/support/FileReceiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace testsupport {
namespace {
// Carries on after partial writes and interrupted calls; false means an error or a write that made
// no progress.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// MSG_NOSIGNAL turns a vanished client into a false result; a plain send could raise SIGPIPE and
// end the test process.
bool SendByte(int fd, unsigned char b) {
    return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
}

// With "abcd" expected, "ab" gives true and Serve reads on, while the full "abcd" gives false and
// ends the token.
bool IsStrictPrefixOfAny(const std::string& s, const std::set<std::string>& tokens) {
    for (const auto& t : tokens)
        if (t.size() > s.size() && t.compare(0, s.size(), s) == 0)
            return true;
    return false;
}
} // namespace

FileReceiver::FileReceiver(const std::string& address, int port, const std::string& storeDir,
                           Options options)
    : address_(address), storeDir_(storeDir), options_(std::move(options)) {
    if (!storeDir_.empty() && storeDir_.back() != '/')
        storeDir_ += '/';
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 16) != 0) {
        // The close calls may overwrite errno, so it is saved first. They are needed because a
        // throwing constructor never runs the destructor.
        int e = errno;
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw std::system_error(e, std::generic_category(),
                                "file receiver on " + address + ":" + std::to_string(port));
    }
    // Reads the bound address back, since with port 0 the system has only now chosen the real
    // port.
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the sockets and options the loop uses are ready and no later step can
    // throw past a running thread.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FileReceiver::~FileReceiver() {
    Stop();
}

void FileReceiver::Stop() {
    {
        std::lock_guard lock(m_);
        // Makes a second call harmless, such as the destructor's after an explicit Stop, which
        // would otherwise join and close twice.
        if (stopped_)
            return;
        stopped_ = true;
    }
    // The write end stays readable for every poll from now on.
    char c = 1;
    WriteAll(wake_[1], &c, 1);
    // The acceptor goes first because it adds to threads_; after this join the vector no longer
    // changes and needs no lock. Holding m_ here would deadlock with connections that still have
    // to call Finish.
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Connections that have already taken their copy in Serve keep the old options.
void FileReceiver::SetOptions(Options options) {
    std::lock_guard lock(m_);
    options_ = std::move(options);
}

std::vector<FileReceiver::Transfer> FileReceiver::Transfers() const {
    std::lock_guard lock(m_);
    return done_;
}

// Counts from construction, not from this call, and includes refused and broken connections.
bool FileReceiver::WaitForTransfers(size_t n, int timeoutMs) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return done_.size() >= n; });
}

void FileReceiver::Finish(Transfer t) {
    std::lock_guard lock(m_);
    done_.push_back(std::move(t));
    cv_.notify_all();
}

void FileReceiver::AcceptLoop() {
    int seq = 0;
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before accepting, so a connection still queued when Stop is called is not taken
        // on.
        if (p[1].revents)
            return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Covers both the option read and the growth of threads_. The new thread needs the same
        // mutex first, so it waits until it has been stored.
        std::lock_guard lock(m_);
        if (!options_.nagle) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // The number is taken on the accept thread, so file names follow the order of acceptance,
        // not of thread scheduling.
        threads_.emplace_back([this, fd, n = seq++] { Serve(fd, n); });
    }
}

long FileReceiver::ReadSome(int fd, char* buf, size_t n) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Stop wins over data that is already waiting, so a busy client cannot keep a connection
        // alive.
        if (p[1].revents)
            return -1;
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// Polls only the pipe, so even a client that hangs up does not end the wait.
void FileReceiver::HoldUntilStop() {
    pollfd p{wake_[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Each way out closes fd and calls Finish once, so a connection that sent nothing still counts for
// WaitForTransfers.
void FileReceiver::Serve(int fd, int seq) {
    Options opt;
    {
        std::lock_guard lock(m_);
        opt = options_;
    }
    Transfer t;
    std::vector<char> buf(256 * 1024);
    // Whatever the client still sends after a refusal ends up in `extra`.
    auto drainAndFinish = [&] {
        long r;
        while ((r = ReadSome(fd, buf.data(), buf.size())) > 0)
            t.extra.append(buf.data(), static_cast<size_t>(r));
        ::close(fd);
        Finish(std::move(t));
    };

    // Token: what one read delivers, longer while it is the start of an expected token.
    long r = ReadSome(fd, buf.data(), 4096);
    if (r <= 0) {
        ::close(fd);
        return Finish(std::move(t));
    }
    t.token.assign(buf.data(), static_cast<size_t>(r));
    while (!opt.acceptedTokens.empty() && IsStrictPrefixOfAny(t.token, opt.acceptedTokens)) {
        r = ReadSome(fd, buf.data(), 4096);
        if (r <= 0)
            break;
        t.token.append(buf.data(), static_cast<size_t>(r));
    }
    if (opt.closeAfterToken) {
        ::close(fd);
        return Finish(std::move(t));
    }
    if (opt.silentAfterToken) {
        HoldUntilStop();
        ::close(fd);
        return Finish(std::move(t));
    }
    unsigned char verdict = opt.tokenReply;
    // The token list can only turn an acceptance into 0; a scripted reply other than 1 goes out
    // unchanged.
    if (verdict == 1 && !opt.acceptedTokens.empty() && !opt.acceptedTokens.count(t.token))
        verdict = 0;
    if (!SendByte(fd, verdict) || verdict != 1)
        return drainAndFinish();

    // Size: 8 bytes, signed little-endian.
    unsigned char sz[8];
    size_t got = 0;
    // TCP may deliver the eight bytes in pieces, so reading goes on until all have arrived.
    while (got < 8) {
        r = ReadSome(fd, reinterpret_cast<char*>(sz) + got, 8 - got);
        if (r <= 0) {
            ::close(fd);
            return Finish(std::move(t));
        }
        got += static_cast<size_t>(r);
    }
    // Goes from the highest byte down. For 10 27 followed by six zero bytes (hex), the value
    // becomes 0x27, then 0x2710, which is 10000.
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = (size << 8) | sz[i];
    t.declaredSize = static_cast<int64_t>(size);
    if (opt.joinReplies) {
        // Here onSize runs even when the size is about to be refused; with separate replies it
        // runs only after an accepted size.
        if (opt.onSize)
            opt.onSize(t);
        const char both[2] = {static_cast<char>(opt.sizeReply), static_cast<char>(opt.createReply)};
        // A refused size gets its one byte only.
        const size_t n = opt.sizeReply == 1 ? 2 : 1;
        if (::send(fd, both, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n) || opt.sizeReply != 1 ||
            opt.createReply != 1)
            return drainAndFinish();
    } else {
        if (!SendByte(fd, opt.sizeReply) || opt.sizeReply != 1)
            return drainAndFinish();
        if (opt.onSize)
            opt.onSize(t);
        if (!SendByte(fd, opt.createReply) || opt.createReply != 1)
            return drainAndFinish();
    }

    // Stays -1 when content is only counted.
    int out = -1;
    if (opt.store && !storeDir_.empty()) {
        t.path = storeDir_ + "received-" + std::to_string(seq);
        out = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // A declared size of 0 skips the loop and is complete; a negative one skips it too but never
    // equals received, so it stays incomplete.
    while (t.received < t.declaredSize) {
        // Never asks for more than the rest of the declared size, so surplus bytes are left for
        // extra. For 300000 bytes the 262144-byte buffer limits the first read, and after a full
        // one at most 37856 remain.
        int64_t want =
            std::min<int64_t>(static_cast<int64_t>(buf.size()), t.declaredSize - t.received);
        if (opt.stopReadingAfter >= 0) {
            if (t.received >= opt.stopReadingAfter) {
                // The connection stays open but unread, so a large upload stalls once the socket
                // buffers are full. The transfer is listed only after Stop.
                HoldUntilStop();
                break;
            }
            want = std::min(want, opt.stopReadingAfter - t.received);
        }
        r = ReadSome(fd, buf.data(), static_cast<size_t>(want));
        if (r <= 0)
            break;
        if (out >= 0)
            WriteAll(out, buf.data(), static_cast<size_t>(r));
        t.received += r;
    }
    // Closed before Finish, so a test woken by WaitForTransfers finds the whole file.
    if (out >= 0)
        ::close(out);
    t.complete = t.received == t.declaredSize;
    // Draining lasts until the client closes or Stop is called, so even a complete transfer is not
    // listed before then.
    if (t.complete)
        return drainAndFinish();
    ::close(fd);
    Finish(std::move(t));
}

} // namespace testsupport
