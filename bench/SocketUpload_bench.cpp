// Sends one large file to the loopback file receiver twice per round: with performUpload and
// with a minimal sender that hands the whole file to sendfile at once. Prints the throughput
// ratio and the peak memory, which must not grow with the file size.
//
//   SocketUpload_bench [size in MiB, default 1024] [rounds, default 4]
#include "bench/BenchSupport.h"
#include "common/Paths.h"
#include "tests/support/FileReceiver.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char* kAddress = "127.0.0.19";

bool ReadByte(int fd) {
    unsigned char b = 0;
    return ::recv(fd, &b, 1, 0) == 1 && b == 1;
}

// The same exchange without reports or blocks: the kernel moves the whole file in one go.
bool PlainSend(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return false;
    }
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(file, &st);
    int64_t size = st.st_size;
    unsigned char sz[8];
    for (int i = 0; i < 8; ++i)
        sz[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    bool ok = ::send(fd, "plain", 5, MSG_NOSIGNAL) == 5 && ReadByte(fd) &&
              ::send(fd, sz, 8, MSG_NOSIGNAL) == 8 && ReadByte(fd) && ReadByte(fd);
    off_t off = 0;
    while (ok && off < size) {
        ssize_t n = ::sendfile(fd, file, &off, static_cast<size_t>(size - off));
        if (n <= 0)
            ok = false;
    }
    ::close(file);
    ::close(fd);
    return ok;
}

template <typename F> double Seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    const int64_t size = mib << 20;
    const std::string dir = th::MakeTempDir("bench-upload-");
    const std::string small = dir + "small.bin";
    const std::string big = dir + "big.bin";

    testsupport::FileReceiver::Options options;
    options.store = false; // count the bytes only: the receiver costs both sides the same
    testsupport::FileReceiver receiver(kAddress, 0, "", options);
    uploader::SetBaseURL(std::string("http://") + kAddress + ":5858/");
    uploader::SetFileServiceTargetPort(receiver.Port());
    size_t transfers = 0;

    auto ours = [&](const std::string& path) {
        int last = -1;
        bool failed = performUpload(path, "bench", "key", [&](TNwUploadState, int v) { last = v; });
        if (failed || last != 100 || !receiver.WaitForTransfers(++transfers, 600000))
            throw std::runtime_error("performUpload failed");
    };
    auto plain = [&](const std::string& path) {
        if (!PlainSend(receiver.Port(), path) || !receiver.WaitForTransfers(++transfers, 600000))
            throw std::runtime_error("plain copy failed");
    };

    // Peak memory with a small file first; a large file must not raise it.
    th::bench::MakeFile(small, 16 << 20);
    ours(small);
    const long peakSmall = th::bench::PeakKiB();
    th::bench::MakeFile(big, size);
    plain(big); // warms the page cache for both
    double bestOurs = 1e30, bestPlain = 1e30;
    // Alternating which goes first keeps cache and scheduler effects off one side.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            bestOurs = std::min(bestOurs, Seconds([&] { ours(big); }));
            bestPlain = std::min(bestPlain, Seconds([&] { plain(big); }));
        } else {
            bestPlain = std::min(bestPlain, Seconds([&] { plain(big); }));
            bestOurs = std::min(bestOurs, Seconds([&] { ours(big); }));
        }
    }
    const long peakBig = th::bench::PeakKiB();
    for (const auto& t : receiver.Transfers())
        if (!t.complete)
            throw std::runtime_error("a transfer arrived incomplete");

    const double mb = static_cast<double>(size) / (1 << 20);
    std::printf("file: %lld MiB, rounds: %d (best of each)\n", static_cast<long long>(mib), rounds);
    std::printf("plain sendfile copy : %8.1f MiB/s\n", mb / bestPlain);
    std::printf("performUpload       : %8.1f MiB/s\n", mb / bestOurs);
    std::printf("ratio ours/plain    : %8.3f (target >= 0.9)\n", bestPlain / bestOurs);
    std::printf("peak memory         : %ld KiB after a 16 MiB file, %ld KiB after %lld MiB\n",
                peakSmall, peakBig, static_cast<long long>(mib));
    std::filesystem::remove_all(dir);
    return 0;
}
