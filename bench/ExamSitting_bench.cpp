// A school's exam on one server: the real backend program (winsvs, as the stack runs it) on
// private MariaDB and Redis, N examinees, each from an address of its own over one keep-alive
// connection, log in within a window, fetch their paper, save an answer every 5 s for the
// sitting's length, then all save as fast as they can for a while (the save rate), and hand
// in. Side by side, Apache serves a static file of a save answer's size to as many keep-alive
// clients (the static rate).
//
// Goals: 0 failed saves, save p99 <= 50 ms, login p99 <= 500 ms, backend RSS <= 300 MB, save
// rate at least half of Apache's static rate.
//
// While the examinees save at their pace, invigilators keep the paper's room page open (its
// long poll with the page's pause after each change): the time from a save that answers a new
// question to the room's answer that shows it is the update latency (goal p99 <= 2 s).
//
//   ExamSitting_bench [examinees, default 1000] [seconds of saving, default 180]
//                     [login window in seconds, default 60] [seconds of each rate run, 15]
//   e.g. ExamSitting_bench 100 30 10 5 for a short try.
#include "tests/support/ChildRun.h"
#include "tests/support/ExamSetup.h"
#include "tests/support/ExamineeClient.h"
#include "tests/support/SiteFront.h"
#include "tests/support/SiteServers.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ExamineeClient;
using testsupport::ExamReply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQuestions = 20;
constexpr auto kSaveInterval = 5s;
constexpr int kPerClass = 50;    // examinees of one class (a computer room)
constexpr int kSlices = 3;       // turns of each rate run
constexpr int kInvigilators = 3; // room pages open at once
const std::string kWinsvs = std::string(TH_BINARY_DIR) + "/stack/bin/winsvs";
// A client waits this long for any answer; the backoff between tries of a failed call.
constexpr auto kCallLimit = 30s;
const testsupport::RetryPolicy kRetry{100ms, 2000ms, 60000ms};

int Arg(int argc, char** argv, int i, int def) {
    return argc > i ? std::max(1, std::atoi(argv[i])) : def;
}

// The address examinee i's computer connects from (loopback only).
std::string AddressOf(int i) {
    return "127.10." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

testsupport::ExamineeClientOptions ClientOptions(int port, int i) {
    testsupport::ExamineeClientOptions o;
    o.port = port;
    o.localAddress = AddressOf(i);
    o.callTimeout = kCallLimit;
    return o;
}

std::string Login(int i) {
    // Appended rather than "s" + ...: GCC 12 warns falsely (-Wrestrict) on that form.
    std::string login = "s";
    login += std::to_string(100000 + i);
    return login;
}

double Percentile(std::vector<double>& v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double Ms(std::chrono::microseconds us) {
    return static_cast<double>(us.count()) / 1000.0;
}

// kB of a /proc/<pid>/status line ("VmHWM", "VmRSS").
long StatusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

// The processes whose command line holds `needle`.
std::vector<pid_t> PidsWith(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmd = testsupport::ReadFile(e.path().string() + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(needle) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// CPU time (user and system, in clock ticks) the processes used so far.
long long CpuTicks(const std::vector<pid_t>& pids) {
    long long sum = 0;
    for (pid_t pid : pids) {
        std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15)
                stime = std::stoll(field);
        }
        sum += utime + stime;
    }
    return sum;
}

// What one examinee's thread measured.
struct Examinee {
    std::vector<double> loginMs, paperMs, saveMs, rateSaveMs;
    int64_t failedSaves = 0; // answers other than ok (each sent again until acknowledged)
    int64_t lostSaves = 0;   // never acknowledged
    int64_t rateSaves = 0;   // acknowledged in the rate run
    int64_t failedRate = 0;
    int64_t busyRate = 0; // of those, 503: refused while the server's queue was full
    std::string error;    // why it stopped early
    bool handedIn = false;
};

struct Static {
    int64_t done = 0, failed = 0;
    std::vector<double> ms;
    std::string error; // the first failure
};

} // namespace

int main(int argc, char** argv) {
    const int examinees = Arg(argc, argv, 1, 1000);
    const auto sitting = std::chrono::seconds(Arg(argc, argv, 2, 180));
    const auto loginWindow = std::chrono::seconds(Arg(argc, argv, 3, 60));
    const auto rateRun = std::chrono::seconds(Arg(argc, argv, 4, 15));
    if (!fs::exists(kWinsvs)) {
        std::fprintf(stderr, "%s is not built\n", kWinsvs.c_str());
        return 2;
    }

    // The program folder: settings as the stack ships them, on private servers and ports.
    auto& servers = testsupport::SiteServers::Get();
    testsupport::TempDir temp;
    const std::string dir = temp.path() + "site";
    fs::create_directories(dir + "/conf");
    fs::create_directories(temp.path() + "tmp");
    fs::create_directories(dir + "/resources/userdata");
    // The backend's account (when root starts it) and Apache's workers must reach the folder.
    for (const std::string& d : {temp.path(), dir})
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const int webPort = th::test::FreeLoopbackPort();
    const int filePort = th::test::FreeLoopbackPort();
    const int apachePort = th::test::FreeLoopbackPort();
    const std::string dbName = servers.NewDatabaseName();
    std::ofstream(dir + "/conf/redispassword") << servers.RedisPassword() << "\n";
    json backend =
        json::parse(testsupport::ReadFile(std::string(TH_SOURCE_DIR) + "/stack/conf/backend.json"));
    backend["database"]["port"] = servers.DbPort();
    backend["database"]["name"] = dbName;
    backend["redis"]["port"] = servers.RedisPort();
    backend["redis"]["passwordFile"] = "conf/redispassword";
    std::ofstream(dir + "/conf/backend.json") << backend.dump(2);
    json web =
        json::parse(testsupport::ReadFile(std::string(TH_SOURCE_DIR) + "/stack/conf/web.json"));
    web["listen"] = "127.0.0.1:" + std::to_string(webPort);
    web["fileListen"] = "127.0.0.1:" + std::to_string(filePort);
    std::ofstream(dir + "/conf/web.json") << web.dump(2);
    json proxy =
        json::parse(testsupport::ReadFile(std::string(TH_SOURCE_DIR) + "/stack/conf/proxy.json"));
    proxy["listen"] = web["listen"];
    proxy["upstream"] = "127.0.0.1:" + std::to_string(apachePort);
    std::ofstream(dir + "/conf/proxy.json") << proxy.dump(2);

    // Apache with the stack's worker sizes; the static file has a save answer's size.
    const std::string apacheDir = temp.path() + "apache";
    fs::create_directories(apacheDir);
    fs::permissions(apacheDir, fs::perms::owner_all | fs::perms::others_read |
                                   fs::perms::others_exec | fs::perms::group_read |
                                   fs::perms::group_exec);
    const std::string saveAnswer = json{
        {"ok", true},
        {"question", 100001},
        {"seq", 17},
        {"savedAt", 1767000000000},
        {"serverTime", 1767000000000}}.dump();
    fs::create_directories(apacheDir + "/www");
    std::ofstream(apacheDir + "/www/save.json") << saveAnswer;
    const pid_t apache = th::test::StartApache(apacheDir, "127.0.0.1", apachePort);

    const std::string config = dir + "/conf/backend.json";
    auto admin = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {kWinsvs, "-config", config});
        auto r = testsupport::RunTool(args, temp.path(), input);
        if (r.exitCode != 0) {
            std::fprintf(stderr, "winsvs %s: %s%s\n", args[3].c_str(), r.output.c_str(),
                         r.error.c_str());
            std::exit(2);
        }
    };
    admin({"schema"});
    admin({"user", "set", "teacher1", "--rights", "upload"}, "Teacher-pass-1\n");
    admin({"user", "set", "admin"}, "Admin-pass-2\n");
    std::string classes;
    {
        std::ofstream csv(temp.path() + "examinees.csv");
        csv << "登录名,姓名,班级\n";
        for (int i = 0; i < examinees; ++i)
            csv << Login(i) << ",Examinee " << i << ",Room " << i / kPerClass + 1 << "\n";
        for (int c = 0; c * kPerClass < examinees; ++c)
            classes += "Room " + std::to_string(c + 1) + "\n";
    }
    admin({"examinees", "import", temp.path() + "examinees.csv"});

    const pid_t winsvs =
        th::test::StartAndAwait({kWinsvs, "-config", config, "-webconfig", dir + "/conf/web.json",
                                 "-proxyconfig", dir + "/conf/proxy.json"},
                                temp.path() + "winsvs.log", "database schema is up to date", 60000);

    testsupport::PublishedPaper paper;
    try {
        testsupport::ExamSetup setup("127.0.0.1", webPort);
        const std::string xlsx = testsupport::QuestionTemplateXlsx(
            temp.path() + "questions.xlsx", testsupport::ScriptableQuestions(kQuestions));
        setup.ImportQuestions("teacher1", "Teacher-pass-1", backend.value("clientToken", ""), xlsx);
        setup.DashboardLogin("admin", "Admin-pass-2");
        testsupport::PaperSpec spec;
        spec.title = "Bench exam";
        spec.timeLimitMin = 120;
        spec.className = classes;
        paper = setup.Publish(spec, setup.BankQuestions());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "set-up: %s\n", e.what());
        th::test::StopProcess(winsvs, 10000);
        th::test::StopProcess(apache, 10000);
        return 2;
    }
    if (paper.codes.size() != static_cast<size_t>(examinees)) {
        std::fprintf(stderr, "set-up: %zu access codes for %d examinees\n", paper.codes.size(),
                     examinees);
        return 2;
    }
    std::printf("winsvs pid %d; %d examinees in %d rooms, %d questions; logins over %lld s, a save "
                "every %lld s for %lld s, rate runs of %lld s\n",
                static_cast<int>(winsvs), examinees, (examinees + kPerClass - 1) / kPerClass,
                kQuestions, static_cast<long long>(loginWindow.count()),
                static_cast<long long>(kSaveInterval.count()),
                static_cast<long long>(sitting.count()), static_cast<long long>(rateRun.count()));
    std::fflush(stdout);

    // The examinees.
    std::vector<Examinee> results(examinees);
    // The rate runs: kSlices turns of the saves and of Apache's static file each, every turn
    // ending a slice's time after the last client came to it.
    std::vector<Static> statics(examinees);
    const auto slice = std::chrono::duration_cast<Clock::duration>(rateRun) / kSlices;
    Clock::time_point turnEnd;
    // CPU time of the servers in the turns of each kind: [0] saves, [1] Apache.
    struct Servers {
        long long backend = 0, database = 0, cache = 0, apache = 0;
    } cpu[2], mark;
    const std::string dbNeedle = "--port=" + std::to_string(servers.DbPort());
    const std::string cacheNeedle = ":" + std::to_string(servers.RedisPort());
    auto readCpu = [&] {
        return Servers{CpuTicks({winsvs}), CpuTicks(PidsWith(dbNeedle)),
                       CpuTicks(PidsWith(cacheNeedle)),
                       CpuTicks(PidsWith(apacheDir + "/httpd.conf"))};
    };
    int turns = 0;
    auto nextTurn = [&]() noexcept {
        try {
            const Servers now = readCpu();
            if (turns > 0) {
                Servers& into = cpu[(turns - 1) % 2];
                into.backend += now.backend - mark.backend;
                into.database += now.database - mark.database;
                into.cache += now.cache - mark.cache;
                into.apache += now.apache - mark.apache;
            }
            mark = now;
        } catch (...) {
        }
        ++turns;
        turnEnd = Clock::now() + slice;
    };
    // When examinee i's n-th newly answered question was acknowledged (µs since t0), for the
    // room pages to measure how long until they show it.
    std::vector<std::array<std::atomic<int64_t>, kQuestions + 1>> answeredAt(examinees);
    std::atomic<bool> pacedOver{false};
    std::barrier paced(examinees, [&]() noexcept { pacedOver = true; });
    std::barrier turn(examinees, nextTurn);
    const auto t0 = Clock::now();
    auto sinceT0 = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    };
    // The room pages: each keeps one long poll open until the paced saves are over.
    std::vector<std::vector<double>> roomMs(kInvigilators);
    std::vector<std::string> roomError(kInvigilators);
    std::vector<int64_t> roomAnswers(kInvigilators, 0);
    auto invigilate = [&](int k) {
        try {
            testsupport::ExamSetup dash("127.0.0.1", webPort);
            dash.DashboardLogin("admin", "Admin-pass-2");
            std::vector<int64_t> seen(examinees, 0);
            std::string version;
            while (!pacedOver) {
                json room = dash.DashGet("dashboard.room",
                                         "&id=" + std::to_string(paper.id) + "&since=" + version);
                ++roomAnswers[k];
                version = room.value("version", "");
                if (room.value("unchanged", false))
                    continue;
                // The page's pause after a changed room (dashboard.js).
                const auto pause = Clock::now() + 750ms;
                const int64_t now = sinceT0();
                for (const auto& seat : room["seats"]) {
                    const int i = std::stoi(seat.value("login", "s0").substr(1)) - 100000;
                    const int64_t n = seat.value("answered", int64_t{0});
                    if (i < 0 || i >= examinees || n <= seen[i] || n > kQuestions)
                        continue;
                    for (int64_t m = seen[i] + 1; m <= n; ++m)
                        if (int64_t at = answeredAt[i][m].load(); at > 0)
                            roomMs[k].push_back(static_cast<double>(now - at) / 1000.0);
                    seen[i] = n;
                }
                std::this_thread::sleep_until(pause);
            }
        } catch (const std::exception& e) {
            roomError[k] = e.what();
        }
    };
    std::vector<std::thread> rooms;
    for (int k = 0; k < kInvigilators; ++k)
        rooms.emplace_back(invigilate, k);
    auto sit = [&](int i) {
        Examinee& out = results[i];
        ExamineeClient c(ClientOptions(webPort, i));
        std::mt19937 rng(static_cast<unsigned>(i));
        auto stop = [&](const std::string& what, const ExamReply& r) {
            out.error = what + ": " + r.Describe();
        };
        bool ready = false;
        std::vector<json> questions;
        int64_t attempt = 0;
        // Arrival within the login window, then the paper.
        std::this_thread::sleep_until(
            t0 + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                     0, std::chrono::milliseconds(loginWindow).count() * 9 / 10)(rng)));
        do {
            ExamReply r = c.UntilAnswered(
                [&] {
                    ExamReply l = c.Login(Login(i), paper.codes.at(Login(i)));
                    out.loginMs.push_back(Ms(l.took));
                    return l;
                },
                kRetry);
            if (!r.Ok()) {
                stop("login", r);
                break;
            }
            auto paperStart = Clock::now();
            r = c.UntilAnswered([&] { return c.Start(paper.id); }, kRetry);
            if (!r.Ok()) {
                stop("start", r);
                break;
            }
            attempt = r.body["attempt"]["id"].get<int64_t>();
            r = c.UntilAnswered([&] { return c.Attempt(attempt); }, kRetry);
            if (!r.Ok()) {
                stop("paper", r);
                break;
            }
            out.paperMs.push_back(Ms(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - paperStart)));
            for (const auto& q : r.body["questions"])
                questions.push_back(q);
            ready = !questions.empty();
        } while (false);

        std::map<int64_t, int64_t> seqs;
        int64_t answered = 0; // questions answered so far
        // One save, sent until acknowledged; every answer other than ok is a failed save.
        auto save = [&](std::vector<double>& ms, int64_t& failed, int64_t* busy = nullptr) {
            const json& q = questions[rng() % questions.size()];
            const int64_t id = q["id"].get<int64_t>();
            const int64_t seq = ++seqs[id];
            const std::string value = testsupport::ScriptedAnswer(q, seq);
            ExamReply r = c.UntilAnswered(
                [&] {
                    ExamReply s = c.Save(attempt, id, seq, value);
                    ms.push_back(Ms(s.took));
                    if (!s.Ok()) {
                        ++failed;
                        // The web server's own refusal when its queue is full (plain text).
                        const bool full = s.status == 503 && s.body.is_null();
                        if (busy && full)
                            ++*busy;
                        else if (out.error.empty())
                            out.error = "save: " + s.Describe();
                    }
                    return s;
                },
                kRetry);
            if (!r.Ok())
                ++out.lostSaves;
            else if (seq == 1 && !value.empty() && answered < kQuestions)
                answeredAt[i][++answered] = sinceT0();
            return r.Ok();
        };
        if (ready) {
            // A save every 5 s, at a moment of its own within the interval.
            auto next =
                Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                                   0, std::chrono::milliseconds(kSaveInterval).count())(rng));
            const auto end = Clock::now() + sitting;
            for (; next < end; next += kSaveInterval) {
                std::this_thread::sleep_until(next);
                save(out.saveMs, out.failedSaves);
            }
        }
        // Everyone at once, as fast as the server takes them; in turns with the same number of
        // clients of Apache's static file, so that both see the machine alike.
        paced.arrive_and_wait();
        ExamineeClient a(ClientOptions(apachePort, i));
        Static& st = statics[i];
        for (int slice = 0; slice < kSlices; ++slice) {
            turn.arrive_and_wait();
            if (ready)
                while (Clock::now() < turnEnd)
                    out.rateSaves += save(out.rateSaveMs, out.failedRate, &out.busyRate) ? 1 : 0;
            turn.arrive_and_wait();
            while (Clock::now() < turnEnd) {
                ExamReply r = a.Get("/save.json");
                st.ms.push_back(Ms(r.took));
                if (r.status == 200 && r.body.is_object()) {
                    ++st.done;
                } else {
                    ++st.failed;
                    if (st.error.empty())
                        st.error = r.Describe();
                }
            }
        }
        turn.arrive_and_wait();
        if (ready) {
            ExamReply r = c.UntilAnswered([&] { return c.Handin(attempt); }, kRetry);
            out.handedIn = r.Ok() && r.body.value("state", "") == "submitted";
            if (!out.handedIn && out.error.empty())
                stop("hand-in", r);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < examinees; ++i)
        threads.emplace_back(sit, i);
    for (auto& t : threads)
        t.join();
    threads.clear();
    for (auto& t : rooms)
        t.join();
    const long rssPeakKiB = StatusKiB(winsvs, "VmHWM");
    const long rssNowKiB = StatusKiB(winsvs, "VmRSS");

    th::test::StopProcess(winsvs, 20000);
    th::test::StopProcess(apache, 20000);

    // The figures.
    std::vector<double> login, paperMs, saves, rateSaves, staticMs;
    int64_t failed = 0, lost = 0, rateDone = 0, rateFailed = 0, handedIn = 0, stopped = 0;
    int64_t staticDone = 0, staticFailed = 0, rateBusy = 0;
    std::string firstError, staticError;
    for (auto& e : results) {
        login.insert(login.end(), e.loginMs.begin(), e.loginMs.end());
        paperMs.insert(paperMs.end(), e.paperMs.begin(), e.paperMs.end());
        saves.insert(saves.end(), e.saveMs.begin(), e.saveMs.end());
        rateSaves.insert(rateSaves.end(), e.rateSaveMs.begin(), e.rateSaveMs.end());
        failed += e.failedSaves;
        lost += e.lostSaves;
        rateDone += e.rateSaves;
        rateFailed += e.failedRate;
        rateBusy += e.busyRate;
        handedIn += e.handedIn;
        stopped += !e.error.empty();
        if (firstError.empty())
            firstError = e.error;
    }
    for (auto& s : statics) {
        staticDone += s.done;
        staticFailed += s.failed;
        staticMs.insert(staticMs.end(), s.ms.begin(), s.ms.end());
        if (staticError.empty())
            staticError = s.error;
    }
    const double seconds = static_cast<double>(rateRun.count());
    const double saveRate = static_cast<double>(rateDone) / seconds;
    const double staticRate = static_cast<double>(staticDone) / seconds;
    const double ratio = staticRate > 0 ? saveRate / staticRate : 0;
    const double saveP50 = Percentile(saves, 0.50), saveP99 = Percentile(saves, 0.99);
    const double loginP99 = Percentile(login, 0.99);
    const double rssMb = static_cast<double>(rssPeakKiB) / 1024.0;
    auto goal = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf(
        "  paced saves: %zu (%.1f /s), failed %lld (never acknowledged %lld)   goal 0: %s\n",
        saves.size(), static_cast<double>(saves.size()) / static_cast<double>(sitting.count()),
        static_cast<long long>(failed), static_cast<long long>(lost),
        goal(failed == 0 && lost == 0));
    std::printf("  save p50 %.2f ms, p99 %.2f ms   goal p99 <= 50 ms: %s\n", saveP50, saveP99,
                goal(saveP99 <= 50));
    std::printf("  login p50 %.2f ms, p99 %.2f ms (%zu logins)   goal p99 <= 500 ms: %s\n",
                Percentile(login, 0.5), loginP99, login.size(), goal(loginP99 <= 500));
    std::printf("  start and paper p50 %.2f ms, p99 %.2f ms\n", Percentile(paperMs, 0.5),
                Percentile(paperMs, 0.99));
    std::printf("  winsvs RSS peak %.1f MB (now %.1f MB)   goal <= 300 MB: %s\n", rssMb,
                static_cast<double>(rssNowKiB) / 1024.0, goal(rssMb <= 300));
    std::printf("  saves as fast as taken: %.1f /s (p50 %.2f ms, p99 %.2f ms; failed %lld, of them "
                "%lld refused as busy, each sent again)\n",
                saveRate, Percentile(rateSaves, 0.5), Percentile(rateSaves, 0.99),
                static_cast<long long>(rateFailed), static_cast<long long>(rateBusy));
    std::printf("  Apache static file of %zu bytes: %.1f /s (p50 %.2f ms, p99 %.2f ms, failed "
                "%lld%s%s)\n",
                saveAnswer.size(), staticRate, Percentile(staticMs, 0.5),
                Percentile(staticMs, 0.99), static_cast<long long>(staticFailed),
                staticError.empty() ? "" : "; first: ", staticError.c_str());
    std::printf("  ratio saves / static %.3f   goal >= 0.5: %s\n", ratio, goal(ratio >= 0.5));
    // Where the time goes: CPU of each server per answer in the rate runs.
    const double tickUs = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    auto per = [&](long long ticks, int64_t n) {
        return n > 0 ? static_cast<double>(ticks) * tickUs / static_cast<double>(n) : 0.0;
    };
    std::printf("  CPU per save: backend %.0f us, database %.0f us, cache %.0f us; per static "
                "file: Apache %.0f us\n",
                per(cpu[0].backend, rateDone), per(cpu[0].database, rateDone),
                per(cpu[0].cache, rateDone), per(cpu[1].apache, staticDone));
    std::vector<double> roomAll;
    int64_t roomPolls = 0;
    std::string roomFailure;
    for (int k = 0; k < kInvigilators; ++k) {
        roomAll.insert(roomAll.end(), roomMs[k].begin(), roomMs[k].end());
        roomPolls += roomAnswers[k];
        if (roomFailure.empty())
            roomFailure = roomError[k];
    }
    const double roomP99 = Percentile(roomAll, 0.99);
    std::printf("  room pages (%d, long poll): %lld answers, update latency p50 %.0f ms, p99 %.0f "
                "ms over %zu updates%s%s   goal p99 <= 2000 ms: %s\n",
                kInvigilators, static_cast<long long>(roomPolls), Percentile(roomAll, 0.5), roomP99,
                roomAll.size(), roomFailure.empty() ? "" : "; failed: ", roomFailure.c_str(),
                goal(roomFailure.empty() && !roomAll.empty() && roomP99 <= 2000));
    std::printf("  handed in %lld of %d; examinees with an error %lld%s%s\n",
                static_cast<long long>(handedIn), examinees, static_cast<long long>(stopped),
                firstError.empty() ? "" : "; first: ", firstError.c_str());
    const bool met = failed == 0 && lost == 0 && rateFailed == 0 && saveP99 <= 50 &&
                     loginP99 <= 500 && rssMb <= 300 && ratio >= 0.5 && handedIn == examinees &&
                     roomFailure.empty() && roomP99 <= 2000;
    return met ? 0 : 1;
}
