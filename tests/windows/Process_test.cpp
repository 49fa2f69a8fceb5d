// Processes on Windows: exit codes, 259 while running, output, and the command line a child
// receives.
#include "common/Process.h"
#include "common/Shell.h"
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::string Child() {
    return testsupport::TestProgram("th_child");
}

// A named event the test signals to let a waiting child end.
class Gate {
public:
    // The process id and the counter keep names apart between test programs running at once and
    // between gates in one program. The event is manual-reset, so once opened it stays open, and a
    // child that starts waiting late still gets through.
    Gate()
        : name_("th-gate-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter_++)),
          event_(::CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}
    // Opens before closing, so a child still waiting can end even when the test left early on a
    // failed check.
    ~Gate() {
        Open();
        ::CloseHandle(event_);
    }
    void Open() { ::SetEvent(event_); }
    const std::string& name() const { return name_; }

private:
    static inline int counter_ = 0;
    // Must stay declared before event_: members are initialised in this order, and creating the
    // event reads the name.
    std::string name_;
    HANDLE event_;
};

TEST(WinProcess, ExitCodesAndOutput) {
    struct Case {
        // The child receives one command line and splits it itself, so the "args" case uses what
        // is hardest to carry over: a space, inner quotes, a trailing backslash and an empty
        // argument.
        std::vector<std::string> args;
        th::ProcessSpec::Output output;
        // Exit codes must come back whole: 300 cut to eight bits would read as 44.
        int code;
        std::string out, err;
    } cases[] = {
        {{"0"}, th::ProcessSpec::Output::Merge, 0, "", ""},
        {{"3"}, th::ProcessSpec::Output::Merge, 3, "", ""},
        {{"300"}, th::ProcessSpec::Output::Merge, 300, "", ""},
        {{"0", "out", "hello"}, th::ProcessSpec::Output::Merge, 0, "hello", ""},
        {{"1", "err", "oops"}, th::ProcessSpec::Output::Merge, 1, "oops", ""},
        {{"1", "err", "oops"}, th::ProcessSpec::Output::Separate, 1, "", "oops"},
        {{"0", "out", "gone"}, th::ProcessSpec::Output::Discard, 0, "", ""},
        {{"0", "args", "a b", "say \"hi\"", "C:\\dir\\", ""},
         th::ProcessSpec::Output::Merge,
         0,
         "[a b][say \"hi\"][C:\\dir\\][]",
         ""},
    };
    for (const auto& c : cases) {
        th::ProcessSpec spec;
        spec.argv = {Child()};
        spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
        spec.output = c.output;
        // The trace shows the second argument where there is one, otherwise the exit code the
        // child was asked for.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        th::ProcessResult r = th::RunProcess(spec);
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_EQ(r.output, c.out);
        EXPECT_EQ(r.error, c.err);
    }
}

TEST(WinProcess, EnvironmentWorkingFolderAndFiles) {
    testsupport::TempDir dir;
    th::ProcessSpec env;
    env.argv = {Child(), "0", "env", "TH_TEST_VALUE"};
    // Set in small letters and asked for in capitals, since Windows ignores case in the names of
    // environment variables.
    env.env = {{"th_test_value", "from the test"}};
    EXPECT_EQ(th::RunProcess(env).output, "from the test");

    th::ProcessSpec cwd;
    cwd.argv = {Child(), "0", "cwd"};
    cwd.workingDir = dir.path();
    std::string folder = th::RunProcess(cwd).output;
    // The child reports its folder with backslashes and no final separator, while dir.path() has
    // slashes and ends in one. "C:\t\x" becomes "C:/t/x", and the slash added below completes the
    // match.
    for (char& c : folder)
        if (c == '\\')
            c = '/';
    EXPECT_EQ(folder + "/", dir.path());

    th::ProcessSpec toFile;
    toFile.argv = {Child(), "0", "out", "in the file"};
    toFile.stdoutFile = dir / "out.txt";
    EXPECT_EQ(th::RunProcess(toFile).exitCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "out.txt"), "in the file");

    th::ProcessSpec log;
    log.argv = {Child(), "0", "err", "line\n"};
    log.logFile = dir / "log.txt";
    th::RunProcess(log);
    th::RunProcess(log);
    EXPECT_EQ(testsupport::ReadFile(dir / "log.txt"), "line\nline\n") << "appended";
}

TEST(WinProcess, StartFailuresAreClear) {
    th::ProcessSpec missing;
    missing.argv = {"Z:\\no\\such\\program.exe"};
    EXPECT_THROW(th::ChildProcess::Start(missing), th::ProcessError);
    th::ProcessSpec notOnPath;
    notOnPath.argv = {"th-no-such-program"};
    EXPECT_THROW(th::ChildProcess::Start(notOnPath), th::ProcessError);
    th::ProcessSpec badFolder;
    badFolder.argv = {Child(), "0"};
    badFolder.workingDir = "Z:\\no\\such\\folder";
    // Written out instead of EXPECT_THROW because the message is checked too: it must name the
    // folder, not just report that the start failed.
    try {
        th::ChildProcess::Start(badFolder);
        ADD_FAILURE() << "no error";
    } catch (const th::ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("no\\such\\folder"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(th::FindOnPath("cmd").empty()) << "Windows' own programs are on PATH";
}

TEST(WinProcess, RunningWaitForAndTerminate) {
    Gate gate;
    th::ProcessSpec spec;
    spec.argv = {Child(), "5", gate.name()};
    auto child = th::ChildProcess::Start(spec);
    // These checks rely on the closed gate: the child cannot end before Open, so it is certain to
    // be running, and a wait of zero has to report that it has not finished.
    EXPECT_TRUE(child->Running());
    EXPECT_FALSE(child->WaitFor(0));
    EXPECT_GT(child->Pid(), 0);
    gate.Open();
    EXPECT_EQ(child->Wait(), 5);
    EXPECT_FALSE(child->Running());

    Gate never;
    spec.argv = {Child(), "5", never.name()};
    auto stuck = th::ChildProcess::Start(spec);
    stuck->Terminate();
    // The result is 143. A child that had left by itself would have given 5, so this also shows
    // that the gate did not let it out.
    EXPECT_EQ(stuck->Wait(), 128 + 15) << "read like a terminated Linux process";
}

TEST(WinProcess, ProcessesByTheirIds) {
    EXPECT_EQ(th::CurrentProcessId(), static_cast<int>(::GetCurrentProcessId()));
    EXPECT_TRUE(th::ProcessExists(th::CurrentProcessId()));
    // Id 0 belongs to the system's idle process and is not counted as existing.
    EXPECT_FALSE(th::ProcessExists(0));
    Gate never;
    th::ProcessSpec spec;
    spec.argv = {Child(), "5", never.name()};
    auto child = th::ChildProcess::Start(spec);
    EXPECT_TRUE(th::ProcessExists(child->Pid()));
    th::TerminateProcess(child->Pid());
    // Wait comes before the last check because ending a process on Windows is only a request at
    // first; the process may still exist for a moment after the call.
    EXPECT_EQ(child->Wait(), 128 + 15);
    EXPECT_FALSE(th::ProcessExists(child->Pid()));
}

TEST(WinProcess, ShellExecuteAndWaitGivesTheExitCodeOr259) {
    EXPECT_EQ(
        ShellExecuteAndWait("open", "Z:\\no\\such\\program.exe", "", "", th::kShowHidden, true),
        -1);
    EXPECT_EQ(ShellExecuteAndWait("open", Child(), "3", "", th::kShowHidden, true), 3);
    Gate gate;
    // Without waiting, the call returns while the gate still holds the child, so the answer is the
    // still-active code, not 4. The gate's destructor lets the child finish when the test ends.
    EXPECT_EQ(ShellExecuteAndWait("open", Child(), "4 " + gate.name(), "", th::kShowHidden, false),
              th::kStillActive);
    EXPECT_EQ(th::kStillActive, static_cast<int32_t>(STILL_ACTIVE));
}
} // namespace
