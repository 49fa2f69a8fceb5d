// Many files one after another with performUpload, side by side against two loopback receivers
// that differ only in how they write their one-byte replies: one byte a write with Nagle's
// algorithm on (a second small write waits for the sender's acknowledgement), or each reply in
// one write. A sender that lets its acknowledgements wait pays a delayed-ACK stall per file on
// the first. Prints milliseconds per file and the ratio; goal: the first within 1.2 times the
// second.
//
//   SocketExchange_bench [rounds, default 3]
#include "common/Paths.h"
#include "tests/support/FileReceiver.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
using testsupport::FileReceiver;

struct Receiver {
    const char* name;
    const char* address;
    std::unique_ptr<FileReceiver> peer;
    size_t transfers = 0;
};

std::string MakeFile(const std::string& path, size_t size) {
    std::string data(size, '\0');
    std::mt19937_64 rng(size);
    for (char& c : data)
        c = static_cast<char>(rng());
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

// Milliseconds of single performUpload calls, per receiver.
std::vector<double> gCalls[2];

// Sends the file count times to r; seconds for all of them, received in full.
double SendMany(Receiver& r, const std::string& path, int count, std::vector<double>* calls) {
    uploader::SetBaseURL(std::string("http://") + r.address + ":5858/");
    uploader::SetFileServiceTargetPort(r.peer->Port());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        auto c0 = std::chrono::steady_clock::now();
        bool completed = false;
        bool failed = performUpload(path, "bench", "key", [&](TNwUploadState s, int) {
            completed = completed || s == usComplete;
        });
        if (failed || !completed)
            throw std::runtime_error(std::string("performUpload failed against ") + r.name);
        if (calls)
            calls->push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0)
                    .count());
    }
    r.transfers += static_cast<size_t>(count);
    if (!r.peer->WaitForTransfers(r.transfers, 600000))
        throw std::runtime_error(std::string("transfers did not end at ") + r.name);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& t : r.peer->Transfers())
        if (!t.complete)
            throw std::runtime_error(std::string("a transfer arrived incomplete at ") + r.name);
    return s;
}
} // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
    const std::string dir = th::MakeTempDir("bench-exchange-");

    FileReceiver::Options bytewise;
    bytewise.store = false;
    bytewise.nagle = true;
    FileReceiver::Options joined;
    joined.store = false;
    joined.joinReplies = true;
    Receiver receivers[2] = {
        {"byte a write, Nagle on", "127.0.0.20", nullptr},
        {"each reply one write  ", "127.0.0.21", nullptr},
    };
    receivers[0].peer = std::make_unique<FileReceiver>(receivers[0].address, 0, "", bytewise);
    receivers[1].peer = std::make_unique<FileReceiver>(receivers[1].address, 0, "", joined);

    struct Load {
        const char* label;
        std::string path;
        int count;
        double best[2] = {1e30, 1e30};
    } loads[] = {
        {"1000 files of 4 KB", MakeFile(dir + "small.bin", 4096), 1000},
        {" 200 files of 1 MB", MakeFile(dir + "large.bin", 1 << 20), 200},
    };

    // Warm-up, then rounds that alternate which receiver goes first.
    SendMany(receivers[0], loads[0].path, 20, nullptr);
    SendMany(receivers[1], loads[0].path, 20, nullptr);
    for (int r = 0; r < rounds; ++r)
        for (Load& l : loads)
            for (int k = 0; k < 2; ++k) {
                const int i = (r % 2) ? 1 - k : k;
                l.best[i] =
                    std::min(l.best[i], SendMany(receivers[i], l.path, l.count, &gCalls[i]));
            }

    std::printf("rounds: %d (best of each)\n", rounds);
    std::printf("%-20s  %-24s  %-24s  %s\n", "", receivers[0].name, receivers[1].name, "ratio");
    bool met = true;
    for (const Load& l : loads) {
        const double ms0 = l.best[0] * 1000 / l.count;
        const double ms1 = l.best[1] * 1000 / l.count;
        const double ratio = l.best[0] / l.best[1];
        met = met && ratio <= 1.2;
        std::printf("%-20s  %8.3f ms/file %7.2f s  %8.3f ms/file %7.2f s  %6.3f\n", l.label, ms0,
                    l.best[0], ms1, l.best[1], ratio);
    }
    std::printf("per-file overhead of byte-wise replies: %.3f ms (small), %.3f ms (large)\n",
                (loads[0].best[0] - loads[0].best[1]) * 1000 / loads[0].count,
                (loads[1].best[0] - loads[1].best[1]) * 1000 / loads[1].count);
    // A stall shows as calls of 40 ms and more, however short the average.
    for (int i = 0; i < 2; ++i) {
        auto& v = gCalls[i];
        std::sort(v.begin(), v.end());
        const auto slow = std::count_if(v.begin(), v.end(), [](double ms) { return ms >= 30; });
        std::printf("%s: one call median %.3f ms, p99 %.3f ms, %lld of %zu calls >= 30 ms\n",
                    receivers[i].name, v[v.size() / 2], v[v.size() * 99 / 100],
                    static_cast<long long>(slow), v.size());
    }
    std::printf("goal (byte-wise within 1.2 times joined): %s\n", met ? "met" : "NOT met");
    for (Receiver& r : receivers)
        r.peer->Stop();
    std::filesystem::remove_all(dir);
    return 0;
}
