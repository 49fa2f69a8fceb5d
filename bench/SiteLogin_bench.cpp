// 50 clients with keep-alive connections to the site's web server: each logs in once, then
// renews its session with clientapi.ticket for N seconds; side by side, the same clients fetch
// a small static file from Apache through the same server's forwarding (and, for reference,
// from Apache directly). Goal: ticket at least half of Apache's static rate.
//
//   SiteLogin_bench [seconds per run, default 30]
#include "bench/BenchSupport.h"
#include "site/core/AdminCommands.h"
#include "site/core/ExamSite.h"
#include "site/core/WebServer.h"
#include "tests/support/ChildRun.h"
#include "tests/support/SiteFront.h"
#include "tests/support/SiteServers.h"
#include "tests/support/TestSupport.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace th::test;

namespace {

// Also the party count of the barrier and the length of the result vectors, so each of these
// threads has to reach every wait in main; one that left early would block the rest.
constexpr int kClients = 50;
const char* kTicketTarget = "/index.php?option=com_exams&task=clientapi.ticket&format=raw";
const char* kLoginTarget = "/index.php?option=com_exams&task=clientapi.login&format=raw";

using Clock = std::chrono::steady_clock;

// One client's result for one phase. Each thread assigns only its own index in the phase's vector,
// so no lock is needed, and main reads the vectors after the joins.
struct Run {
    int64_t done = 0;
    int64_t failures = 0;
    double seconds = 0;
    // One entry per request in microseconds, failed ones included, so its length equals done.
    std::vector<double> latencyUs;
};

struct Summary {
    double perSecond = 0, p50Ms = 0, p99Ms = 0;
    int64_t done = 0, failures = 0;
};

// Merges the clients of one phase. They run at the same time, so the rate divides the summed
// requests by the longest client's time, not by the sum of times: 50 clients with 100 requests
// each in 2 s give 2500 per second.
Summary Summarise(std::vector<Run>& runs) {
    Summary s;
    std::vector<double> all;
    double seconds = 0;
    for (auto& r : runs) {
        s.done += r.done;
        s.failures += r.failures;
        seconds = std::max(seconds, r.seconds);
        all.insert(all.end(), r.latencyUs.begin(), r.latencyUs.end());
    }
    std::sort(all.begin(), all.end());
    // Picks the sample at the rounded-down rank q * (n - 1) and turns microseconds into
    // milliseconds. With 1000 samples, p99 reads index 989. It relies on the sort above.
    auto at = [&](double q) {
        return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0;
    };
    s.perSecond = seconds > 0 ? static_cast<double>(s.done) / seconds : 0;
    s.p50Ms = at(0.50);
    s.p99Ms = at(0.99);
    return s;
}

// Asks `send` until the deadline; every answer timed.
template <typename Send> Run Loop(Clock::time_point end, Send&& send) {
    Run run;
    run.latencyUs.reserve(1 << 16);
    auto begin = Clock::now();
    // The deadline is tested only before a request, so the last one may end after it. That is why
    // the time that really passed is stored below instead of the planned length.
    for (auto t0 = begin; t0 < end;) {
        bool ok = send();
        auto t1 = Clock::now();
        run.latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++run.done;
        run.failures += ok ? 0 : 1;
        // The end of one request is the start of the next, so the bookkeeping between two requests
        // counts towards the later one's latency.
        t0 = t1;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return run;
}

// Dereferences the result, so call it only once an answer is known to exist. Keeps the part before
// the first semicolon: "a=1; Path=/" gives "a=1". Without the header it returns an empty string,
// which the caller counts as a failed login.
std::string CookieOf(const httplib::Result& r) {
    std::string v = r->get_header_value("Set-Cookie");
    return v.substr(0, v.find(';'));
}

// The first failure of each kind, to tell why.
std::mutex failMutex;
std::string firstFailure;
// Hands `ok` back unchanged, so it can wrap a loop's return value. The lock is taken only on
// failure, which keeps successful requests from waiting on each other. One text is kept for the
// whole program, from whichever check fails first.
bool Check(const httplib::Result& r, const char* what, bool ok) {
    if (ok)
        return true;
    std::lock_guard lock(failMutex);
    if (firstFailure.empty())
        firstFailure = std::string(what) + ": " +
                       (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                          : "no answer (" + httplib::to_string(r.error()) + ")");
    return false;
}

// Plain text search, not a JSON parser: it finds "key":" without spaces and returns what stands
// before the next quote, escapes left as they are. The 4 added to the key's length covers its two
// quotes, the colon and the value's opening quote. A missing key gives an empty string.
std::string FieldAfter(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return {};
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
}

void Print(const char* what, const Summary& s) {
    std::printf("  %-34s %9.1f /s   p50 %7.2f ms   p99 %7.2f ms   (%lld, %lld failed)\n", what,
                s.perSecond, s.p50Ms, s.p99Ms, static_cast<long long>(s.done),
                static_cast<long long>(s.failures));
}

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and is raised to 1, so no phase has zero length.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    // The site as winsvs runs it, with Apache behind its web server.
    SiteFrontOptions options;
    options.threads = site::WebServerOptions{}.threads;
    SiteFront front(options);
    const site::SiteConfig& config = front.Config();
    {
        // The password is read from this stream and must match the one the clients post at login.
        std::istringstream in("Bench-pass-1\n");
        std::ostringstream out, err;
        if (site::RunAdminCommand(config, {"user", "set", "teacher"}, in, out, err) != 0) {
            std::fprintf(stderr, "cannot create the teacher: %s\n", err.str().c_str());
            return 1;
        }
    }
    // The static file is as large as the ticket's answer.
    const size_t fileBytes = std::string("{\"status\":\"ok\"}").size();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client asks for it.
    std::ofstream(front.Www() + "/small.txt") << std::string(fileBytes, 'x');
    const int apachePort = front.ApachePort();

    // Each phase starts when every client is ready and lasts `seconds`.
    std::vector<Run> tickets(kClients), forwarded(kClients), direct(kClients);
    std::atomic<int> loginFailures{0};
    std::mutex loginTurn;
    Clock::time_point end;
    // The completion step runs once per round, after the last client arrives and before any is
    // released. So `end` is set anew for each of the three phases, and every client reads the same
    // deadline.
    std::barrier sync(kClients,
                      [&]() noexcept { end = Clock::now() + std::chrono::seconds(seconds); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client c = th::bench::KeptAliveClient(front.Port());
            // One after the other: logins sent at once from one address pass the limit of
            // tries only a few at a time, and this measures the renewals, not that limit.
            std::unique_lock one(loginTurn);
            auto login =
                c.Post(kLoginTarget, httplib::Params{{"username", "teacher"},
                                                     {"password", "Bench-pass-1"},
                                                     {"token", config.clientToken},
                                                     {"action", "upload-audio-video-questions"},
                                                     {"ver", "2.0"}});
            std::string field, cookie;
            if (Check(login, "login", login && login->status == 200)) {
                field = FieldAfter(login->body, "sessiontoken");
                cookie = CookieOf(login);
            }
            // A client whose login failed is counted but carries on, because the barrier still
            // waits for it.
            if (field.empty() || cookie.empty())
                ++loginFailures;
            // Must come before the barrier: a client waiting there with the lock held would keep
            // the others from logging in and arriving, and none would go on.
            one.unlock();
            const httplib::Headers headers{{"Cookie", cookie}};
            // The session token is sent as the name of a form field, with 1 as its value.
            const std::string body = field + "=1";
            sync.arrive_and_wait();
            tickets[t] = Loop(end, [&] {
                // Status 200 alone does not count as success; the body must also contain "ok" in
                // quotes.
                auto r = c.Post(kTicketTarget, headers, body, "application/x-www-form-urlencoded");
                return Check(r, "ticket",
                             r && r->status == 200 && r->body.find("\"ok\"") != std::string::npos);
            });
            sync.arrive_and_wait();
            forwarded[t] = Loop(end, [&] {
                auto r = c.Get("/small.txt");
                return Check(r, "forwarded", r && r->status == 200 && r->body.size() == fileBytes);
            });
            httplib::Client a = th::bench::KeptAliveClient(apachePort);
            sync.arrive_and_wait();
            direct[t] = Loop(end, [&] {
                auto r = a.Get("/small.txt");
                return Check(r, "direct", r && r->status == 200 && r->body.size() == fileBytes);
            });
        });
    for (auto& t : threads)
        t.join();

    Summary ticket = Summarise(tickets), viaServer = Summarise(forwarded),
            apacheOnly = Summarise(direct);
    std::printf("%d clients, keep-alive, %d s per run, %d logins failed, static file %zu bytes\n",
                kClients, seconds, loginFailures.load(), fileBytes);
    Print("clientapi.ticket (site)", ticket);
    Print("static file, forwarded to Apache", viaServer);
    Print("static file, Apache directly", apacheOnly);
    if (!firstFailure.empty())
        std::printf("  first failure: %s\n", firstFailure.c_str());
    // Compared with the forwarded file, not with Apache directly, so both sides pass through the
    // same server. 600 tickets against 1000 files per second give 0.6, which meets the goal.
    const double ratio = viaServer.perSecond > 0 ? ticket.perSecond / viaServer.perSecond : 0;
    std::printf("  ratio ticket / forwarded static:   %7.3f   goal >= 0.5: %s\n", ratio,
                ratio >= 0.5 ? "met" : "NOT met");
    std::printf("  ratio forwarded / direct Apache:   %7.3f\n",
                apacheOnly.perSecond > 0 ? viaServer.perSecond / apacheOnly.perSecond : 0);
    // The exit code reflects failed logins and requests only; a missed goal is printed but still
    // ends with 0.
    return loginFailures || ticket.failures || viaServer.failures || apacheOnly.failures ? 1 : 0;
}
