// Answers survive crashes of the exam server: on the real staged stack, 30 examinees sit a
// published paper of 20 questions at once, each saving all the time; in the middle the
// backend is killed with SIGKILL and started again the way the panel starts it, then the
// database the same way. The examinees' clients send every save the server did not
// acknowledge again until it does. Afterwards every acknowledged save is in the database
// (the highest sequence of each question with its value), no attempt's deadline moved, the
// server's clock went on with the wall's, and every examinee handed in.
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "tests/support/ChildRun.h"
#include "tests/support/ExamSetup.h"
#include "tests/support/ExamineeClient.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ExamineeClient;
using testsupport::ExamReply;
using testsupport::WaitFor;

namespace {

const std::vector<std::string>& kServices = testsupport::StackServices();
constexpr int kExaminees = 30;
constexpr int kQuestions = 20;
constexpr int kTimeLimitMin = 30;
// Saves each examinee gets acknowledged between two events (start, each restart, the end).
constexpr int kAcksPerPhase = 15;
constexpr auto kStartLimit = 120s;
constexpr auto kPhaseLimit = 120s;
const std::string kClass = "三班";
// The clients' patience while the server is away: bounded, and longer than any restart here.
const testsupport::RetryPolicy kRetry{100ms, 2000ms, 180000ms};

std::string Login(int i) {
    return (i < 9 ? "e0" : "e") + std::to_string(i + 1);
}

// A client of the stack's web port from a computer of its own.
testsupport::ExamineeClientOptions From(const std::string& address) {
    testsupport::ExamineeClientOptions o;
    o.localAddress = address;
    return o;
}

// Rows of the database client's tab-separated output, header line dropped.
std::vector<std::vector<std::string>> Rows(const std::string& output) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(output);
    std::string line;
    for (bool header = true; std::getline(in, line);) {
        if (std::exchange(header, false))
            continue;
        std::vector<std::string> cells;
        std::istringstream cellsIn(line);
        for (std::string cell; std::getline(cellsIn, cell, '\t');)
            cells.push_back(cell);
        rows.push_back(std::move(cells));
    }
    return rows;
}

// What one examinee's script did and saw.
struct Sitting {
    int index = 0;
    int64_t attempt = 0;
    int64_t deadline = 0;     // from the start's answer
    int64_t lastDeadline = 0; // from the paper read again at the end
    json answersAtEnd;        // the paper's answers read at the end
    std::string handedIn;     // the state the hand-in answered
    std::vector<std::string> failures;
    std::atomic<int> acks{0};
    int retried = 0; // saves that took more than one try
    std::chrono::milliseconds longestSave{0};
};

class ExamRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own service registry first: whatever fails below, the tear-down then
        // stops and deletes only the test's services.
        for (const char* d : {"services", "config", "tmp"})
            fs::create_directories(dir / d);
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        for (uint16_t port : {5858, 58580, 58581, 58582, 15858})
            ASSERT_TRUE(WaitFor([port] { return th::test::LoopbackPortFree(port); }, 30s))
                << "port " << port << " is in use; is another stack running?";
        // Apache's workers (www-data when root runs the test) must reach the site.
        ::chmod(dir.path().c_str(), 0755);
        folder = dir.path() + "Tessar Host/";
    }
    void TearDown() override {
        EXPECT_TRUE(testsupport::StopAndDeleteStack(120s)) << "a service still runs";
        if (HasFailure())
            testsupport::PrintServiceLogs({"vrabackend", "tshdata"}, 6000);
        unsetenv("TESSARHOST_SERVICES_DIR");
        unsetenv("XDG_CONFIG_HOME");
    }

    th::ProcessResult Run(std::vector<std::string> argv, const std::string& input = "") {
        return testsupport::RunTool(std::move(argv), dir.path(), input);
    }
    th::ProcessResult Sql(const std::string& sql) {
        return Run({folder + "bin/mysql", "--user=root", "--port=58581", "tessarhost"}, sql);
    }
    th::ProcessResult Admin(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> argv = {folder + "bin/winsvs", "-config",
                                         folder + "conf/backend.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, input);
    }

    // A crash: the service's whole process group ends at once, without a chance to clean up.
    void Crash(const std::string& service) {
        std::ifstream in(dir / ("services/" + service + ".pid"));
        pid_t pid = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pid=", 0) == 0)
                pid = static_cast<pid_t>(std::stol(line.substr(4)));
        ASSERT_GT(pid, 1) << service << " has no recorded process";
        ASSERT_EQ(::kill(-pid, SIGKILL), 0) << service << ": " << std::strerror(errno);
        ASSERT_TRUE(WaitFor([&] { return ServiceState(service) == th::kServiceStopped; }, 30s))
            << service << " still runs after SIGKILL";
    }
    // Started as the panel starts it, and running once its port listens.
    void StartService(const std::string& service) {
        ASSERT_TRUE(ServiceStart(service)) << service;
        ASSERT_TRUE(
            WaitFor([&] { return ServiceState(service) == th::kServiceRunning; }, kStartLimit))
            << service << " state " << ServiceState(service);
    }

    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(ExamRestartTest, AcknowledgedSavesSurviveCrashesOfBackendAndDatabase) {
    auto staged = Run({"cmake", "--install", TH_BINARY_DIR, "--prefix", folder});
    ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;
    auto install = Run({folder + "tessarhost", "-install", "-svs"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    for (const auto& s : kServices)
        ASSERT_TRUE(ServiceStart(s)) << s;
    ASSERT_TRUE(
        WaitFor([] { return testsupport::AllServicesReport(th::kServiceRunning); }, kStartLimit));

    // A teacher, the administrator, a class of examinees and one more who probes the server.
    th::ProcessResult teacher;
    ASSERT_TRUE(WaitFor(
        [&] {
            teacher = Admin({"user", "set", "teacher1", "--rights", "upload"}, "Teacher-pass-1\n");
            return teacher.exitCode == 0;
        },
        60s))
        << teacher.output << teacher.error;
    auto admin = Admin({"user", "set", "admin"}, "Admin-pass-2\n");
    ASSERT_EQ(admin.exitCode, 0) << admin.error;
    {
        std::ofstream csv(dir / "examinees.csv");
        csv << "登录名,姓名,班级\n";
        for (int i = 0; i < kExaminees; ++i)
            csv << Login(i) << ",Examinee " << i + 1 << "," << kClass << "\n";
        csv << "probe,Probe," << kClass << "\n";
    }
    auto examinees = Admin({"examinees", "import", dir / "examinees.csv"});
    ASSERT_EQ(examinees.exitCode, 0) << examinees.output << examinees.error;

    // The questions through the uploader's calls, the paper through the dashboard's.
    const json backend = json::parse(testsupport::ReadFile(folder + "conf/backend.json"));
    testsupport::PublishedPaper paper;
    try {
        testsupport::ExamSetup setup("127.0.0.1", 5858);
        const std::string xlsx = testsupport::QuestionTemplateXlsx(
            dir / "questions.xlsx", testsupport::ScriptableQuestions(kQuestions));
        ASSERT_EQ(setup.ImportQuestions("teacher1", "Teacher-pass-1",
                                        backend.value("clientToken", ""), xlsx),
                  kQuestions);
        setup.DashboardLogin("admin", "Admin-pass-2");
        const auto bank = setup.BankQuestions();
        ASSERT_EQ(bank.size(), static_cast<size_t>(kQuestions));
        testsupport::PaperSpec spec;
        spec.title = "Crash drill";
        spec.timeLimitMin = kTimeLimitMin;
        spec.className = kClass;
        paper = setup.Publish(spec, bank);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(paper.codes.size(), static_cast<size_t>(kExaminees + 1));

    // The probe: its own attempt, so that its time call also reaches the database.
    ExamineeClient probe(From("127.0.10.200"));
    ASSERT_TRUE(probe.Login("probe", paper.codes.at("probe")).Ok());
    ExamReply probeStart = probe.Start(paper.id);
    ASSERT_TRUE(probeStart.Ok()) << probeStart.Describe();
    const int64_t probeAttempt = probeStart.body["attempt"]["id"].get<int64_t>();
    // The server answers its time call: the process listens, its stores answer.
    auto ready = [&] { return probe.Time(probeAttempt).Ok(); };

    // The examinees: each saves the next answer as soon as the last one is acknowledged.
    enum class Phase { Sitting, Finish };
    std::atomic<Phase> phase{Phase::Sitting};
    std::atomic<bool> crashed{false};
    // Set when the test has failed already: the clients stop sending again at once.
    std::atomic<bool> abandon{false};
    std::mutex m;
    std::condition_variable progress;
    std::vector<std::unique_ptr<Sitting>> sittings;
    for (int i = 0; i < kExaminees; ++i) {
        sittings.push_back(std::make_unique<Sitting>());
        sittings.back()->index = i;
    }
    std::vector<std::unique_ptr<ExamineeClient>> clients;
    for (int i = 0; i < kExaminees; ++i)
        clients.push_back(
            std::make_unique<ExamineeClient>(From("127.0.10." + std::to_string(i + 1))));
    auto sit = [&](Sitting& s, ExamineeClient& c) {
        auto fail = [&](const std::string& what, const ExamReply& r) {
            {
                std::lock_guard lock(m);
                s.failures.push_back(what + ": " + r.Describe());
            }
            progress.notify_all();
        };
        ExamReply r =
            c.UntilAnswered([&] { return c.Login(Login(s.index), paper.codes.at(Login(s.index))); },
                            kRetry, nullptr, &abandon);
        if (!r.Ok())
            return fail("login", r);
        r = c.UntilAnswered([&] { return c.Start(paper.id); }, kRetry, nullptr, &abandon);
        if (!r.Ok())
            return fail("start", r);
        s.attempt = r.body["attempt"]["id"].get<int64_t>();
        s.deadline = r.body["attempt"]["deadline"].get<int64_t>();
        r = c.UntilAnswered([&] { return c.Attempt(s.attempt); }, kRetry, nullptr, &abandon);
        if (!r.Ok())
            return fail("paper", r);
        const json questions = r.body["questions"];
        if (questions.size() != static_cast<size_t>(kQuestions))
            return fail("paper of " + std::to_string(questions.size()) + " questions", r);
        std::map<int64_t, int64_t> seqs;
        std::mt19937 pick(static_cast<unsigned>(s.index));
        while (phase != Phase::Finish) {
            const json& q = questions[pick() % questions.size()];
            const int64_t id = q["id"].get<int64_t>();
            const int64_t seq = ++seqs[id];
            int tries = 0;
            const auto began = std::chrono::steady_clock::now();
            r = c.UntilAnswered(
                [&] {
                    ExamReply one = c.Save(s.attempt, id, seq, testsupport::ScriptedAnswer(q, seq));
                    // While every server runs, every save is taken at once.
                    if (!one.Ok() && !crashed) {
                        std::lock_guard lock(m);
                        s.failures.push_back("save before any crash: " + one.Describe());
                    }
                    return one;
                },
                kRetry, &tries, &abandon);
            s.retried += tries > 1;
            s.longestSave =
                std::max(s.longestSave, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began));
            if (!r.Ok())
                return fail("save of question " + std::to_string(id), r);
            {
                std::lock_guard lock(m);
                ++s.acks;
            }
            progress.notify_all();
        }
        // Read back as a page reloaded now would: the answers and the deadline.
        r = c.UntilAnswered([&] { return c.Attempt(s.attempt); }, kRetry, nullptr, &abandon);
        if (!r.Ok())
            return fail("paper at the end", r);
        s.lastDeadline = r.body["attempt"]["deadline"].get<int64_t>();
        s.answersAtEnd = r.body["answers"];
        r = c.UntilAnswered([&] { return c.Handin(s.attempt); }, kRetry, nullptr, &abandon);
        if (!r.Ok())
            return fail("hand-in", r);
        s.handedIn = r.body.value("state", "");
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kExaminees; ++i)
        threads.emplace_back(sit, std::ref(*sittings[i]), std::ref(*clients[i]));
    // Ends the sitting whatever happens below, so that no thread outlives the test.
    struct Finish {
        std::atomic<Phase>& phase;
        std::atomic<bool>& abandon;
        std::vector<std::thread>& threads;
        ~Finish() {
            abandon = ::testing::Test::HasFailure();
            phase = Phase::Finish;
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    } finish{phase, abandon, threads};

    // Every examinee got kAcksPerPhase more saves acknowledged (or stopped on a failure).
    auto everyoneSaved = [&](const std::vector<int>& before) {
        std::unique_lock lock(m);
        return progress.wait_for(lock, kPhaseLimit, [&] {
            for (size_t i = 0; i < sittings.size(); ++i)
                if (sittings[i]->acks < before[i] + kAcksPerPhase && sittings[i]->failures.empty())
                    return false;
            return true;
        });
    };
    auto counts = [&] {
        std::lock_guard lock(m);
        std::vector<int> out;
        for (const auto& s : sittings)
            out.push_back(s->acks);
        return out;
    };
    // The server's clock against the wall's, read by the probe.
    auto serverTime = [&] {
        ExamReply t = probe.Time(probeAttempt);
        return std::pair{t.Ok() ? t.body["serverTime"].get<int64_t>() : int64_t{0},
                         std::chrono::steady_clock::now()};
    };
    auto clockWentOn = [&](const std::pair<int64_t, std::chrono::steady_clock::time_point>& a,
                           const std::pair<int64_t, std::chrono::steady_clock::time_point>& b) {
        const int64_t wall =
            std::chrono::duration_cast<std::chrono::milliseconds>(b.second - a.second).count();
        EXPECT_NEAR(static_cast<double>(b.first - a.first), static_cast<double>(wall), 2000.0)
            << "the server's clock did not go on with the wall's";
    };

    ASSERT_TRUE(everyoneSaved(std::vector<int>(kExaminees, 0))) << "the sitting did not start";

    // A crash of a service in the middle of the saves, its restart, and saving going on.
    auto outage = [&](const std::string& service) {
        const auto before = serverTime();
        ASSERT_GT(before.first, 0);
        crashed = true;
        ASSERT_NO_FATAL_FAILURE(Crash(service));
        const auto down = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(StartService(service));
        ASSERT_TRUE(WaitFor(ready, 60s)) << "the site does not answer after the restart";
        std::cerr << service << " away for "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - down)
                         .count()
                  << " ms\n";
        clockWentOn(before, serverTime());
        ASSERT_TRUE(everyoneSaved(counts())) << "saving did not go on after the restart";
    };
    {
        SCOPED_TRACE("the backend");
        ASSERT_NO_FATAL_FAILURE(outage("vrabackend"));
    }
    {
        SCOPED_TRACE("the database");
        ASSERT_NO_FATAL_FAILURE(outage("tshdata"));
    }

    phase = Phase::Finish;
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(probe.Handin(probeAttempt).Ok());

    // What the database holds.
    auto attempts = Sql("SELECT id, started_at, deadline, state, closed_at FROM attempts;\n");
    ASSERT_EQ(attempts.exitCode, 0) << attempts.error;
    std::map<int64_t, std::vector<std::string>> attemptRows;
    for (auto& row : Rows(attempts.output))
        attemptRows[std::stoll(row[0])] = row;
    auto answers = Sql("SELECT attempt_id, question_id, seq, value FROM answers;\n");
    ASSERT_EQ(answers.exitCode, 0) << answers.error;
    std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, std::string>> stored;
    for (auto& row : Rows(answers.output)) {
        ASSERT_EQ(row.size(), 4u);
        stored[{std::stoll(row[0]), std::stoll(row[1])}] = {std::stoll(row[2]), row[3]};
    }

    // The outages came in the middle of the saves: some had to be sent again.
    int retried = 0;
    std::chrono::milliseconds longest{0};
    size_t acknowledged = 0;
    for (int i = 0; i < kExaminees; ++i) {
        retried += sittings[i]->retried;
        longest = std::max(longest, sittings[i]->longestSave);
        acknowledged += clients[i]->Acks().size();
    }
    std::cerr << acknowledged << " saves acknowledged, " << retried
              << " of them sent more than once; the longest took " << longest.count() << " ms\n";
    EXPECT_GT(retried, 0) << "no save met an outage";

    for (int i = 0; i < kExaminees; ++i) {
        const Sitting& s = *sittings[i];
        SCOPED_TRACE(Login(i));
        for (const auto& f : s.failures)
            ADD_FAILURE() << f;
        ASSERT_TRUE(attemptRows.count(s.attempt));
        const auto& row = attemptRows[s.attempt];
        // The deadline stored at the start, unchanged, and the time limit from the start.
        EXPECT_EQ(std::stoll(row[2]), s.deadline);
        EXPECT_EQ(s.lastDeadline, s.deadline);
        EXPECT_EQ(s.deadline - std::stoll(row[1]), int64_t{kTimeLimitMin} * 60000);
        EXPECT_EQ(row[3], "submitted");
        EXPECT_EQ(s.handedIn, "submitted");
        // The highest acknowledged sequence of each question, with its value, is the stored
        // answer, in the database and in the paper read back.
        std::map<int64_t, const testsupport::SaveAck*> last;
        for (const auto& a : clients[i]->Acks()) {
            EXPECT_EQ(a.storedSeq, a.seq) << "question " << a.question;
            auto& l = last[a.question];
            if (!l || a.seq > l->seq)
                l = &a;
        }
        EXPECT_GE(clients[i]->Acks().size(), static_cast<size_t>(3 * kAcksPerPhase));
        for (const auto& [question, ack] : last) {
            SCOPED_TRACE("question " + std::to_string(question));
            auto it = stored.find({s.attempt, question});
            ASSERT_NE(it, stored.end()) << "an acknowledged answer is missing";
            EXPECT_EQ(it->second.first, ack->seq);
            EXPECT_EQ(it->second.second, ack->value);
            const json& seen = s.answersAtEnd[std::to_string(question)];
            EXPECT_EQ(seen.value("seq", int64_t{0}), ack->seq);
            EXPECT_EQ(seen.value("value", ""), ack->value);
        }
        // Nothing stored that the examinee did not send.
        size_t storedOfAttempt = 0;
        for (const auto& [key, value] : stored)
            storedOfAttempt += key.first == s.attempt;
        EXPECT_EQ(storedOfAttempt, last.size());
    }
}

} // namespace
