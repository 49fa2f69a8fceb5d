// What a stopped or crashed run leaves behind: the transcoder and the private run folder.
#include "uploader/core/RunCleanup.h"

#include "common/Paths.h"
#include "common/Process.h"
#include "tests/support/UploadScenario.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// The pid of a process that has ended (and been reaped).
pid_t EndedPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}
} // namespace

TEST(RunCleanupTest, FoldersOfEndedProcessesGoAtTheNextStart) {
    testsupport::IsolatedUserFolders folders;
    const std::string temp = th::PrivateTempDir();
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"vraupload-" + std::to_string(EndedPid()) + "-abc123", true},
        {"vraupload-" + std::to_string(getppid()) + "-abc123", false}, // its owner still runs
        {"vraupload-" + std::to_string(getpid()) + "-abc123", false},  // ours
        {"vraupload-x-abc123", false},                                 // not one of ours
        {"vraup.log.d", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(temp + c.name);
        std::ofstream(temp + c.name + "/copy.mp4") << "x";
    }
    EXPECT_EQ(uploader::RemoveAbandonedRunFolders(), 1);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(temp + c.name), !c.removed) << c.name;
}

TEST(RunCleanupTest, AStopSignalEndsTheTranscoderRemovesTheRunFolderAndExitsAtOnce) {
    testsupport::IsolatedUserFolders folders;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        // The run: a folder, a "transcoder", then a signal as from kill(1).
        close(pipeFds[0]);
        uploader::WatchStopSignals();
        std::string folder = uploader::MakeRunFolder();
        std::ofstream(folder + "copy.mp4") << "half a file";
        th::ProcessSpec spec;
        spec.argv = {"sleep", "60"};
        spec.output = th::ProcessSpec::Output::Discard;
        auto child = th::ChildProcess::Start(spec);
        uploader::SetRunningChild(child->Pid());
        std::string report = folder + "\n" + std::to_string(child->Pid()) + "\n";
        (void)!write(pipeFds[1], report.data(), report.size());
        close(pipeFds[1]);
        kill(getpid(), SIGTERM);
        child->Wait(); // ends when the watcher stops it
        for (;;)       // the watcher ends the process with the signal's status
            pause();
    }
    close(pipeFds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    const std::string folder = report.substr(0, report.find('\n'));
    const pid_t transcoder = std::stoi(report.substr(report.find('\n') + 1));
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder)) << folder;
    // The stopped transcoder has ended: its pidfd turns readable (or it is gone already).
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, transcoder, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1) << "transcoder " << transcoder << " still runs";
        close(pidfd);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
    kill(transcoder, SIGKILL); // whatever happened, leave nothing behind
}
