// The dashboard's question list with 10,000 questions: pages of 20 asked by 10 clients at
// once, against Apache serving a static file of the same size, side by side in one run.
// Goal: at least 20 list pages a second.
#include "site/core/Dashboard.h"
#include "tests/browser/DashClient.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

using namespace th::test;

namespace {

constexpr int kQuestions = 10000;
constexpr int kClients = 10;
constexpr int kPerClient = 60;

struct Result {
    double perSecond = 0;
    int failures = 0;
};

// kClients threads, each with its own connection, ask `target` kPerClient times.
template <typename MakeTarget>
Result Hammer(int port, const httplib::Headers& headers, MakeTarget target) {
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(5, 0);
            c.set_read_timeout(30, 0);
            c.set_keep_alive(true);
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < kPerClient; ++i) {
                auto r = c.Get(target(rng), headers);
                if (!r || r->status != 200)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {kClients * kPerClient / seconds, failures.load()};
}

} // namespace

int main() {
    DashSite site;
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
    size_t bytes = sample ? sample->body.size() : 0;
    const int pages = kQuestions / 20;
    Result dash = Hammer(site.Port(), headers, [&](std::mt19937& rng) {
        return "/index.php?option=com_exams&task=dashboard.questions&size=20&page=" +
               std::to_string(rng() % pages + 1);
    });
    Result search = Hammer(site.Port(), headers, [&](std::mt19937& rng) {
        return "/index.php?option=com_exams&task=dashboard.questions&size=20&q=recording%20" +
               std::to_string(rng() % kQuestions + 1);
    });

    // Apache with a static file of the same size, on a port of its own.
    std::string dir = site.Dir() + "/apache";
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/www/list.json") << std::string(bytes, 'x');
    int port = FreeLoopbackPort();
    std::ofstream(dir + "/httpd.conf")
        << "ServerRoot " << dir << "\nServerName localhost\nListen 127.0.0.1:" << port
        << "\nLoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so"
           "\nLoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so"
           "\nLoadModule mime_module /usr/lib/apache2/modules/mod_mime.so"
           "\nPidFile "
        << dir << "/httpd.pid\nErrorLog /dev/stderr\nLogLevel notice\nDocumentRoot " << dir
        << "/www\nTypesConfig /etc/mime.types\n<Directory " << dir
        << "/www>\n  Require all granted\n</Directory>\n";
    pid_t apache = StartAndAwait({"apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"},
                                 dir + "/apache.log", "resuming normal operations", 30000);
    Result stat = Hammer(port, {}, [](std::mt19937&) { return std::string("/list.json"); });
    StopProcess(apache, 10000);

    std::printf("question list, %d questions, %d clients x %d requests, answer %zu bytes\n",
                kQuestions, kClients, kPerClient, bytes);
    std::printf("  dashboard page of 20:      %8.1f /s  (%d failed)\n", dash.perSecond,
                dash.failures);
    std::printf("  dashboard search:          %8.1f /s  (%d failed)\n", search.perSecond,
                search.failures);
    std::printf("  Apache static, same size:  %8.1f /s  (%d failed)\n", stat.perSecond,
                stat.failures);
    std::printf("  ratio dashboard / Apache:  %8.3f   goal: dashboard >= 20 /s: %s\n",
                dash.perSecond / stat.perSecond, dash.perSecond >= 20 ? "met" : "NOT met");
    return dash.failures || stat.failures ? 1 : 0;
}
