// The tessarhost executable's entry, run as a process: a second start, an installation step
// that raises, the usage text.
#include "common/Net.h"
#include "common/Process.h"
#include "common/SingleInstance.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Starts the built tessarhost without a display and checks its exit code, its output and the files
// it touches. Where a test needs files, it prepares a temporary folder and hands the paths to the
// child through environment variables; Panel returns the child's result for the checks that
// follow.
const std::string kPanel = std::string(TH_BINARY_DIR) + "/panel/tessarhost";

// env is taken by value because the display settings are appended to the caller's list. They make
// Qt run without a desktop.
th::ProcessResult Panel(const std::string& program, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env) {
    th::ProcessSpec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.output = th::ProcessSpec::Output::Separate;
    env.push_back({"DISPLAY", ""});
    env.push_back({"WAYLAND_DISPLAY", ""});
    env.push_back({"QT_QPA_PLATFORM", "offscreen"});
    spec.env = env;
    return th::RunProcess(spec);
}

TEST(Entry, SecondStartOpensTheDashboardAndNoWindow) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "bin");
    // The browser stand-in records what it was given.
    std::ofstream(dir / "bin/xdg-open") << "#!/bin/sh\nprintf '%s' \"$*\" > '" << dir / "opened.tmp"
                                        << "'\nmv '" << dir / "opened.tmp"
                                        << "' '" << dir / "opened"
                                        << "'\n";
    ::chmod((dir / "bin/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");

    // The first panel of this user holds the lock.
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // Held by the test process until the test ends, so the child finds the lock taken. The setenv
    // above must come first and name the folder the child is given, or the two would not meet at
    // the same lock.
    th::SingleInstance first("tessarhost");
    ASSERT_FALSE(first.AlreadyExists());

    auto r = Panel(kPanel, {"-startservices"},
                   {{"XDG_RUNTIME_DIR", dir / "run"},
                    {"XDG_CONFIG_HOME", dir / "config"},
                    {"PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(r.exitCode, 0) << r.output << r.error;

    // The hand-over is not waited for; give the stand-in its time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testsupport::ReadFile(dir / "opened"),
              "http://" + FirstLocalIP() +
                  ":5858/index.php?option=com_exams&task=dashboard.opn"
                  "&token=c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=0");
}

TEST(Entry, RaisingInstallationStepEndsWithItsMessage) {
    testsupport::TempDir dir;
    // A program folder with a blank whose conf/ lacks data.ini.
    const std::string folder = dir.path() + "Exam Host/";
    std::filesystem::create_directories(folder + "conf");
    // The copy makes the temporary folder the program folder, so the installation works on the
    // conf/ prepared here and not on the build tree.
    std::filesystem::copy_file(kPanel, folder + "tessarhost");
    std::ofstream(folder + "conf/httpd.conf") << "ServerRoot \"{#rootpath#}\"\n";

    auto r = Panel(folder + "tessarhost", {"-install", "-svs"},
                   {{"XDG_CONFIG_HOME", dir / "config"},
                    {"TESSARHOST_SERVICES_DIR", dir / "services"},
                    {"TESSARHOST_UNIT_DIR", dir / "units"}});
    EXPECT_NE(r.exitCode, 0);
    // The message must name the missing file by its full path.
    EXPECT_NE(r.error.find(folder + "conf/data.ini"), std::string::npos) << r.error;
    // The steps before it ran; the registration after it did not.
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/httpd.conf"),
              "ServerRoot \"" + dir.path() + "Exam Host\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "services/tshservice.service"));
    // The test did not create this folder, so its absence shows that nothing was written to the
    // configuration.
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

TEST(Entry, HelpListsTheSwitches) {
    auto r = Panel(kPanel, {"/HELP"}, {});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* s : {"-install", "-svs", "-uninstall", "-startservices"})
        EXPECT_NE(r.output.find(s), std::string::npos) << s;
}

} // namespace
