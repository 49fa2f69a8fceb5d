// Service lifecycle of the panel against the fake service manager.
#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Tasks.h"
#include "panel/core/HeadlessCommands.h"
#include "panel/core/ServiceLifecycle.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/TestSupport.h"

#include "common/Net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using testsupport::FakeServiceControl;

namespace {
// Runs the panel's start, stop and status code against a fake service manager. A test puts
// services into chosen states, scripts how they misbehave, calls one panel function and then
// checks its result, the fake's call log and the files in a temporary folder. The second fixture
// adds a dispatcher queue, which the test thread has to pump while the start task runs on a thread
// of its own. The order of this list is the service order: status lines follow it, while lists of
// missing or failed services run backwards through it.
const std::vector<std::string> kAll = {"tshservice", "tshdata", "tshredis", "vrabackend"};

// Reads the kernel's name for this process, the name StartFailureSaysWhy expects for the holder of
// a port. Linux keeps at most 15 characters there, so a program name of 21 characters is compared
// by its first 15, not in full. The result is empty if the entry cannot be opened.
std::string ProgramName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// GoogleTest builds a new fixture object for each test, so states, scripts, logged calls and
// shortened limits do not carry over to the next one.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument makes setenv replace a value already present; with 0, the setting of
        // the person running the tests would stay in force.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // Failure details read the services' logs: never those of a stack on this machine.
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        // The panel looks for conf/data.ini and the fallback data/ folder below this folder, so
        // files written through WriteFile are the ones it finds.
        th::SetProgramFolder(dir.path());
        // A 2 ms poll keeps the waiting tests short, and the 2000 ms limits leave room for about a
        // thousand polls. Tests of a stuck service lower the limit themselves.
        timing.pollInterval = std::chrono::milliseconds(2);
        timing.startPendingLimit = std::chrono::milliseconds(2000);
        timing.stopLimit = std::chrono::milliseconds(2000);
    }
    // The program folder and the environment belong to the process, not to the fixture, and would
    // otherwise still point into this test's temporary folder afterwards.
    void TearDown() override {
        th::SetProgramFolder("");
        unsetenv("TESSARHOST_SERVICES_DIR");
    }

    // Some tests call this again halfway through to bring the services back to one known state,
    // including a service deleted in between.
    void AddAll(uint32_t state) {
        for (const auto& n : kAll)
            fake.Add(n, state);
    }
    // Compares whole log entries such as "Start tshdata". The log is held in a local variable so
    // that both iterators belong to the same container.
    size_t Count(const std::string& entry) {
        auto log = fake.CallLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
    }
    // Creates the parent folders first, because ofstream does not. An existing file is replaced,
    // which lets a test write conf/data.ini twice, and the temporary stream closes at the end of
    // the statement, so the text is on disk before the panel reads it.
    void WriteFile(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(dir / rel).parent_path());
        std::ofstream(dir / rel) << text;
    }

    testsupport::TempDir dir;
    FakeServiceControl fake;
    panel::LifecycleTiming timing;
};

// An unknown name comes back unchanged, and the match is case-sensitive: "TSHDATA" stays as it is
// instead of becoming "Tessar Host Data Services".
TEST_F(Lifecycle, DisplayNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"tshservice", "Tessar Host Http Services"},
        {"tshdata", "Tessar Host Data Services"},
        {"tshredis", "Tessar Host Redis Services"},
        {"vrabackend", "Tessar Host backend task service"},
        {"other", "other"},
        {"TSHDATA", "TSHDATA"},
    };
    for (const auto& [name, display] : cases)
        EXPECT_EQ(panel::ServiceDisplayName(name), display) << name;
}

// Missing means not registered, while not running also covers registered services in another
// state. With tshdata running and vrabackend pending, the first list holds the two unregistered
// services and the second holds those two plus vrabackend.
TEST_F(Lifecycle, OutListsHoldNamesInReverseServiceOrder) {
    fake.Add("tshdata", th::kServiceRunning);
    fake.Add("vrabackend", th::kServiceStartPending);
    std::vector<std::string> missing, notRunning;
    EXPECT_FALSE(panel::FindMissingServices(missing));
    EXPECT_EQ(missing, (std::vector<std::string>{"tshredis", "tshservice"}));
    EXPECT_FALSE(panel::AllServicesRunning(notRunning));
    EXPECT_EQ(notRunning, (std::vector<std::string>{"vrabackend", "tshredis", "tshservice"}));
    EXPECT_TRUE(panel::AnyServiceStarting());

    fake.Add("tshservice", th::kServiceRunning);
    fake.Add("tshredis", th::kServiceRunning);
    fake.SetState("vrabackend", th::kServiceRunning);
    // Emptied here so that the checks below do not depend on whether the functions clear or extend
    // the list they are given.
    missing.clear();
    notRunning.clear();
    EXPECT_TRUE(panel::FindMissingServices(missing));
    EXPECT_TRUE(missing.empty());
    EXPECT_TRUE(panel::AllServicesRunning(notRunning));
    EXPECT_TRUE(notRunning.empty());
    EXPECT_FALSE(panel::AnyServiceStarting());
}

// The four states stand in service order. Only 4 in every place counts as running; one differing
// value, be it a pending state, 1060 or 0, turns the whole view to not running, with start enabled
// and the other three actions disabled.
TEST_F(Lifecycle, StatusMapping) {
    struct Case {
        std::array<uint32_t, 4> states;
        bool running;
    } cases[] = {
        {{4, 4, 4, 4}, true},     {{4, 4, 1, 4}, false}, // tshredis stopped
        {{4, 2, 4, 4}, false},                           // still starting
        {{4, 4, 4, 3}, false},                           // still stopping
        {{1060, 4, 4, 4}, false},                        // not registered
        {{0, 0, 0, 0}, false},                           // no answer
    };
    for (const auto& c : cases) {
        panel::ServiceStatusView v = panel::RefreshServiceStatus(c.states);
        EXPECT_EQ(v.running, c.running);
        EXPECT_EQ(v.startEnabled, !c.running);
        EXPECT_EQ(v.stopEnabled, c.running);
        EXPECT_EQ(v.showInterfaceEnabled, c.running);
        EXPECT_EQ(v.backupEnabled, c.running);
        EXPECT_EQ(v.text, c.running ? "Services is running" : "Service is not running");
        EXPECT_EQ(v.color, c.running ? 0x008000u : 0xFF0000u);
    }
}

TEST_F(Lifecycle, StartServicesTouchesOnlyWhatIsNotRunning) {
    AddAll(th::kServiceRunning);
    EXPECT_TRUE(panel::StartServices());
    EXPECT_EQ(Count("Start tshservice") + Count("Start tshdata") + Count("Start tshredis") +
                  Count("Start vrabackend"),
              0u);

    fake.SetState("tshredis", th::kServiceStopped);
    // Drops the calls of the first round, so the counts below belong to the second call alone.
    fake.ClearCalls();
    EXPECT_TRUE(panel::StartServices());
    EXPECT_EQ(Count("Start tshredis"), 1u);
    EXPECT_EQ(Count("Start tshservice"), 0u);
}

// The return value tells whether the requests were accepted, so a single refusal among four makes
// it false.
TEST_F(Lifecycle, StartResultCombinesEveryRequest) {
    AddAll(th::kServiceStopped);
    fake.Script("vrabackend").failStart = true;
    EXPECT_FALSE(panel::StartServices());
    // The later requests are still made after a refused one.
    EXPECT_EQ(Count("Start tshservice"), 1u);
    EXPECT_EQ(Count("Start tshredis"), 1u);
}

// The first start leaves tshdata stopped, the log in the database's folder is deleted, and a
// second request follows, hence the count of 2. The folder comes from conf/data.ini, where
// "DataDir" is matched despite its capitals and the spaces around the equals sign.
TEST_F(Lifecycle, DatabaseGetsSecondAttemptAfterStaleLogIsDeleted) {
    AddAll(th::kServiceStopped);
    WriteFile("conf/data.ini", "[mysqld]\nport=58581\nDataDir = " + dir.path() + "db/\n");
    WriteFile("db/ib_logfile2", "stale");
    // A decoy in the fallback folder: its survival shows that the configured folder was used.
    WriteFile("data/ib_logfile2", "not the database's folder");
    fake.Script("tshdata").stateAfterStart = th::kServiceStopped; // dies while starting

    // True although the script stops the service again after the second attempt, because
    // acceptance is reported here, not the final state.
    EXPECT_TRUE(panel::StartServices()); // the second request was accepted
    EXPECT_EQ(Count("Start tshdata"), 2u);
    EXPECT_FALSE(fs::exists(dir / "db/ib_logfile2"));
    EXPECT_TRUE(fs::exists(dir / "data/ib_logfile2"));
}

// Start-pending means the process is alive and may have the log open, so the delete-and-retry path
// must not be taken. Without a conf/data.ini the database folder is data/.
TEST_F(Lifecycle, StartingDatabaseKeepsItsLogAndGetsOneRequest) {
    AddAll(th::kServiceStopped);
    WriteFile("data/ib_logfile2", "in use");
    fake.Script("tshdata").startPendingQueries = 5;
    EXPECT_TRUE(panel::StartServices());
    EXPECT_EQ(Count("Start tshdata"), 1u);
    EXPECT_TRUE(fs::exists(dir / "data/ib_logfile2"));
}

TEST_F(Lifecycle, StoppingDatabaseKeepsItsLog) {
    // Still shutting down after a stop that gave up waiting: the process writes its log.
    AddAll(th::kServiceStopped);
    fake.SetState("tshdata", th::kServiceStopPending);
    WriteFile("data/ib_logfile2", "in use");
    EXPECT_FALSE(panel::StartServices()); // a stopping service takes no start
    EXPECT_TRUE(fs::exists(dir / "data/ib_logfile2"));
}

// Covers a missing file, a value that is still a placeholder, and a real value. The last is found
// in a section written in capitals, after an unrelated section, and gains the closing slash that
// callers append file names to: "/srv/db" becomes "/srv/db/".
TEST_F(Lifecycle, DataFolderFallsBackToProgramFolder) {
    EXPECT_EQ(panel::DatabaseDataFolder(), dir.path() + "data/");
    WriteFile("conf/data.ini", "[mysqld]\ndatadir=%datadir%\n"); // template not yet filled
    EXPECT_EQ(panel::DatabaseDataFolder(), dir.path() + "data/");
    WriteFile("conf/data.ini", "[client]\nport=1\n[MYSQLD]\ndatadir=/srv/db\n");
    EXPECT_EQ(panel::DatabaseDataFolder(), "/srv/db/");
}

TEST_F(Lifecycle, UndeletableLogRaisesNamingTheFile) {
    AddAll(th::kServiceStopped);
    fake.Script("tshdata").stateAfterStart = th::kServiceStopped;
    // A folder with something in it cannot be removed like a file (also not by root).
    WriteFile("data/ib_logfile2/x", "");
    try {
        panel::StartServices();
        // FAIL records the failure and returns from the test, so the catch below does not mistake
        // it for the expected error.
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ib_logfile2"), std::string::npos) << e.what();
    }
}

// The callback is the caller's chance to register what is missing. It has to run before the start
// requests, since a service that is not registered cannot be started.
TEST_F(Lifecycle, StartSequenceRegistersMissingServicesFirst) {
    for (const char* n : {"tshservice", "tshdata", "tshredis"})
        fake.Add(n, th::kServiceStopped);
    bool registered = false;
    auto outcome = panel::RunStartSequence(timing, [&] {
        registered = true;
        ServiceCreate("vrabackend", "Tessar Host backend task service", "\"/x/bin/winsvs\"");
    });
    EXPECT_TRUE(registered);
    EXPECT_TRUE(outcome.allRunning);
    EXPECT_TRUE(outcome.requestsAccepted);
    auto log = fake.CallLog();
    auto created = std::find(log.begin(), log.end(), "Create vrabackend");
    auto started = std::find(log.begin(), log.end(), "Start vrabackend");
    // Both entries must exist before their order is compared: a missing start would be the end
    // iterator, which lies after any found entry and would let the order check pass.
    ASSERT_NE(created, log.end());
    ASSERT_NE(started, log.end());
    EXPECT_LT(created, started);
}

// Twenty pending answers at 2 ms per poll take roughly 40 ms, far below the 2000 ms limit. The
// empty callback is enough because all services are registered.
TEST_F(Lifecycle, StartSequenceWaitsWhileStartPending) {
    AddAll(th::kServiceStopped);
    fake.Script("tshdata").startPendingQueries = 20;
    auto outcome = panel::RunStartSequence(timing, {});
    EXPECT_TRUE(outcome.allRunning);
    EXPECT_FALSE(outcome.gaveUp);
    EXPECT_TRUE(outcome.notRunning.empty());
}

// INT_MAX pending answers never run out within the test, so only the 50 ms limit ends the wait.
// The other three services come up, which leaves one name in the list.
TEST_F(Lifecycle, StuckStartGivesUpAtTheLimitAndNamesTheService) {
    AddAll(th::kServiceStopped);
    fake.Script("tshredis").startPendingQueries = INT_MAX;
    timing.startPendingLimit = std::chrono::milliseconds(50);
    auto outcome = panel::RunStartSequence(timing, {});
    EXPECT_TRUE(outcome.gaveUp);
    EXPECT_FALSE(outcome.allRunning);
    EXPECT_EQ(outcome.notRunning, std::vector<std::string>{"tshredis"});
    EXPECT_EQ(panel::StartFailureMessage(outcome.notRunning),
              "Tessar Host Redis Services have failed to start, please check whether have "
              "enough memory or space, and try again.");
}

// The message joins display names with a comma and no space, in the order of the list it gets:
// tshredis, third in service order, comes before tshservice, which is first.
TEST_F(Lifecycle, FailureMessageListsFailedServicesInReverseOrder) {
    AddAll(th::kServiceStopped);
    fake.Script("tshservice").failStart = true;
    fake.Script("tshredis").failStart = true;
    auto outcome = panel::RunStartSequence(timing, {});
    EXPECT_FALSE(outcome.allRunning);
    EXPECT_EQ(panel::StartFailureMessage(outcome.notRunning),
              "Tessar Host Redis Services,Tessar Host Http Services have failed to start, please "
              "check whether have enough memory or space, and try again.");
}

// The defaults are read before anything is stored. The setting is text holding whole seconds, so
// "30" becomes a limit of 30 seconds.
TEST_F(Lifecycle, SettingsGiveTheLimits) {
    auto t = panel::TimingFromSettings();
    EXPECT_EQ(t.startPendingLimit, std::chrono::seconds(120));
    EXPECT_EQ(t.pollInterval, std::chrono::milliseconds(500));
    TNCRegistryKeyValue::SetKeyValue("servicestartlimit", "30", true);
    EXPECT_EQ(panel::TimingFromSettings().startPendingLimit, std::chrono::seconds(30));
}

// The start task on a task thread, its UI steps through a queue dispatcher.
class StartTask : public Lifecycle {
protected:
    // GoogleTest calls only the most derived SetUp, so the base setup has to be called by hand.
    void SetUp() override {
        Lifecycle::SetUp();
        th::SetDispatcher(&ui);
    }
    // The order matters: task threads may still use the dispatcher and the program folder, so they
    // are waited for before either is taken away.
    void TearDown() override {
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
        Lifecycle::TearDown();
    }
    // Each hook records its step, marked "off-ui" when it runs on the wrong thread, so a plain
    // comparison of the steps also checks the thread. The hooks capture the fixture, which
    // therefore has to outlive the task. registerMissing stays unset unless a test supplies it.
    panel::StartTaskHooks Hooks() {
        panel::StartTaskHooks h;
        h.openDashboard = [this] { steps.push_back(OnUi("dashboard")); };
        h.refreshStatus = [this] { steps.push_back(OnUi("refresh")); };
        h.showError = [this](const std::string& t) { steps.push_back(OnUi("error: " + t)); };
        h.closeProgress = [this] {
            steps.push_back(OnUi("close"));
            closed = true;
        };
        return h;
    }
    std::string OnUi(const std::string& s) { return ui.IsUiThread() ? s : "off-ui " + s; }
    // Pumps the queue on the test thread until closeProgress has run, and only then waits for the
    // task thread; while blocked in WaitAll, the test thread could not run queued steps. A failed
    // ASSERT leaves only this helper, not the calling test.
    void Run(bool automatic, panel::StartTaskHooks h) {
        panel::StartServicesTask(automatic, timing, std::move(h));
        ASSERT_TRUE(ui.RunUntil([this] { return closed.load(); }));
        TNWTaskThread::WaitAll();
    }

    th::QueueDispatcher ui;
    std::vector<std::string> steps;
    std::atomic<bool> closed{false};
};

TEST_F(StartTask, AutomaticStartWithAllRunningOpensDashboardWithoutRequests) {
    AddAll(th::kServiceRunning);
    Run(true, Hooks());
    EXPECT_EQ(steps, (std::vector<std::string>{"dashboard", "refresh", "close"}));
    // State queries are the only calls permitted here; a start, stop or create request would show
    // another op.
    for (const auto& c : fake.Calls())
        EXPECT_EQ(c.op, "State");
}

// The counterpart of the automatic case: the services are started and the status is refreshed, but
// the dashboard stays closed.
TEST_F(StartTask, ManualStartRefreshesWithoutDashboard) {
    AddAll(th::kServiceStopped);
    Run(false, Hooks());
    EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "close"}));
}

// Even an automatic start opens no dashboard when services fail; the error and the closing are the
// only steps.
TEST_F(StartTask, FailureShowsMessageAndDoesNotRefresh) {
    AddAll(th::kServiceStopped);
    fake.Script("tshservice").failStart = true;
    fake.Script("tshredis").failStart = true;
    Run(true, Hooks());
    ASSERT_EQ(steps.size(), 2u);
    // What follows the sentence depends on this machine: a port of the stack that another test
    // or a running stack holds is named after it.
    const std::string sentence =
        "error: Tessar Host Redis Services,Tessar Host Http Services have failed to start, "
        "please check whether have enough memory or space, and try again.";
    EXPECT_EQ(steps[0].substr(0, sentence.size()), sentence);
    // No log was written into the test's services folder, so the message must not announce any log
    // lines.
    EXPECT_EQ(steps[0].find("The last lines of its log"), std::string::npos) << steps[0];
    EXPECT_EQ(steps[1], "close");
}

// Whatever raises, the progress closes exactly once, after a message saying what failed.
TEST_F(StartTask, RaisingStepsStillCloseTheProgressWithAMessage) {
    struct Case {
        const char* what;
        std::function<void(panel::StartTaskHooks&)> arrange;
        const char* expected;
    } cases[] = {
        {"undeletable log",
         [this](panel::StartTaskHooks&) {
             fake.Script("tshdata").stateAfterStart = th::kServiceStopped;
             WriteFile("data/ib_logfile2/x", "");
         },
         "ib_logfile2"},
        {"registration fails",
         [this](panel::StartTaskHooks& h) {
             // Registration is attempted only when a service is missing, so one is removed to make
             // the throwing callback run.
             fake.Delete("vrabackend");
             h.registerMissing = [] { throw std::runtime_error("cannot write the registry"); };
         },
         "cannot write the registry"},
        {"refresh raises",
         [](panel::StartTaskHooks& h) {
             // This replacement records no step of its own, so the step before the closing must
             // come from showError.
             h.refreshStatus = [] { throw std::runtime_error("store unreadable"); };
         },
         "store unreadable"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case: the deleted service returns, the database script is cleared
        // and the undeletable folder goes. Without resetting closed, the wait in Run would end at
        // once on the old value.
        AddAll(th::kServiceStopped);
        fake.Script("tshdata") = {};
        fs::remove_all(dir / "data");
        steps.clear();
        closed = false;
        panel::StartTaskHooks h = Hooks();
        // Runs after Hooks() so that a case can replace single hooks.
        c.arrange(h);
        Run(false, h);
        // Guards the index size - 2 below, which would wrap around to a huge number with fewer
        // than two steps.
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps.back(), "close");
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "close"), 1);
        EXPECT_NE(steps[steps.size() - 2].find(c.expected), std::string::npos)
            << steps[steps.size() - 2];
    }
}

TEST_F(StartTask, StopWorkerPostsShowThenDoneAfterTheServicesStopped) {
    AddAll(th::kServiceRunning);
    fake.Script("tshdata").stopPendingQueries = 10;
    std::vector<std::string> posts;
    std::atomic<bool> done{false};
    // Guards posts against callbacks arriving on different threads; after WaitAll the list is read
    // without it.
    std::mutex m;
    panel::StopServicesWorker(
        timing,
        [&] {
            std::lock_guard lock(m);
            posts.push_back("show");
        },
        [&] {
            std::lock_guard lock(m);
            // The state is read inside the callback itself. The expected "done 1" thus shows that
            // tshdata had already stopped when the callback ran, in spite of its ten pending
            // answers.
            posts.push_back(std::string("done ") + std::to_string(ServiceState("tshdata")));
            done = true;
        });
    ASSERT_TRUE(ui.RunUntil([&] { return done.load(); }));
    TNWTaskThread::WaitAll();
    EXPECT_EQ(posts, (std::vector<std::string>{"show", "done 1"}));
    for (const auto& n : kAll)
        EXPECT_EQ(ServiceState(n), th::kServiceStopped) << n;
}

// Giving up returns false and leaves the service in stop-pending; nothing forces it into another
// state.
TEST_F(Lifecycle, StopSequenceGivesUpOnAStuckService) {
    AddAll(th::kServiceRunning);
    fake.Script("tshservice").stopPendingQueries = INT_MAX;
    timing.stopLimit = std::chrono::milliseconds(50);
    EXPECT_FALSE(panel::RunStopSequence(timing));
    EXPECT_EQ(ServiceState("tshservice"), th::kServiceStopPending);
}

// Headless commands.
TEST_F(Lifecycle, StatusCommand) {
    AddAll(th::kServiceRunning);
    std::ostringstream out;
    EXPECT_EQ(panel::RunStatusCommand(out), 0);
    EXPECT_EQ(out.str(), "tshservice\tTessar Host Http Services\trunning\n"
                         "tshdata\tTessar Host Data Services\trunning\n"
                         "tshredis\tTessar Host Redis Services\trunning\n"
                         "vrabackend\tTessar Host backend task service\trunning\n");
    fake.SetState("tshredis", th::kServiceStopped);
    fake.SetState("vrabackend", th::kServiceStopped);
    fake.Delete("vrabackend");
    out.str("");
    EXPECT_EQ(panel::RunStatusCommand(out), 3);
    EXPECT_NE(out.str().find("tshredis\tTessar Host Redis Services\tstopped\n"), std::string::npos);
    EXPECT_NE(out.str().find("vrabackend\tTessar Host backend task service\tnot registered\n"),
              std::string::npos);
}

// The first run registers the missing tshdata, starts everything and ends with the dashboard
// address. The second meets a service stuck in start-pending and must return 1, explain itself on
// the error stream and print no address.
TEST_F(Lifecycle, StartCommand) {
    AddAll(th::kServiceStopped);
    fake.Delete("tshdata");
    std::ostringstream out, err;
    int registrations = 0;
    auto reg = [&] {
        ++registrations;
        ServiceCreate("tshdata", "Tessar Host Data Services", "\"/x/bin/tessarhostdata\"");
    };
    EXPECT_EQ(panel::RunStartCommand(out, err, timing, reg), 0);
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(err.str(), "");
    // The address to open ends the output.
    const std::string dashboard = "Dashboard: http://" + FirstLocalIP() + ":5858/index.php?";
    EXPECT_NE(out.str().find(dashboard), std::string::npos) << out.str();
    EXPECT_EQ(out.str().back(), '\n');
    // Checks that the address begins the last line. The search starts before the final newline and
    // must find the newline directly in front of the address: in "ab\nDashboard\n", 13 characters
    // long, it starts at 11 and finds 2, one less than the 3 where the address begins.
    EXPECT_EQ(out.str().rfind('\n', out.str().size() - 2), out.str().find(dashboard) - 1);

    fake.SetState("tshredis", th::kServiceStopped);
    fake.Script("tshredis").startPendingQueries = INT_MAX;
    timing.startPendingLimit = std::chrono::milliseconds(30);
    out.str("");
    EXPECT_EQ(panel::RunStartCommand(out, err, timing, reg), 1);
    EXPECT_NE(err.str().find("Tessar Host Redis Services have failed to start"), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("Gave up waiting"), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("Dashboard:"), std::string::npos);
    EXPECT_NE(out.str().find("tshredis\tTessar Host Redis Services\tstarting\n"),
              std::string::npos);
}

// A service that does not come up is named with what can be told: a port another program
// holds (and which program) and the end of its log.
TEST_F(Lifecycle, StartFailureSaysWhy) {
    // The log is looked up in the services folder under the service's name with ".log" added.
    WriteFile("services/tshredis.log", "line 1\n# Could not create server TCP listening socket "
                                       "127.0.0.1:58582: bind: Address already in use\n");
    AddAll(th::kServiceStopped);
    // The cache's port, held by this test process where the stack would listen.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows the bind while old connections on the port are still in TIME_WAIT. On Linux it does
    // not allow it while another socket listens there.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(58582);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // False when something else already listens on the port, such as a running stack; the check
    // that names this process as the holder is then skipped.
    const bool held =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    // Must be gathered while the socket is still open, since closing it frees the port.
    std::string details = panel::StartFailureDetails({"tshredis", "tshservice"});
    ::close(fd);
    // With position 0, rfind matches only at the very beginning, so this checks merely what the
    // text does not start with.
    EXPECT_EQ(details.rfind("Tessar Host Http Services (tshservice):", 0), std::string::npos);
    EXPECT_NE(details.find("Tessar Host Redis Services (tshredis):\n"), std::string::npos);
    if (held) {
        EXPECT_NE(details.find("Port 58582 is in use by " + ProgramName() + " (pid " +
                               std::to_string(::getpid()) + ")."),
                  std::string::npos)
            << details;
    }
    EXPECT_NE(details.find("line 1\n# Could not create server TCP listening socket "
                           "127.0.0.1:58582: bind: Address already in use"),
              std::string::npos)
        << details;
    // No log: at most the port, when a running stack holds it.
    EXPECT_EQ(panel::StartFailureDetails({"tshdata"}).find("The last lines of its log"),
              std::string::npos);
}

// -stop stops a service stuck in start-pending too, and names what did not stop.
TEST_F(Lifecycle, StopTakesStartPendingServicesAndNamesTheRest) {
    AddAll(th::kServiceRunning);
    fake.SetState("vrabackend", th::kServiceStartPending);
    std::ostringstream out, err;
    EXPECT_EQ(panel::RunStopCommand(out, err, timing), 0) << err.str();
    EXPECT_EQ(Count("Stop vrabackend"), 1u);

    // Puts all services back to running, as the first stop has ended them.
    AddAll(th::kServiceRunning);
    fake.Script("tshredis").failStop = true;
    timing.stopLimit = std::chrono::milliseconds(30);
    EXPECT_EQ(panel::RunStopCommand(out, err, timing), 1);
    // Besides the display name, the message gives the service name and its present state; tshredis
    // refused the stop and so is still "running".
    EXPECT_NE(err.str().find("These services have not stopped: Tessar Host Redis Services "
                             "(tshredis, running)."),
              std::string::npos)
        << err.str();
}

// Three pending answers are waited out without repeating the request, hence one stop call.
TEST_F(Lifecycle, StopCommand) {
    AddAll(th::kServiceRunning);
    fake.Script("tshdata").stopPendingQueries = 3;
    std::ostringstream out, err;
    EXPECT_EQ(panel::RunStopCommand(out, err, timing), 0);
    EXPECT_EQ(Count("Stop tshdata"), 1u);

    // The other services are already stopped from the first run, so only tshredis can make the
    // second one fail.
    fake.SetState("tshredis", th::kServiceRunning);
    fake.Script("tshredis").failStop = true;
    timing.stopLimit = std::chrono::milliseconds(30);
    EXPECT_EQ(panel::RunStopCommand(out, err, timing), 1);
    EXPECT_NE(err.str().find("These services have not stopped: Tessar Host Redis Services"),
              std::string::npos);
}

} // namespace
