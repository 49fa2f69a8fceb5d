// The site's file-receiving service taking one large file from performUpload, against a plain
// socket-to-file copy on loopback (sendfile on one side, recv + write on the other, fsync at
// the end like the service). Prints the throughput ratio and the peak memory, which must not
// grow with the file size.
//
//   SiteFileService_bench [size in MiB, default 1024] [rounds, default 3]
#include "bench/BenchSupport.h"
#include "common/Paths.h"
#include "site/core/FileService.h"
#include "tests/support/Loopback.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;
const char* kAddress = "127.0.0.21";

// Grants every token once; a commit replaces the previous file, so the disk holds one copy.
class Sink : public site::UploadSink {
public:
    // The directory given here has to exist already, since nothing in the class creates it.
    explicit Sink(std::string dir) : dir_(std::move(dir)) {}
    std::optional<site::UploadGrant> Claim(const std::string& token) override {
        return site::UploadGrant{token, INT64_MAX, dir_, ""};
    }
    bool AcceptSize(const site::UploadGrant&, int64_t, std::string&) override { return true; }
    // The rename comes before the count goes up, so whoever WaitForCommit wakes finds stored.bin
    // in place. A rename works only within one file system, so tempPath must lie on the same one
    // as dir_.
    std::string Commit(const site::UploadGrant&, const std::string& tempPath,
                       int64_t size) override {
        fs::rename(tempPath, dir_ + "/stored.bin");
        std::lock_guard lock(m_);
        ++commits_;
        lastSize_ = size;
        cv_.notify_all();
        return "stored.bin";
    }
    void Abort(const site::UploadGrant&) override {}
    // Waits for the n-th commit (the client returns before the server has fsynced).
    int64_t WaitForCommit(int n) {
        // The predicate compares a running total, so a commit that landed before the wait began
        // still counts and no wake-up can be missed.
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::minutes(10), [&] { return commits_ >= n; }))
            throw std::runtime_error("no commit");
        // This is the size of the latest commit, which is the n-th one only as long as uploads run
        // one after another.
        return lastSize_;
    }

private:
    std::string dir_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_ together with lastSize_. It counts over the sink's whole life and is never
    // reset.
    int commits_ = 0;
    int64_t lastSize_ = 0;
};

// sin_port stays zero, so the system picks a free port at bind, and getsockname reads it back for
// the caller. The caller closes the returned socket.
int Listen(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0)
        throw std::runtime_error("cannot listen");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// The plain copy: one connection, every byte into a file, fsync, close.
void PlainCopy(int listenFd, const std::string& target, int64_t expected) {
    // Blocks until PlainSend connects. The listen backlog holds an early connection, so it doesn't
    // matter which side gets here first.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    // One fixed 1 MiB buffer, so the copy's memory doesn't depend on the file's size.
    std::vector<char> buf(1 << 20);
    int64_t got = 0;
    // The loop ends when the sender closes its socket (recv gives 0), and also on a receive error
    // (-1). Only the byte count checked after the loop tells the two apart. A short write counts
    // as a failure.
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0; got += n)
        if (::write(out, buf.data(), static_cast<size_t>(n)) != n)
            throw std::runtime_error("cannot write " + target);
    ::fsync(out);
    ::close(out);
    ::close(fd);
    if (got != expected)
        throw std::runtime_error("plain copy incomplete");
}

void PlainSend(int port, const std::string& path, int64_t size) {
    const int fd = th::test::ConnectLoopback(port, 60, "", kAddress);
    if (fd < 0)
        throw std::runtime_error("cannot connect");
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t off = 0;
    // sendfile may send less than asked and moves off forward by what it sent, so the loop goes on
    // from there. A result of 0, as with a file shorter than size, throws instead of looping
    // forever.
    while (off < size)
        if (::sendfile(fd, file, &off, static_cast<size_t>(size - off)) <= 0)
            throw std::runtime_error("sendfile failed");
    ::close(file);
    ::close(fd);
}

// True only for a byte of value 1; another value, a closed connection and a receive error all give
// false.
bool ReadOne(int fd) {
    unsigned char b = 0;
    return ::recv(fd, &b, 1, 0) == 1 && b == 1;
}

// The service's exchange with a sender that hands the whole file to sendfile: shows what the
// service costs apart from performUpload's own sending.
void ExchangeSend(int port, const std::string& path, int64_t size) {
    const int fd = th::test::ConnectLoopback(port, 60, "", kAddress);
    if (fd < 0)
        throw std::runtime_error("cannot connect");
    unsigned char sz[8];
    // The size goes out as 8 bytes, lowest first: 16 MiB (0x01000000) becomes 0 0 0 1 0 0 0 0.
    for (int i = 0; i < 8; ++i)
        sz[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    // The || chain fixes the order: token (11 bytes), one reply, size, then two replies before any
    // file data. The first step that fails skips the rest.
    if (::send(fd, "bench-token", 11, MSG_NOSIGNAL) != 11 || !ReadOne(fd) ||
        ::send(fd, sz, 8, MSG_NOSIGNAL) != 8 || !ReadOne(fd) || !ReadOne(fd))
        throw std::runtime_error("the service refused the exchange");
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t off = 0;
    while (off < size)
        if (::sendfile(fd, file, &off, static_cast<size_t>(size - off)) <= 0)
            throw std::runtime_error("sendfile failed");
    ::close(file);
    ::close(fd);
}

template <typename F> double Seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int64_t size = mib << 20;
    // File names are appended to this path without a separator, so it has to end in a slash.
    const std::string dir = th::MakeTempDir("bench-fileservice-");
    const std::string source = dir + "source.bin";
    fs::create_directories(dir + "site");
    fs::create_directories(dir + "plain");

    Sink sink(dir + "site");
    site::FileServiceOptions o;
    o.address = kAddress;
    o.port = 0;
    o.log = [](const std::string&) {};
    site::FileService service(sink, o);
    service.Start();
    uploader::SetBaseURL(std::string("http://") + kAddress + ":5858/");
    uploader::SetFileServiceTargetPort(service.Port());
    // Shared by ours and serviceOnly, because the sink counts the commits of both. Each upload
    // must raise it exactly once, or a later wait would return early or time out.
    int commits = 0;
    auto ours = [&](const std::string& path, int64_t bytes) {
        if (performUpload(path, "bench-token", "key", [](TNwUploadState, int) {}))
            throw std::runtime_error("performUpload failed");
        if (sink.WaitForCommit(++commits) != bytes)
            throw std::runtime_error("the service stored a different size");
    };
    auto serviceOnly = [&](const std::string& path, int64_t bytes) {
        ExchangeSend(service.Port(), path, bytes);
        if (sink.WaitForCommit(++commits) != bytes)
            throw std::runtime_error("the service stored a different size");
    };
    int plainPort = 0;
    int plainListen = Listen(plainPort);
    auto plain = [&](const std::string& path, int64_t bytes) {
        // The join falls inside the timed call, so the receiver's fsync is part of the plain
        // copy's time, just as waiting for the commit is part of the service's.
        std::thread receiver([&] { PlainCopy(plainListen, dir + "plain/copy.bin", bytes); });
        PlainSend(plainPort, path, bytes);
        receiver.join();
    };

    // Peak memory with a small file first; a large file must not raise it.
    th::bench::MakeFile(source, 16 << 20);
    // The peak can only rise, so the small upload must be measured before anything handles the
    // large file.
    ours(source, 16 << 20);
    const long peakSmall = th::bench::PeakKiB();
    th::bench::MakeFile(source, size);
    plain(source, size); // warms the page cache for both
    double bestOurs = 1e30, bestPlain = 1e30, bestService = 1e30;
    for (int r = 0; r < rounds; ++r) {
        bestService = std::min(bestService, Seconds([&] { serviceOnly(source, size); }));
        // The two compared copies swap places each round, so neither always gains from running
        // second: with 3 rounds, plain goes first in rounds 0 and 2, ours in round 1.
        if (r % 2) {
            bestOurs = std::min(bestOurs, Seconds([&] { ours(source, size); }));
            bestPlain = std::min(bestPlain, Seconds([&] { plain(source, size); }));
        } else {
            bestPlain = std::min(bestPlain, Seconds([&] { plain(source, size); }));
            bestOurs = std::min(bestOurs, Seconds([&] { ours(source, size); }));
        }
    }
    const long peakBig = th::bench::PeakKiB();
    ::close(plainListen);
    service.Stop();

    const double mb = static_cast<double>(size) / (1 << 20);
    std::printf("file: %lld MiB, rounds: %d (best of each, received and fsynced)\n",
                static_cast<long long>(mib), rounds);
    std::printf("plain socket-to-file copy   : %8.1f MiB/s\n", mb / bestPlain);
    std::printf("performUpload + FileService : %8.1f MiB/s\n", mb / bestOurs);
    std::printf("sendfile + FileService      : %8.1f MiB/s\n", mb / bestService);
    // Both moved the same bytes, so the inverse ratio of times is the ratio of throughputs: plain
    // 1.0 s against ours 1.25 s gives 0.8.
    std::printf("ratio service/plain         : %8.3f (target >= 0.9)\n", bestPlain / bestOurs);
    std::printf("ratio, plain sender         : %8.3f (the service alone)\n",
                bestPlain / bestService);
    std::printf(
        "peak memory (both ends)     : %ld KiB after a 16 MiB file, %ld KiB after %lld MiB\n",
        peakSmall, peakBig, static_cast<long long>(mib));
    fs::remove_all(dir);
    return 0;
}
