// The dashboard's question list with 10,000 questions: pages of 20 asked by 10 clients at once
// through the site's web server, side by side in one run with a static file of the same size
// that the same server forwards to Apache (and, for reference, Apache asked directly).
// Goal: at least 20 list pages a second.
//
//   DashboardList_bench [seconds per run, default 10]
#include "bench/BenchSupport.h"
#include "site/core/Dashboard.h"
#include "tests/browser/DashClient.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

using namespace th::test;

namespace {

constexpr int kQuestions = 10000;
constexpr int kClients = 10;
constexpr int kPageSize = 20;
using Clock = std::chrono::steady_clock;

struct Result {
    double perSecond = 0;
    int64_t done = 0, failures = 0;
};

std::mutex failMutex;
std::string firstFailure;

// kClients threads, each with its own keep-alive connection, ask target(rng) for `seconds`.
template <typename MakeTarget>
Result Hammer(int port, const httplib::Headers& headers, size_t expectBytes, int seconds,
              MakeTarget target) {
    std::atomic<int64_t> done{0}, failures{0};
    Clock::time_point start, end;
    std::barrier ready(kClients, [&]() noexcept {
        start = Clock::now();
        end = start + std::chrono::seconds(seconds);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client c = th::bench::KeptAliveClient(port);
            std::mt19937 rng(static_cast<unsigned>(t));
            ready.arrive_and_wait();
            while (Clock::now() < end) {
                auto r = c.Get(target(rng), headers);
                ++done;
                // List pages differ by some bytes with their numbers; a far other size is an
                // error page.
                bool ok = r && r->status == 200 &&
                          (expectBytes == 0 || (r->body.size() * 10 >= expectBytes * 9 &&
                                                r->body.size() * 10 <= expectBytes * 11));
                if (!ok) {
                    ++failures;
                    std::lock_guard lock(failMutex);
                    if (firstFailure.empty())
                        firstFailure = r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                         : "no answer (" + httplib::to_string(r.error()) + ")";
                }
            }
        });
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done) / elapsed, done.load(), failures.load()};
}

void Print(const char* what, const Result& r) {
    std::printf("  %-40s %8.1f /s  (%lld, %lld failed)\n", what, r.perSecond,
                static_cast<long long>(r.done), static_cast<long long>(r.failures));
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    SiteFront site;
    {
        auto c = site.Db().Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) SELECT 1, CONCAT('Listen to recording ', seq, ' and choose the"
                " picture that matches what the speaker describes.'), SHA2(seq, 256), 'single',"
                " 'A|B|C|D', 'B', '' FROM seq_1_to_" +
                std::to_string(kQuestions));
        c->Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size)"
                " SELECT id, 0, CONCAT('media/', id, '.mp3'), 'audio/mpeg', 40000 FROM questions");
    }
    DashClient admin(site);
    if (admin.FirstUse("admin", "Bench-pass-1", "Bench-pass-1") != 303) {
        std::fprintf(stderr, "cannot log in\n");
        return 1;
    }
    httplib::Headers headers{
        {"Cookie", std::string(site::kDashCookie) + "=" + admin.cookies[site::kDashCookie]}};
    auto sample = admin.Get("dashboard.questions", "&page=250&size=20");
    if (!sample || sample->status != 200) {
        std::fprintf(stderr, "no question list\n");
        return 1;
    }
    const size_t bytes = sample->body.size();
    std::ofstream(site.Www() + "/list.json") << std::string(bytes, 'x');

    const int pages = kQuestions / kPageSize;
    Result list = Hammer(site.Port(), headers, bytes, seconds, [&](std::mt19937& rng) {
        return "/index.php?option=com_exams&task=dashboard.questions&size=20&page=" +
               std::to_string(rng() % pages + 1);
    });
    Result forwarded = Hammer(site.Port(), {}, bytes, seconds,
                              [](std::mt19937&) { return std::string("/list.json"); });
    Result direct = Hammer(site.ApachePort(), {}, bytes, seconds,
                           [](std::mt19937&) { return std::string("/list.json"); });
    Result search = Hammer(site.Port(), headers, 0, seconds, [&](std::mt19937& rng) {
        return "/index.php?option=com_exams&task=dashboard.questions&size=20&q=recording%20" +
               std::to_string(rng() % kQuestions + 1);
    });

    std::printf("question list of %d questions, %d clients with keep-alive, %d s per run,"
                " page of %d = %zu bytes\n",
                kQuestions, kClients, seconds, kPageSize, bytes);
    Print("list page (site, port of the web server)", list);
    Print("static file, same size, forwarded", forwarded);
    Print("static file, Apache directly", direct);
    Print("search (site)", search);
    if (!firstFailure.empty())
        std::printf("  first failure: %s\n", firstFailure.c_str());
    std::printf("  ratio list page / forwarded static: %7.3f\n",
                forwarded.perSecond > 0 ? list.perSecond / forwarded.perSecond : 0);
    std::printf("  ratio forwarded / direct Apache:    %7.3f\n",
                direct.perSecond > 0 ? forwarded.perSecond / direct.perSecond : 0);
    std::printf("  goal: list page >= 20 /s: %s\n", list.perSecond >= 20 ? "met" : "NOT met");
    return list.failures || forwarded.failures || direct.failures || search.failures ? 1 : 0;
}
