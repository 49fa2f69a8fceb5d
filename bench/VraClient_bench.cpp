// Overhead of the exam-site client per call: the duplicate check paging through N pages against
// the in-process peer, next to one curl process sending the same N requests from a config file
// over one reused connection, and next to a plain loop of blocking HttpClient calls.
//   VraClient_bench [pages=10000]
#include "common/Process.h"
#include "tests/support/ExamSitePeer.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/core/TicketThread.h"
#include "uploader/core/VraUpload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

using Clock = std::chrono::steady_clock;
using testsupport::ExamSitePeer;
using testsupport::PeerAnswer;

namespace {
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Prints one result line: 2500 ms for 10000 requests show as 250.0 us/request. A base of 0 leaves
// the ratio out, as for curl's own line, which is the base of the others.
void Row(const char* what, double ms, int n, double base) {
    std::printf("%-44s %9.1f ms %8.1f us/request", what, ms, ms * 1000.0 / n);
    if (base > 0)
        std::printf("   x%.2f of curl", ms / base);
    std::printf("\n");
}
} // namespace

int main(int argc, char** argv) {
    // At least one page: atoi gives 0 for text that is no number, and 0 pages would make last
    // negative and divide by zero in Row.
    const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    ExamSitePeer peer("127.0.0.1");
    // The start value of the last page: 10000 pages of 300 give 9999 * 300 = 2999700. The cast
    // comes before the product so that a large page count does not overflow an int.
    const int64_t last = static_cast<int64_t>(pages - 1) * 300;
    // The peer decides by start alone when the paging ends, so a run makes exactly pages requests
    // only if start goes up by 300 each time, as it does in the loop and in curl's config.
    peer.SetHandler("importquestion.checkHaveDuplicate", [last](const testsupport::PeerRequest& r) {
        if (std::stoll(r.Field("start")) < last)
            return PeerAnswer::Json(R"({"status":"ok","action":"continue"})");
        return PeerAnswer::Json(R"({"status":"ok","action":"finished","duplicates":[]})");
    });
    uploader::SetBaseURL(peer.BaseURL());
    auto http = std::make_shared<uploader::HttpClient>();
    const std::string task = "importquestion.checkHaveDuplicate";
    const std::string url = uploader::TaskURL(task);

    double clientMs = 0, loopMs = 0, curlMs = 0;
    std::string sessionField, cookie;
    {
        TNwLANUploader client(TNwClientOptions{http, std::chrono::hours(1)});
        // get() blocks until the callback has run, which also keeps the promise alive for as long
        // as the callback refers to it. A promise takes one value only; a second report would
        // throw from set_value.
        std::promise<TNWLoginState> login;
        client.login("teacher@example.com", "secret",
                     [&](TNWLoginState s, const std::string&) { login.set_value(s); });
        if (login.get_future().get() != lsSuccess) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        sessionField = client.sesstionToken();
        // curl shares no state with the client, so the session cookie is taken from the peer and
        // written into its config. The set has an entry only after a login, hence the check above.
        cookie = "VRASESSID=" + *peer.SessionCookies().begin();

        // Warm-up: one connection made, one page answered.
        uploader::FormData warm;
        // Starting at the last page makes the peer answer "finished" at once.
        warm.Add("start", std::to_string(last)).Add(sessionField, "1");
        http->Post(url, warm);

        std::promise<TNWPostResult> done;
        // This time includes the hand-over of the result to this thread through the future, which
        // the blocking loop below does not have.
        auto t0 = Clock::now();
        client.checkDuplicate([&](const TNWPostResult& r) { done.set_value(r); });
        TNWPostResult r = done.get_future().get();
        clientMs = Ms(Clock::now() - t0);
        if (r.state != rsSuccess) {
            std::fprintf(stderr, "duplicate check failed: %s\n", r.msg.c_str());
            return 1;
        }

        uploader::FormData form;
        form.Add("start", "0").Add("limit", "300").Add(sessionField, "1").Add("token", "");
        t0 = Clock::now();
        for (int i = 0; i < pages; ++i) {
            form.Set("start", std::to_string(static_cast<int64_t>(i) * 300));
            // Only the arrival of an answer is checked; the loop never looks at the body, so its
            // row shows the cost of the bare calls.
            if (!http->Post(url, form).answered()) {
                std::fprintf(stderr, "blocking call failed\n");
                return 1;
            }
        }
        loopMs = Ms(Clock::now() - t0);
    }
    // Placed after the client's scope has closed and before curl is timed, with a limit of ten
    // seconds on the wait.
    TNwTicketThread::WaitAll(std::chrono::seconds(10));

    // The same requests from one curl process: one config block per request.
    testsupport::TempDir dir;
    std::string config = dir / "requests.cfg";
    {
        // The inner scope closes the stream, and so writes out its buffer, before curl reads the
        // file.
        std::ofstream cfg(config);
        for (int i = 0; i < pages; ++i) {
            // "next" goes between blocks, so 3 pages have 2 of them. It makes curl start a new
            // request with fresh options, which is why silent, output and cookie are repeated in
            // each block; without it the data lines would be joined into one body.
            if (i)
                cfg << "next\n";
            cfg << "url = \"" << url << "\"\n"
                << "silent\n"
                << "output = \"/dev/null\"\n"
                << "cookie = \"" << cookie << "\"\n"
                << "data = \"start=" << static_cast<int64_t>(i) * 300 << "&limit=300&"
                << sessionField << "=1&token=\"\n";
        }
    }
    // The peer has already counted the client's and the loop's requests under this task, so only
    // the difference belongs to curl.
    size_t before = peer.Count(task);
    th::ProcessSpec spec;
    spec.argv = {"curl", "--no-progress-meter", "-K", config};
    spec.output = th::ProcessSpec::Output::Discard;
    // curl's time includes starting the process and parsing the config.
    auto t0 = Clock::now();
    th::ProcessResult pr = th::RunProcess(spec);
    curlMs = Ms(Clock::now() - t0);
    // The count is compared as well as the exit code, so a run that sent too few or too many
    // requests gives no base for the ratios.
    if (pr.exitCode != 0 || peer.Count(task) - before != static_cast<size_t>(pages)) {
        std::fprintf(stderr, "curl failed (exit %d, %zu requests)\n", pr.exitCode,
                     peer.Count(task) - before);
        return 1;
    }

    std::printf("%d duplicate-check pages against the exam-site peer on loopback\n", pages);
    Row("curl -K (one process, one connection)", curlMs, pages, 0);
    Row("TNwVraUpload::checkDuplicate (async paging)", clientMs, pages, curlMs);
    Row("HttpClient::Post loop (blocking)", loopMs, pages, curlMs);
    return 0;
}
