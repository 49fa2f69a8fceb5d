// The panel's provisioning and service lifecycle on Windows: the stack's paths as Windows
// writes them, and the four services registered, started, stopped and removed through Wine's
// service manager (each one a copy of the small test service).
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "panel/core/Provisioning.h"
#include "panel/core/ServiceLifecycle.h"
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WinProvisioning, PathsAreWindowsPathsAndTheConfigurationTakesSlashes) {
    // The root is passed with its final backslash, and each path must come out with one separator
    // and its own quotes, since a root with a space would otherwise split the command line.
    const auto s = panel::StackServices("D:\\exam\\");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].commandLine, "\"D:\\exam\\bin\\tessarhostservice.exe\" -k runservice");
    EXPECT_EQ(s[1].commandLine, "\"D:\\exam\\bin\\tessarhostdata.exe\" "
                                "--defaults-file=\"D:\\exam\\conf\\data.ini\" tshdata");
    EXPECT_EQ(s[2].commandLine,
              "\"D:\\exam\\bin\\tshredis.exe\" --service-run --service-name tshredis --port 58582");
    EXPECT_EQ(s[3].commandLine, "\"D:\\exam\\bin\\winsvs.exe\" -config "
                                "\"D:\\exam\\conf\\backend.json\" -webconfig "
                                "\"D:\\exam\\conf\\web.json\" -proxyconfig "
                                "\"D:\\exam\\conf\\proxy.json\"");
    // The form for configuration files: forward slashes, and the final separator dropped.
    EXPECT_EQ(panel::RootPath("D:\\exam\\"), "D:/exam");
    // The placeholder is matched by exact case, so the one in capitals stays as it is.
    EXPECT_EQ(panel::FillHttpdConf("Root \"{#rootpath#}\" {#ROOTPATH#}", "D:\\exam\\"),
              "Root \"D:/exam\" {#ROOTPATH#}");
    // Unlike RootPath, these folders keep their final slash. The "1G" has no placeholder in this
    // small template, so it leaves no trace in the result.
    EXPECT_EQ(
        panel::FillDataIni("basedir=\"%basedir%\"\ndatadir=\"%datadir%\"\n", "D:\\exam\\", "1G"),
        "basedir=\"D:/exam/\"\ndatadir=\"D:/exam/data/\"\n");
}

TEST(WinProvisioning, ErrorReportingDialogSwitchAndPasswords) {
    auto dontShowUI = [] {
        // Starts at 99, which is neither answer, so a value that is missing or cannot be read does
        // not pass for 0 or 1.
        DWORD value = 99, size = sizeof value;
        ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\Windows Error Reporting",
                       L"DontShowUI", RRF_RT_REG_DWORD, nullptr, &value, &size);
        return value;
    };
    DisableErrorReportingDialog();
    EXPECT_EQ(dontShowUI(), 1u);
    EnableErrorReportingDialog();
    EXPECT_EQ(dontShowUI(), 0u);

    const std::string a = GeneratePassword(), b = GeneratePassword();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Only letters and digits are allowed, so a password needs no quoting or escaping where it is
    // written.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // Whatever netsh answers, the step reports in one line and never raises.
    EXPECT_EQ(AddFirewallRule("C:\\a & b\\bin\\winsvs.exe").line.rfind("Firewall: ", 0), 0u);
}

// The services are the machine's (the prefix's): none may be there before or after.
class WinStack : public ::testing::Test {
protected:
    void SetUp() override {
        // A run that crashed may have left them in the prefix.
        RemoveStackServices();
        for (const char* name : panel::kStackServiceNames)
            ASSERT_TRUE(Reaches(name, th::kServiceDoesNotExist)) << name << " left behind";
        // The copies get the program names that StackServices puts in its command lines, so the
        // service manager starts the small test service in place of each real program.
        fs::create_directories(folder / "bin");
        fs::create_directories(folder / "conf");
        for (const char* program : {"tessarhostservice", "tessarhostdata", "tshredis", "winsvs"})
            fs::copy_file(testsupport::TestProgram("th_test_service"),
                          folder / ("bin/" + std::string(program) + ".exe"));
        // RegisterStackServices takes no folder, so the program folder has to point at the copies
        // before a test registers anything.
        th::SetProgramFolder(folder.path());
    }
    // Stops before removing, because Windows keeps a deleted service until it has stopped and will
    // not delete the file of a running program. Waiting for the names to vanish also gives the
    // next test a clean start.
    void TearDown() override {
        StopAll();
        RemoveStackServices();
        for (const char* name : panel::kStackServiceNames)
            Reaches(name, th::kServiceDoesNotExist);
        th::SetProgramFolder("");
    }
    static bool Reaches(const std::string& name, uint32_t state) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The state is looked at before the deadline, so a service already in the wanted state
        // costs no wait. Otherwise it is polled every 50 ms for about 20 seconds, on a clock that
        // does not jump when the system time is set.
        while (ServiceState(name) != state) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Stopping is only requested by StopServices, so each service is then waited for. Names that
    // do not exist are skipped; they could never reach the stopped state and would each use up the
    // full 20 seconds.
    static void StopAll() {
        panel::StopServices();
        for (const char* name : panel::kStackServiceNames)
            if (ServiceState(name) != th::kServiceDoesNotExist)
                Reaches(name, th::kServiceStopped);
    }
    testsupport::TempDir folder;
};

TEST_F(WinStack, RegisterStartStopRemove) {
    std::vector<std::string> missing;
    EXPECT_FALSE(panel::FindMissingServices(missing));
    EXPECT_EQ(missing.size(), 4u);

    // The result is a text report, not a flag, so failure is recognised by its words "could not".
    const std::string registered = RegisterStackServices();
    EXPECT_EQ(registered.find("could not"), std::string::npos) << registered;
    missing.clear();
    EXPECT_TRUE(panel::FindMissingServices(missing));
    // Registering twice is allowed: a service that is already there is reported, not treated as an
    // error.
    EXPECT_NE(RegisterStackServices().find("tshservice: already registered"), std::string::npos);

    std::vector<std::string> notRunning;
    EXPECT_FALSE(panel::AllServicesRunning(notRunning));
    EXPECT_EQ(notRunning.size(), 4u);

    ASSERT_TRUE(panel::StartServices());
    // A successful StartServices does not yet mean running; the manager may still show a service
    // as starting. The checks below need all four to have arrived.
    for (const char* name : panel::kStackServiceNames)
        ASSERT_TRUE(Reaches(name, th::kServiceRunning)) << name;
    notRunning.clear();
    EXPECT_TRUE(panel::AllServicesRunning(notRunning));
    EXPECT_FALSE(panel::AnyServiceStarting());
    const auto states = panel::QueryStackStates();
    for (uint32_t s : states)
        EXPECT_EQ(s, th::kServiceRunning);

    // Waits as well as stops, so the states read next are final ones.
    StopAll();
    for (uint32_t s : panel::QueryStackStates())
        EXPECT_EQ(s, th::kServiceStopped);

    const std::string removed = RemoveStackServices();
    EXPECT_EQ(removed.find("could not"), std::string::npos) << removed;
    // Removal may finish after the call returns, so absence is polled for instead of checked once.
    for (const char* name : panel::kStackServiceNames)
        EXPECT_TRUE(Reaches(name, th::kServiceDoesNotExist)) << name;
}
} // namespace
