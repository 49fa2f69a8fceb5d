// Static files through the site's web server (forwarded to Apache) against Apache directly,
// side by side, 16 keep-alive clients, for a small page and a 1 MiB media file; goal: the
// forwarded rate at least 0.8 of Apache's. Then the hostile cases (200 trickled heads, 24
// template-sized bodies without a session, heads of 2 million lines) and the server's memory
// after them (goal: under 100 MB).
//
//   SiteForward_bench [seconds per side, default 10] [/small.txt or /media.mp4: only its
//   forwarded run, for a profiler]
#include "bench/BenchSupport.h"
#include "site/core/WebServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/SiteFront.h"

#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace th::test;

namespace {

// The number of threads RateOf starts and the number of arrivals its barrier waits for, so the two
// must stay the same.
constexpr int kClients = 16;
using Clock = std::chrono::steady_clock;

double RateOf(int port, const std::string& path, size_t bytes, int seconds, int64_t& failures) {
    std::vector<int64_t> done(kClients, 0), failed(kClients, 0);
    Clock::time_point end;
    std::barrier sync(kClients,
                      [&]() noexcept { end = Clock::now() + std::chrono::seconds(seconds); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client c = th::bench::KeptAliveClient(port);
            sync.arrive_and_wait();
            while (Clock::now() < end) {
                auto r = c.Get(path);
                ++done[t];
                if (!r || r->status != 200 || r->body.size() != bytes)
                    ++failed[t];
            }
        });
    for (auto& t : threads)
        t.join();
    int64_t total = 0;
    for (int t = 0; t < kClients; ++t) {
        total += done[t];
        failures += failed[t];
    }
    return static_cast<double>(total) / seconds;
}

size_t RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The line looks like "VmRSS:     5120 kB": substr(6) drops the label, and stoul skips the
    // blanks and stops before the unit, giving 5120.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// Requests and the processor seconds they took.
struct Measured {
    double requests = 0, seconds = 0;
    double apache = 0; // Apache's processes
    double self = 0;   // this process: the clients, and the site's server when forwarded
    double PerSecond() const { return seconds > 0 ? requests / seconds : 0; }
    double ApacheUs() const { return apache * 1e6 / std::max(1.0, requests); }
    double SelfUs() const { return self * 1e6 / std::max(1.0, requests); }
    double Us() const { return ApacheUs() + SelfUs(); }
    void Add(const Measured& m) {
        requests += m.requests;
        seconds += m.seconds;
        apache += m.apache;
        self += m.self;
    }
};

Measured Measure(int port, const std::string& path, size_t bytes, int seconds, pid_t apache,
                 int64_t& failures) {
    const double self0 = th::bench::ProcessorSecondsOfSelf();
    const double apache0 = th::bench::ProcessorSecondsOfServer(apache);
    const double rate = RateOf(port, path, bytes, seconds, failures);
    return {rate * seconds, static_cast<double>(seconds),
            th::bench::ProcessorSecondsOfServer(apache) - apache0,
            th::bench::ProcessorSecondsOfSelf() - self0};
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    // A second argument names the one file to measure (for a profiler), and skips the rest.
    const std::string only = argc > 2 ? argv[2] : "";
    SiteFrontOptions options;
    options.threads = site::WebServerOptions{}.threads;
    SiteFront front(options);
    const std::string small(2048, 's'), media(1 << 20, 'm');
    std::ofstream(front.Www() + "/small.txt") << small;
    std::ofstream(front.Www() + "/media.mp4") << media;

    int64_t failures = 0;
    std::printf("%d clients, keep-alive, %d s per side in two turns each; processor time per "
                "request in us: Apache's + this process's (the clients, and the forwarding "
                "server)\n",
                kClients, seconds);
    bool met = true;
    for (const auto& [path, bytes] : {std::pair<std::string, size_t>{"/small.txt", small.size()},
                                      {"/media.mp4", media.size()}}) {
        if (!only.empty() && path != only)
            continue;
        const pid_t apache = front.ApachePid();
        Measured via, direct;
        if (!only.empty()) {
            via = Measure(front.Port(), path, bytes, seconds, apache, failures);
            std::printf("  %-11s forwarded %9.1f /s   processor %.1f (%.1f + %.1f)\n", path.c_str(),
                        via.PerSecond(), via.Us(), via.ApacheUs(), via.SelfUs());
            return 0;
        }
        // Side by side in turns, so that a change of the machine's load falls on both.
        for (int turn = 0; turn < 2; ++turn) {
            via.Add(Measure(front.Port(), path, bytes, seconds / 2, apache, failures));
            direct.Add(Measure(front.ApachePort(), path, bytes, seconds / 2, apache, failures));
        }
        const double ratio = direct.PerSecond() > 0 ? via.PerSecond() / direct.PerSecond() : 0;
        met = met && ratio >= 0.8;
        std::printf("  %-11s forwarded %9.1f /s   Apache directly %9.1f /s   ratio %6.3f   "
                    "goal >= 0.8: %s\n",
                    path.c_str(), via.PerSecond(), direct.PerSecond(), ratio,
                    ratio >= 0.8 ? "met" : "NOT met");
        std::printf("  %-11s processor: forwarded %.1f (%.1f + %.1f)   directly %.1f (%.1f + "
                    "%.1f)   ratio direct/forwarded %6.3f; the forwarding alone %.1f\n",
                    "", via.Us(), via.ApacheUs(), via.SelfUs(), direct.Us(), direct.ApacheUs(),
                    direct.SelfUs(), via.Us() > 0 ? direct.Us() / via.Us() : 0,
                    via.SelfUs() - direct.SelfUs());
    }
    std::printf("  failed requests: %lld\n", static_cast<long long>(failures));

    const size_t before = RssKiB();
    // 200 heads trickled from 8 addresses until the server closes them at the deadline.
    {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i)
            fds.push_back(
                ConnectLoopback(front.Port(), 15, "127.0.3." + std::to_string(1 + i / 25)));
        const std::string head = "GET /small.txt HTTP/1.1\r\nHost: x\r\n";
        std::atomic<bool> on{true};
        std::thread trickle([&] {
            for (size_t at = 0; on; ++at) {
                for (int fd : fds)
                    if (fd >= 0)
                        ::send(fd, head.data() + at % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the trickle's pace
            }
        });
        for (int fd : fds)
            if (fd >= 0) {
                ReadToEnd(fd); // until the server closes it
                ::close(fd);
            }
        on = false;
        trickle.join();
    }
    // 24 template-sized bodies without a session, and heads of 2 million lines.
    {
        std::vector<std::thread> hostile;
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 24; ++i)
            hostile.emplace_back([&, i] {
                int fd = ConnectLoopback(front.Port(), 15, "127.0.4." + std::to_string(1 + i));
                if (fd < 0)
                    return;
                std::string head =
                    "POST /index.php?option=com_exams&task=importquestion.parserfile HTTP/1.1\r\n"
                    "Host: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    "Content-Length: 67108864\r\n\r\n";
                SendAll(fd, head);
                for (int k = 0; k < 64; ++k)
                    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
                        break;
                ReadToEnd(fd); // until the server closes
                ::close(fd);
            });
        for (int i = 0; i < 4; ++i)
            hostile.emplace_back([&, i] {
                int fd = ConnectLoopback(front.Port(), 15, "127.0.5." + std::to_string(1 + i));
                if (fd < 0)
                    return;
                std::string head = "GET /small.txt HTTP/1.1\r\nHost: x\r\n";
                SendAll(fd, head);
                std::string many;
                for (int k = 0; k < 2000; ++k)
                    many += "X-Line: " + std::to_string(k) + "\r\n";
                for (int k = 0; k < 1000; ++k)
                    if (!SendAll(fd, many))
                        break;
                ReadToEnd(fd); // until the server closes
                ::close(fd);
            });
        for (auto& t : hostile)
            t.join();
    }
    const size_t after = RssKiB();
    std::printf("  memory of the process serving the site: %zu KiB before the hostile cases, "
                "%zu KiB after; goal < 100 MB: %s\n",
                before, after, after < 100 * 1024 ? "met" : "NOT met");
    return failures == 0 && met && after < 100 * 1024 ? 0 : 1;
}
