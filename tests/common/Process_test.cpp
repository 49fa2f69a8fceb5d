/*
 * Runs real shell commands through th::RunProcess and th::ChildProcess and checks exit codes,
 * captured output, redirection, environment and how a child ends. Tests of a whole run fill a
 * ProcessSpec, often with Sh, and RunProcess gives back exit code, output and error together.
 * Tests that need the child while it lives call ChildProcess::Start and then read, wait or
 * terminate themselves. The scripts rely on a POSIX shell and on /proc.
 */
#include "common/Process.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using th::ProcessSpec;
using Output = ProcessSpec::Output;

namespace {

ProcessSpec Sh(const std::string& script, Output output = Output::Merge) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.output = output;
    return spec;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One table row: a script and everything RunProcess must return for it. With Merge both streams
// land in out and err stays empty; only the Separate row fills err.
struct RunCase {
    const char* name;
    const char* script;
    Output output;
    int exitCode;
    const char* out;
    const char* err;
};

class RunProcessCases : public testing::TestWithParam<RunCase> {};

TEST_P(RunProcessCases, ExitCodeAndOutput) {
    const RunCase& c = GetParam();
    auto result = th::RunProcess(Sh(c.script, c.output));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output, c.out);
    EXPECT_EQ(result.error, c.err);
}

// A death by signal is reported as 128 plus the signal number, so SIGTERM (15) gives 143, as a
// shell reports it. In the stdinIsEmpty row cat must meet end of file at once; with an inherited
// standard input it could wait for a key press.
INSTANTIATE_TEST_SUITE_P(
    Table, RunProcessCases,
    testing::Values(RunCase{"success", "exit 0", Output::Merge, 0, "", ""},
                    RunCase{"exitCode", "exit 3", Output::Merge, 3, "", ""},
                    RunCase{"highExitCode", "exit 255", Output::Merge, 255, "", ""},
                    RunCase{"killedBySignal", "kill -TERM $$", Output::Merge, 128 + SIGTERM, "",
                            ""},
                    RunCase{"merged", "echo out; echo err >&2; echo out2", Output::Merge, 0,
                            "out\nerr\nout2\n", ""},
                    RunCase{"separate", "echo out; echo err >&2; exit 4", Output::Separate, 4,
                            "out\n", "err\n"},
                    RunCase{"discard", "echo out; echo err >&2", Output::Discard, 0, "", ""},
                    RunCase{"stdinIsEmpty", "cat; echo end", Output::Merge, 0, "end\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, ArgumentsPassVerbatim) {
    ProcessSpec spec;
    // After the script, sh takes the next word as $0, so "$@" holds the five words behind it.
    // printf repeats its format for each, and the brackets show the borders: a split "a b" would
    // print as [a][b].
    spec.argv = {"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "\"q\"", "$HOME", "*", "ü"};
    EXPECT_EQ(th::RunProcess(spec).output, "[a b][\"q\"][$HOME][*][ü]");
}

TEST(Process, StdinFromFileAndStdoutToFile) {
    testsupport::TempDir dir;
    WriteFile(dir / "in.txt", "line one\nline two\n");
    // The old text is 33 bytes and the new one 18, so a file opened without truncation would keep
    // 15 bytes of the old text at its end.
    WriteFile(dir / "out.txt", "old content that must be replaced");
    ProcessSpec spec = Sh("cat; echo warning >&2");
    spec.stdinFile = dir / "in.txt";
    spec.stdoutFile = dir / "out.txt";
    auto result = th::RunProcess(spec);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "out.txt"), "line one\nline two\n");
    EXPECT_EQ(result.output, "warning\n"); // standard error still reaches the caller

    spec.output = Output::Separate;
    result = th::RunProcess(spec);
    EXPECT_EQ(testsupport::ReadFile(dir / "out.txt"), "line one\nline two\n");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "warning\n");
}

TEST(Process, LogFileTakesBothStreamsAndAppends) {
    testsupport::TempDir dir;
    WriteFile(dir / "service.log", "earlier run\n");
    ProcessSpec spec = Sh("echo out; echo err >&2");
    spec.logFile = dir / "service.log";
    auto result = th::RunProcess(spec);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(testsupport::ReadFile(dir / "service.log"), "earlier run\nout\nerr\n");
}

TEST(Process, WorkingDirAndEnvironment) {
    testsupport::TempDir dir;
    ProcessSpec spec = Sh("pwd; echo \"$TH_TEST_VALUE\"; echo \"$PATH\"");
    spec.workingDir = dir.path();
    spec.env = {{"TH_TEST_VALUE", "set by test"}};
    auto result = th::RunProcess(spec);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    // PATH was not in spec.env, so its arrival shows that env adds to the inherited environment
    // and does not replace it.
    EXPECT_EQ(result.output, std::string(real) + "\nset by test\n" + std::getenv("PATH") + "\n");
}

TEST(Process, BareNameIsFoundOnPath) {
    EXPECT_FALSE(th::FindOnPath("sh").empty());
    EXPECT_EQ(th::FindOnPath("th-no-such-program-here"), "");
    ProcessSpec spec;
    spec.argv = {"sh", "-c", "echo found"};
    EXPECT_EQ(th::RunProcess(spec).output, "found\n");
}

TEST(Process, StartFailuresThrowClearMessages) {
    testsupport::TempDir dir;
    WriteFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    struct Case {
        ProcessSpec spec;
        std::string expected;
    };
    ProcessSpec missingPath;
    missingPath.argv = {dir / "missing-program"};
    ProcessSpec missingName;
    missingName.argv = {"th-no-such-program-here"};
    ProcessSpec notExecutable;
    notExecutable.argv = {dir / "not-executable"};
    ProcessSpec missingInput = Sh("true");
    missingInput.stdinFile = dir / "no-input";
    ProcessSpec missingFolder = Sh("true");
    missingFolder.workingDir = dir / "no-folder";
    const Case cases[] = {
        {missingPath, "Cannot start " + dir / "missing-program" + ": No such file"},
        {missingName, "Cannot start th-no-such-program-here: not found on PATH"},
        {notExecutable, "Cannot start " + dir / "not-executable" + ": Permission denied"},
        {missingInput, "Cannot start /bin/sh: cannot open input file"},
        {missingFolder, "Cannot start /bin/sh: working folder"},
    };
    for (const auto& c : cases) {
        try {
            th::ChildProcess::Start(c.spec);
            ADD_FAILURE() << "started: " << c.expected;
        } catch (const th::ProcessError& e) {
            // Searching backwards from position 0 is a starts-with test; what follows the expected
            // text, such as the rest of a system message, may differ.
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
        }
    }
}

// The 3,000,000 bytes go to standard error in the background while 2,000,000 go to standard
// output. A reader that emptied one pipe to its end before the other would leave a writer blocked.
TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream at the same time.
    auto result = th::RunProcess(
        Sh("head -c 3000000 /dev/zero >&2 & head -c 2000000 /dev/zero; wait", Output::Separate));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.size(), 2000000u);
    EXPECT_EQ(result.error.size(), 3000000u);
}

TEST(Process, WaitBeforeReadingKeepsTheOutput) {
    // A pipe holds far less than 1,000,000 bytes (64 KiB by default on Linux), so the child can
    // only end if Wait takes the output off the pipe and keeps it for the reads below.
    auto child = th::ChildProcess::Start(Sh("head -c 1000000 /dev/zero; echo; echo tail"));
    EXPECT_EQ(child->Wait(), 0);
    std::string out;
    char buf[1000];
    for (size_t got; (got = child->ReadOutput(buf, sizeof buf)) > 0;)
        out.append(buf, got);
    // The 6 bytes are the newline of the bare echo and the 5 of "tail" with its own newline.
    EXPECT_EQ(out.size(), 1000000u + 6);
    EXPECT_EQ(out.substr(out.size() - 5), "tail\n");
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheReader) {
    // The background sleep keeps the pipe open; the reader must end with the child.
    auto result = th::RunProcess(Sh("sleep 20 & echo started", Output::Separate));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "started\n");
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
    int leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Below 3 it would be a standard stream, which the child has anyway, and the listing would
    // prove nothing.
    ASSERT_GE(leaky, 3);
    auto result = th::RunProcess(Sh("ls /proc/$$/fd"));
    ::close(leaky);
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(Process, RunningTerminateAndDestructor) {
    // exec puts sleep in the shell's place, so the pid that gets SIGTERM is that of sleep itself.
    auto child = th::ChildProcess::Start(Sh("exec sleep 30"));
    EXPECT_TRUE(child->Running());
    EXPECT_FALSE(child->WaitFor(0));
    EXPECT_FALSE(child->WaitFor(50));
    child->Terminate();
    EXPECT_TRUE(child->WaitFor(10000));
    EXPECT_EQ(child->Wait(), 128 + SIGTERM);
    EXPECT_FALSE(child->Running());

    // Dropping a running child ends it, also one that ignores SIGTERM.
    child = th::ChildProcess::Start(Sh("trap '' TERM; echo ready; while :; do sleep 1; done"));
    char buf[16];
    ASSERT_GT(child->ReadOutput(buf, sizeof buf), 0u); // the trap is in place
    int pid = child->Pid();
    child.reset();
    // Signal 0 only tests for existence. A child that had ended but was not reaped would still be
    // found, so -1 shows that the destructor also waited for it.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, NewSessionDetachesFromOurGroup) {
    // Field 6 of a process's stat file is its session id, and a session leader's equals its own
    // pid.
    ProcessSpec spec = Sh("cut -d' ' -f6 /proc/$$/stat");
    spec.newSession = true;
    auto child = th::ChildProcess::Start(spec);
    std::string out;
    char buf[64];
    for (size_t got; (got = child->ReadOutput(buf, sizeof buf)) > 0;)
        out.append(buf, got);
    child->Wait();
    EXPECT_EQ(std::stoi(out), child->Pid());
}

} // namespace

// A running child exists until it is asked to end and reaped; our own process always does.
TEST(Process, ExistenceAndTermination) {
    EXPECT_TRUE(th::ProcessExists(th::CurrentProcessId()));
    EXPECT_EQ(th::CurrentProcessId(), static_cast<int>(::getpid()));
    th::ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    spec.output = th::ProcessSpec::Output::Discard;
    auto child = th::ChildProcess::Start(spec);
    const int pid = child->Pid();
    EXPECT_TRUE(th::ProcessExists(pid));
    th::TerminateProcess(pid);
    EXPECT_EQ(child->Wait(), 128 + SIGTERM);
    EXPECT_FALSE(th::ProcessExists(pid));
    EXPECT_FALSE(th::ProcessExists(0));
    // For kill, pid 0 means the caller's whole process group, so passing it on would end this test
    // program too.
    th::TerminateProcess(0); // no process group is signalled
}
