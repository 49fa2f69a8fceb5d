/*
 * Drives the service functions through whole lifecycles: create, start, poll until running, stop,
 * poll until stopped, delete. The Registry tests use the real backend, which keeps its files in
 * the folder named by TESSARHOST_SERVICES_DIR and runs th_fake_service as the service, with
 * options that delay its listening, its exit or its answer to SIGTERM. Backends runs one sequence
 * against both that backend and the in-memory fake, and the last test checks the fake's scripting.
 * The environment variable and the installed service control are process-wide, so the fixtures set
 * them before a test and stop services before letting go.
 */
#include "common/Listeners.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "tests/support/ChildRun.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using th::test::FreeLoopbackPort;

// The distinct states seen, in order, until target (or 20 s pass). Polling is the API here.
std::vector<uint32_t> StatesUntil(const std::string& name, uint32_t target) {
    // Only changes are recorded: polls that read pending, pending, running give two entries. A
    // state shorter than the 20 ms pause can be missed, so tests that expect a pending state make
    // the service hold it for hundreds of milliseconds. After the deadline the last entry is
    // whatever state the service was stuck in.
    std::vector<uint32_t> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        uint32_t state = ServiceState(name);
        if (seen.empty() || seen.back() != state)
            seen.push_back(state);
        if (state == target || std::chrono::steady_clock::now() > deadline)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns the state actually reached, so comparing it with the target shows on failure where the
// service got stuck.
uint32_t FinalState(const std::string& name, uint32_t target) {
    return StatesUntil(name, target).back();
}

// Leaves no test service running behind a test.
void StopAndWait(const std::string& name) {
    uint32_t state = ServiceState(name);
    if (state == th::kServiceRunning || state == th::kServiceStartPending)
        ServiceStop(name);
    // A range, so that a service already stopping, which is sent no second stop, is waited for
    // too. A service that was stopped or absent at the outset skips the wait, since an absent one
    // would never reach the stopped state and would use up the full 20 seconds.
    if (state >= th::kServiceStartPending && state <= th::kServiceRunning)
        StatesUntil(name, th::kServiceStopped);
}

// Only the program path is quoted, as it may hold blanks; the options are appended as they are, so
// a caller quotes its own where needed.
std::string FakeServiceCommand(const std::string& options) {
    return th::QuoteArgument(testsupport::TestProgram("th_fake_service")) + " " + options;
}

// A registry of its own in a temporary folder; services left running are stopped at the end.
class Registry : public testing::Test {
protected:
    // A null control selects the real backend, whatever an earlier test installed. The services
    // folder is only named here, not created: the backend makes it with the first service, and
    // FalseAnswersAndUnknownNames relies on that.
    Registry() {
        th::SetServiceControl(nullptr);
        dir_ = temp_ / "services";
        ::setenv("TESSARHOST_SERVICES_DIR", dir_.c_str(), 1);
    }
    // The services must be stopped while the variable still points at their folder, because they
    // are looked up through it. Members are destroyed after this body, so the folder itself is
    // still there as well.
    ~Registry() override {
        for (const auto& name : names_)
            StopAndWait(name);
        ::unsetenv("TESSARHOST_SERVICES_DIR");
    }
    bool Create(const std::string& name, const std::string& commandLine,
                std::optional<uint16_t> port = std::nullopt) {
        // Noted before the attempt, so a service is cleaned up even when the test gives up right
        // after creating it. Refused and repeated names end up here too and find nothing left to
        // stop.
        names_.push_back(name);
        return th::ServiceCreateEx(name, "Display of " + name, commandLine, port);
    }
    std::string Pid(const std::string& name) { return dir_ + "/" + name + ".pid"; }
    // With the error code a missing folder gives an empty list instead of an exception. Directory
    // order is unspecified, hence the sort, which puts .lock before the names that begin with a
    // letter.
    std::vector<std::string> Files() {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec))
            files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        return files;
    }

    testsupport::TempDir temp_;
    std::string dir_;
    std::vector<std::string> names_;
};

TEST_F(Registry, StartGoesThroughStartPendingUntilThePortAccepts) {
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(Create(
        "svc", FakeServiceCommand("--port " + std::to_string(port) + " --delay-ms 800"), port));
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped);
    ASSERT_TRUE(ServiceStart("svc"));
    // The 800 ms delay leaves room for some forty polls before the port opens, so the pending
    // state is sure to be seen.
    EXPECT_EQ(StatesUntil("svc", th::kServiceRunning),
              (std::vector<uint32_t>{th::kServiceStartPending, th::kServiceRunning}));
    EXPECT_FALSE(ServiceStart("svc")) << "already running";
    // Without a readiness port a live service counts as running at once.
    ASSERT_TRUE(Create("plain", FakeServiceCommand("")));
    ASSERT_TRUE(ServiceStart("plain"));
    // Asked once, without polling: with no port given there is no pending phase to wait out.
    EXPECT_EQ(ServiceState("plain"), th::kServiceRunning);
}

// Readiness is the service's own listening socket, on whatever address it listens; another
// program on the port does not make it ready.
TEST_F(Registry, ReadyWhereTheServiceListensNotWhereAnotherDoes) {
    struct Case {
        const char* what;
        std::string address;
        bool portTaken;
        // The state the service comes to rest in. With its port already taken it cannot listen, so
        // it ends as stopped although something does accept connections there.
        uint32_t settled;
    };
    const std::vector<Case> cases = {
        {"listens on another loopback address", "127.0.0.3", false, th::kServiceRunning},
        {"listens on every address", "0.0.0.0", false, th::kServiceRunning},
        {"the port is held by another program", "127.0.0.1", true, th::kServiceStopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t port = FreeLoopbackPort();
        std::unique_ptr<th::ChildProcess> holder;
        if (c.portTaken) {
            th::ProcessSpec spec;
            spec.argv = {testsupport::TestProgram("th_fake_service"), "--port",
                         std::to_string(port)};
            // Gives the test the holder's output to read, so the read below blocks until the
            // program has really started.
            spec.output = th::ProcessSpec::Output::Separate;
            holder = th::ChildProcess::Start(spec);
            char buf[16];
            ASSERT_GT(holder->ReadOutput(buf, sizeof buf), 0u); // "started"
            // It prints before it listens; polling the socket table is the API here.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (th::PortHolders(port).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // If the wait above ran out, at() throws on the empty list and the test fails, where
            // indexing would be undefined behaviour.
            EXPECT_EQ(th::PortHolders(port).at(0).pid, holder->Pid());
            EXPECT_EQ(th::PortHolders(port).at(0).program, "th_fake_service");
        }
        // The loop variable is a reference into the vector, so the pointer difference is the row's
        // index: svc0, svc1, svc2. A name for each row keeps their files apart.
        const std::string name = std::string("svc") + std::to_string(&c - cases.data());
        ASSERT_TRUE(Create(name,
                           FakeServiceCommand("--port " + std::to_string(port) + " --address " +
                                              c.address + " --delay-ms 300"),
                           port));
        ASSERT_TRUE(ServiceStart(name));
        EXPECT_EQ(FinalState(name, c.settled), c.settled);
        // The result is ignored because in the last case the service has already stopped and the
        // request answers false.
        ServiceStop(name);
        FinalState(name, th::kServiceStopped);
        if (holder) {
            // Ends the holder and then reaps it, so neither the port nor a zombie is left for
            // later tests.
            holder->Terminate();
            holder->Wait();
        }
    }
}

TEST(LastLines, TakesTheEndOfTheFile) {
    testsupport::TempDir dir;
    std::ofstream(dir / "log") << "one\ntwo\r\nthree\n\n";
    EXPECT_EQ(th::LastLines(dir / "log", 2), "two\nthree\n");
    EXPECT_EQ(th::LastLines(dir / "log", 10), "one\ntwo\nthree\n");
    EXPECT_EQ(th::LastLines(dir / "log", 10, 9), "three\n"); // the cut line is dropped
    EXPECT_EQ(th::LastLines(dir / "missing", 3), "");
}

TEST_F(Registry, StopGoesThroughStopPendingAndNeverKills) {
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(Create(
        "svc", FakeServiceCommand("--port " + std::to_string(port) + " --ignore-term-ms 800"),
        port));
    ASSERT_TRUE(ServiceStart("svc"));
    // The service has to be listening before the stop, so that the states seen afterwards belong
    // to the stop alone.
    ASSERT_EQ(FinalState("svc", th::kServiceRunning), th::kServiceRunning);
    ASSERT_TRUE(ServiceStop("svc"));
    // The service holds SIGTERM back for 800 ms, which keeps it in stop-pending long enough for
    // this and the next request to meet it there.
    EXPECT_FALSE(ServiceStop("svc")) << "a stop is already under way";
    EXPECT_FALSE(ServiceStart("svc")) << "still stopping";
    EXPECT_EQ(StatesUntil("svc", th::kServiceStopped),
              (std::vector<uint32_t>{th::kServiceStopPending, th::kServiceStopped}));
    EXPECT_FALSE(ServiceStop("svc")) << "already stopped";
    // The service ended on its own after SIGTERM (a SIGKILL would leave no "SIGTERM" line),
    // and its output went to the log, appended.
    std::string log = testsupport::ReadFile(dir_ + "/svc.log");
    EXPECT_NE(log.find("started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("started (stderr)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGTERM\n"), std::string::npos) << log;

    ASSERT_TRUE(ServiceStart("svc")); // a stopped service starts again
    ASSERT_EQ(FinalState("svc", th::kServiceRunning), th::kServiceRunning);
    std::string again = testsupport::ReadFile(dir_ + "/svc.log");
    // Searching backwards from position 0 tests for a prefix: the whole earlier log must still
    // stand at the beginning.
    EXPECT_EQ(again.rfind(log, 0), 0u) << "the log is appended to, not replaced";
}

// A server's threads end one by one, also when it is killed: while any of them is left (its
// first one already a zombie) the service still holds its ports, so it is not stopped yet and
// cannot be started again.
TEST_F(Registry, ServiceIsStoppedOnlyWhenItsLastThreadHasEnded) {
    const uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(Create(
        "threads",
        FakeServiceCommand("--port " + std::to_string(port) + " --first-thread-ends-ms 1500"),
        port));
    ASSERT_TRUE(ServiceStart("threads"));
    bool sawExiting = false;
    for (const uint32_t state : StatesUntil("threads", th::kServiceStopped)) {
        // The option ends the first thread at once while the others keep the port for 1500 ms, so
        // stop-pending shows up although nobody asked for a stop.
        sawExiting = sawExiting || state == th::kServiceStopPending;
        EXPECT_NE(state, th::kServiceRunning) << "its first thread is gone at once";
    }
    EXPECT_TRUE(sawExiting);
    EXPECT_TRUE(th::test::LoopbackPortFree(port)) << "stopped while its port was still held";
    // This start leaves the service running or stopping at the end of the test, and the fixture's
    // destructor waits for it.
    EXPECT_TRUE(ServiceStart("threads")) << "a stopped service starts again";
}

TEST_F(Registry, ServiceThatEndsByItselfReadsAsStopped) {
    ASSERT_TRUE(Create("brief", FakeServiceCommand("--exit-after-ms 200")));
    ASSERT_TRUE(ServiceStart("brief"));
    EXPECT_EQ(FinalState("brief", th::kServiceStopped), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop("brief"));
}

// A service runs with an environment of its own: a private TMPDIR or HOME of the session that
// starts it (libpam-tmpdir's /tmp/user/0, mode 0700) never reaches servers of other accounts.
TEST_F(Registry, ServicesTakeNothingOfTheStartersEnvironment) {
    const char* kept = std::getenv("TMPDIR");
    // Copied into a string first, because the pointer from getenv may no longer be valid once
    // setenv has changed the variable.
    const std::string before = kept ? kept : "";
    ::setenv("TMPDIR", "/tmp/user/0", 1);
    ::setenv("TH_SESSION_ONLY", "1", 1);
    ASSERT_TRUE(Create("env", "/usr/bin/env"));
    // Kept in a variable and asserted only after the environment is restored: a failing ASSERT
    // returns from the test at once and would leave the altered TMPDIR to later tests.
    bool started = ServiceStart("env");
    if (before.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", before.c_str(), 1);
    ::unsetenv("TH_SESSION_ONLY");
    ASSERT_TRUE(started);
    EXPECT_EQ(FinalState("env", th::kServiceStopped), th::kServiceStopped);
    std::string log = testsupport::ReadFile(dir_ + "/env.log");
    // Proves that env ran and was given a PATH; without this an empty log would satisfy the
    // absence checks below.
    EXPECT_NE(log.find("PATH=/usr/local/sbin:"), std::string::npos) << log;
    for (const char* name : {"TMPDIR=", "HOME=", "TH_SESSION_ONLY=", "TESSARHOST_SERVICES_DIR="})
        EXPECT_EQ(log.find(name), std::string::npos) << name << " in\n" << log;
}

TEST_F(Registry, FalseAnswersAndUnknownNames) {
    EXPECT_EQ(ServiceState("nothing"), th::kServiceDoesNotExist);
    EXPECT_FALSE(ServiceStart("nothing"));
    EXPECT_FALSE(ServiceStop("nothing"));
    EXPECT_FALSE(ServiceDelete("nothing"));

    // An empty command line creates nothing, not even the folder.
    EXPECT_FALSE(ServiceCreate("empty", "Empty", ""));
    EXPECT_FALSE(ServiceCreate("blank", "Blank", "  \t"));
    // Checked before the first successful create, which makes the folder.
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(ServiceState("empty"), th::kServiceDoesNotExist);

    ASSERT_TRUE(Create("svc", FakeServiceCommand("")));
    EXPECT_FALSE(Create("svc", FakeServiceCommand("--port 1")));
    EXPECT_FALSE(Create("SVC", FakeServiceCommand(""))) << "names ignore case";
    EXPECT_EQ(ServiceState("Svc"), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop("svc"));

    // Names that would leave the folder or hide among its own files are refused.
    for (const char* bad : {"../escape", "a/b", "a\\b", ".lock", "", "x\ny"})
        EXPECT_FALSE(Create(bad, FakeServiceCommand(""))) << bad;
    // A line break in the command line gets the service refused as a whole, not cut off at the
    // break.
    EXPECT_FALSE(Create("newline", FakeServiceCommand("") + "\nport=1"));
    // Where ../escape would have landed: services/../escape.service is escape.service in the
    // temporary folder.
    EXPECT_FALSE(fs::exists(temp_ / "escape.service"));
    // The exact list shows that none of the refused names left a file, and that a service never
    // started has neither a log nor a pid file.
    EXPECT_EQ(Files(), (std::vector<std::string>{".lock", "svc.service"}));
}

TEST_F(Registry, ProgramThatCannotStartGivesFalse) {
    // Creating does not check that the program exists; only the start finds out, and it answers
    // false at once instead of reporting a service that dies later. The / binds tighter than the
    // +, so the path is complete before the quotes are added.
    ASSERT_TRUE(Create("missing", "\"" + temp_ / "no such dir/prog" + "\" -x"));
    EXPECT_FALSE(ServiceStart("missing"));
    EXPECT_EQ(ServiceState("missing"), th::kServiceStopped);
}

TEST_F(Registry, QuotedProgramPathWithBlanks) {
    // Both the folder and the program name hold a blank, so a command line split at blanks without
    // regard to the quotes would run the wrong program.
    fs::create_directories(temp_ / "exam dir/bin");
    std::string program = temp_ / "exam dir/bin/tsh service";
    fs::copy_file(testsupport::TestProgram("th_fake_service"), program);
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(Create("quoted", "\"" + program + "\" --port " + std::to_string(port), port));
    ASSERT_TRUE(ServiceStart("quoted"));
    EXPECT_EQ(FinalState("quoted", th::kServiceRunning), th::kServiceRunning);
}

TEST_F(Registry, DeleteOfARunningServiceWaitsForItsStop) {
    ASSERT_TRUE(Create("svc", FakeServiceCommand("")));
    ASSERT_TRUE(ServiceStart("svc"));
    ASSERT_EQ(ServiceState("svc"), th::kServiceRunning);
    // Deleting a running service only marks it: it keeps its name and its state, and both go when
    // it stops.
    ASSERT_TRUE(ServiceDelete("svc"));
    EXPECT_EQ(ServiceState("svc"), th::kServiceRunning) << "still there while it runs";
    EXPECT_FALSE(ServiceDelete("svc")) << "already marked";
    EXPECT_FALSE(Create("svc", FakeServiceCommand(""))) << "the name is still taken";
    ASSERT_TRUE(ServiceStop("svc"));
    // The wait is for the service to vanish, since a marked service that has ended reads as
    // missing, not as stopped.
    EXPECT_EQ(FinalState("svc", th::kServiceDoesNotExist), th::kServiceDoesNotExist);
    // The service and pid files are gone, while the log outlives the service.
    EXPECT_EQ(Files(), (std::vector<std::string>{".lock", "svc.log"}));
    // The name is free again, with nothing of the old instance.
    ASSERT_TRUE(Create("svc", FakeServiceCommand("")));
    // Stopped, not missing: the deletion mark of the old service did not carry over to the new
    // one.
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped);

    // A stopped service goes at once.
    ASSERT_TRUE(ServiceDelete("svc"));
    EXPECT_EQ(ServiceState("svc"), th::kServiceDoesNotExist);
}

TEST_F(Registry, ServiceOutlivesTheProcessThatStartedIt) {
    uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(Create("svc", FakeServiceCommand("--port " + std::to_string(port)), port));
    th::ProcessSpec starter;
    starter.argv = {testsupport::TestProgram("th_fake_service"), "--start", "svc"};
    // The child starts the service and exits before this returns, so from here on the service has
    // lost its starter.
    auto result = th::RunProcess(starter);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(FinalState("svc", th::kServiceRunning), th::kServiceRunning);
    // It is in a session of its own, so a signal to our group or the starter's cannot reach it.
    pid_t pid = std::stoi(testsupport::ReadFile(Pid("svc")).substr(4));
    // The pid file begins with pid=, four characters, and stoi stops at the line break after the
    // number. A process whose session id equals its own pid leads that session.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    // The stop comes from a process that is not the service's parent, so the registry cannot rely
    // on waiting for a child to learn that it ended.
    ASSERT_TRUE(ServiceStop("svc"));
    EXPECT_EQ(FinalState("svc", th::kServiceStopped), th::kServiceStopped);
}

TEST_F(Registry, StalePidOfAnotherProgramReadsAsStopped) {
    ASSERT_TRUE(Create("svc", FakeServiceCommand("")));
    // Our own pid with another start time: the pid has been reused by this test program.
    { std::ofstream(Pid("svc")) << "pid=" << ::getpid() << "\nstart=1\nstop=0\n"; }
    // The braces around each write close the file, so its content is complete before the state is
    // read. A service is recognised by pid and start time together; a live pid alone is not
    // enough.
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop("svc")) << "must not signal a stranger";
    // A pid of a process that is gone reads the same.
    { std::ofstream(Pid("svc")) << "pid=999999999\nstart=1\nstop=0\n"; }
    // The number is above the highest pid Linux hands out, so no process can have it.
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped);
    // The same pid with the right start time is the service's own process.
    std::istringstream stat(testsupport::ReadFile("/proc/self/stat")
                                .substr(testsupport::ReadFile("/proc/self/stat").rfind(')') + 2));
    std::string field;
    // Field 2 of the stat line is the program name in parentheses, which may itself hold blanks or
    // parentheses, so the text is cut after the last one. Reading resumes at field 3, and after
    // twenty reads the variable holds field 22, the start time.
    for (int i = 3; i <= 22; ++i)
        stat >> field;
    { std::ofstream(Pid("svc")) << "pid=" << ::getpid() << "\nstart=" << field << "\nstop=0\n"; }
    EXPECT_EQ(ServiceState("svc"), th::kServiceRunning);
    // While this file stands, the registry takes the test program for the service, and a stop
    // would signal the test program itself.
    std::filesystem::remove(Pid("svc"));
    // And a stale pid does not keep the service from starting.
    { std::ofstream(Pid("svc")) << "pid=" << ::getpid() << "\nstart=1\nstop=0\n"; }
    ASSERT_TRUE(ServiceStart("svc"));
    EXPECT_EQ(ServiceState("svc"), th::kServiceRunning);
}

TEST_F(Registry, UnusableFolderGivesFalseNotACrash) {
    // A folder below a regular file cannot be created, not even by root.
    std::ofstream(temp_ / "plainfile") << "x";
    ::setenv("TESSARHOST_SERVICES_DIR", (temp_ / "plainfile/services").c_str(), 1);
    EXPECT_FALSE(ServiceCreate("svc", "Svc", FakeServiceCommand("")));
    EXPECT_FALSE(ServiceDelete("svc"));
    EXPECT_FALSE(ServiceStart("svc"));
    EXPECT_FALSE(ServiceStop("svc"));
    // A folder that cannot exist holds no services, so the answer is the ordinary one for an
    // unknown name.
    EXPECT_EQ(ServiceState("svc"), th::kServiceDoesNotExist);
    ::setenv("TESSARHOST_SERVICES_DIR", dir_.c_str(), 1);

    // The variable already points back at the fixture's folder here, so the destructor also works
    // after a skip. The rest needs a permission check that root would bypass.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_TRUE(Create("svc", FakeServiceCommand("")));
    ::chmod(dir_.c_str(), 0555);
    // Adding or removing a file needs write permission on its folder, which mode 0555 takes away;
    // reading the files inside does not.
    EXPECT_FALSE(Create("other", FakeServiceCommand("")));
    EXPECT_FALSE(ServiceDelete("svc"));
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped) << "reading still works";
    ::chmod(dir_.c_str(), 0755);
    // With write permission back the same deletion succeeds, so the refusal above left the service
    // intact.
    EXPECT_TRUE(ServiceDelete("svc"));
}

TEST_F(Registry, ConcurrentCreatesOfOneNameLetExactlyOneWin) {
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Calls the function directly, as the fixture's Create appends to an unguarded vector.
            // Each success adds 1 to the atomic counter.
            won += ServiceCreate("race", "Race", FakeServiceCommand("--n " + std::to_string(i)));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(ServiceState("race"), th::kServiceStopped);
}

// The fake must answer like the registry, so logic tested against it holds for real.
class Backends : public testing::TestWithParam<bool> {
protected:
    Backends() {
        ::setenv("TESSARHOST_SERVICES_DIR", temp_.path().c_str(), 1);
        // Constructing the fake installs it as the service control, so the test body is the same
        // for both runs. The registry run leaves the optional empty.
        if (GetParam())
            fake_.emplace();
        else
            th::SetServiceControl(nullptr);
    }
    ~Backends() override {
        // Runs while the fake, if there is one, is still alive to answer, since members go only
        // after this body.
        StopAndWait("svc");
        ::unsetenv("TESSARHOST_SERVICES_DIR");
    }
    testsupport::TempDir temp_;
    std::optional<testsupport::FakeServiceControl> fake_;
};

// Mirrors the registry rules tested above: an empty command line and a repeated name are refused,
// and deleting a running service takes effect at its stop.
TEST_P(Backends, AnswerAlike) {
    EXPECT_EQ(ServiceState("svc"), th::kServiceDoesNotExist);
    EXPECT_FALSE(ServiceCreate("svc", "Svc", ""));
    EXPECT_EQ(ServiceState("svc"), th::kServiceDoesNotExist);
    ASSERT_TRUE(ServiceCreate("svc", "Svc", FakeServiceCommand("")));
    EXPECT_FALSE(ServiceCreate("svc", "Svc", FakeServiceCommand("")));
    EXPECT_EQ(ServiceState("svc"), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop("svc"));
    ASSERT_TRUE(ServiceStart("svc"));
    EXPECT_EQ(FinalState("svc", th::kServiceRunning), th::kServiceRunning);
    EXPECT_FALSE(ServiceStart("svc"));
    ASSERT_TRUE(ServiceDelete("svc"));
    EXPECT_EQ(ServiceState("svc"), th::kServiceRunning);
    EXPECT_FALSE(ServiceDelete("svc"));
    ASSERT_TRUE(ServiceStop("svc"));
    EXPECT_EQ(FinalState("svc", th::kServiceDoesNotExist), th::kServiceDoesNotExist);
}

// Names the two runs by backend instead of by index, false being the registry.
INSTANTIATE_TEST_SUITE_P(RealAndFake, Backends, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fake" : "registry"; });

TEST(FakeServiceControl, ScriptedPendingStatesFailuresAndCallLog) {
    testsupport::FakeServiceControl fake;
    fake.Add("tshdata");
    fake.Add("tshredis");
    // Pending phases are counted in state queries, not in time: two queries answer start-pending
    // and the third running, so the test needs no sleeping.
    fake.Script("tshdata").startPendingQueries = 2;
    fake.Script("tshdata").stopPendingQueries = 1;
    fake.Script("tshredis").failStart = true;

    EXPECT_TRUE(ServiceStart("tshdata"));
    EXPECT_FALSE(ServiceStart("tshredis"));
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceStartPending);
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceStartPending);
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceRunning);
    EXPECT_EQ(ServiceState("tshredis"), th::kServiceStopped);
    EXPECT_TRUE(ServiceStop("tshdata"));
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceStopPending);
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceStopped);

    // A fresh script clears the failing start set above; otherwise the next start would be refused
    // again.
    fake.Script("tshredis") = {};
    fake.Script("tshredis").stateAfterStart = th::kServiceStopped; // dies while starting
    // The start request itself succeeds and only the later state shows the failure, unlike the
    // refused start further up.
    EXPECT_TRUE(ServiceStart("tshredis"));
    EXPECT_EQ(ServiceState("tshredis"), th::kServiceStopped);

    fake.SetState("tshdata", th::kServiceRunning);
    fake.FailCreate();
    EXPECT_FALSE(ServiceCreate("vrabackend", "Backend", "\"/x\""));
    // Refused requests are logged too, while the setup calls on the fake are not. The log is
    // compared before the final state query, which would add another entry.
    EXPECT_EQ(fake.CallLog(),
              (std::vector<std::string>{"Start tshdata", "Start tshredis", "State tshdata",
                                        "State tshdata", "State tshdata", "State tshredis",
                                        "Stop tshdata", "State tshdata", "State tshdata",
                                        "Start tshredis", "State tshredis", "Create vrabackend"}));
    EXPECT_EQ(fake.Calls()[1].result, "false");
    // Index 4 is the third state query for tshdata, the one that found it running; results are
    // kept as text, so the state appears as its number.
    EXPECT_EQ(fake.Calls()[4].result, "4");
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceRunning);
}

} // namespace
