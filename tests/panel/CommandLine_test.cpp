#include "panel/core/CommandLine.h"

#include "common/KeyValueUtility.h"
#include "common/Net.h"
#include "common/Shell.h"
#include "common/SingleInstance.h"
#include "panel/core/DashboardLink.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Steps that only record what ran, in order.
struct Recorder {
    std::vector<std::string> log;
    std::string serviceMode; // the stored "tshasservice"
    std::string failAt;      // a step that throws

    // The returned steps keep a pointer to this Recorder, which therefore has to outlive them. The
    // boot unit steps are not supplied, and an install with services must still end with 0.
    panel::ProvisioningSteps Steps() {
        panel::ProvisioningSteps s;
        auto step = [this](std::string name) {
            // The name is captured by value because the parameter is gone once the factory has
            // returned.
            return [this, name] {
                // Logged before the throw, so a failing step is the last entry and a test can tell
                // that it was reached.
                log.push_back(name);
                if (name == failAt)
                    throw std::runtime_error("Cannot open file \"/opt/th/conf/data.ini\".");
            };
        };
        s.addFirewallRule = [this](const std::string& path) { log.push_back("firewall " + path); };
        s.removeFirewallRule = [this](const std::string& path) {
            log.push_back("unfirewall " + path);
        };
        s.prepareHttpdConf = step("httpd");
        s.prepareDataIni = step("dataini");
        s.disableErrorReportingDialog = step("wer-off");
        s.enableErrorReportingDialog = step("wer-on");
        s.registerStackServices = step("register");
        s.removeStackServices = step("remove");
        s.waitAfterRemoval = step("wait");
        s.getSetting = [this](const std::string& key) {
            return key == "tshasservice" ? serviceMode : std::string();
        };
        // The value is also kept, not just logged. A removal later in the same run then reads the
        // "1" that the install has just stored.
        s.setSetting = [this](const std::string& key, const std::string& value) {
            log.push_back("set " + key + "=" + value);
            if (key == "tshasservice")
                serviceMode = value;
        };
        s.programFolder = [] { return std::string("/opt/th/"); };
        return s;
    }
};

// What one start does with these arguments: the steps of a command-line mode, or the
// interactive start ("window 0/1").
std::vector<std::string> Start(const std::vector<std::string>& args, Recorder& r,
                               int* rc = nullptr) {
    panel::CommandLine cl(args);
    int code = 0;
    std::ostringstream usage;
    if (auto refused = panel::RejectUnknownSwitches(cl, usage)) {
        r.log.push_back("usage " + std::to_string(*refused));
        if (rc)
            *rc = *refused;
        return r.log;
    }
    switch (panel::SelectMode(cl)) {
    case panel::Mode::Provisioning: {
        std::ostringstream err;
        code = panel::RunProvisioning(cl, r.Steps(), err);
        break;
    }
    case panel::Mode::Interactive: {
        panel::InteractiveHooks h;
        h.anotherInstanceRunning = [] { return false; };
        h.firstLocalIP = [] { return std::string("10.0.0.5"); };
        h.openLink = [&](const std::string& url) { r.log.push_back("open " + url); };
        h.runWindow = [&](bool startServices) {
            r.log.push_back(std::string("window ") + (startServices ? "1" : "0"));
            return 0;
        };
        code = panel::RunInteractive(cl, h);
        break;
    }
    case panel::Mode::Help:
        r.log.push_back("help");
        break;
    case panel::Mode::Version:
        r.log.push_back("version");
        break;
    case panel::Mode::Backup:
        r.log.push_back("backup");
        break;
    case panel::Mode::Restore:
        r.log.push_back("restore");
        break;
    case panel::Mode::Autobackup:
        r.log.push_back("autobackup");
        break;
    }
    if (rc)
        *rc = code;
    return r.log;
}

using Log = std::vector<std::string>;
// What an install without services logs, in the order the steps must run. The firewall path is the
// program folder "/opt/th/" followed by "bin/winsvs".
const Log kInstall = {"firewall /opt/th/bin/winsvs", "httpd", "dataini", "wer-off"};
const char* const kUnfirewall = "unfirewall /opt/th/bin/winsvs";
// The first list is taken by value, so extending it leaves the shared constants as they are.
Log Concat(Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CommandLine, SwitchTable) {
    struct Case {
        std::vector<std::string> args;
        std::string serviceMode; // stored before the start
        Log expected;
    };
    const Log installSvs = Concat(kInstall, {"register", "set tshasservice=1"});
    const Case cases[] = {
        {{"/INSTALL", "-SVS"}, "", installSvs},
        {{"-svs", "/install"}, "", installSvs}, // any order
        {{"-Install"}, "", kInstall},           // svs only with install
        {{"install", "svs"}, "", {"window 0"}}, // no prefix: not switches
        {{"-svs"}, "", {"window 0"}},           // svs alone does nothing
        {{}, "", {"window 0"}},                 // no arguments
        {{"-startservices"}, "", {"window 1"}}, //
        {{"/StartServices", "foo"}, "", {"window 1"}},
        {{"-install", "-startservices"}, "", kInstall}, // startservices only interactive
        {{"-uninstall"}, "", {kUnfirewall, "wer-on"}},  // installed without svs: services stay
        {{"-uninstall"}, "0", {kUnfirewall, "wer-on"}},
        {{"/UNINSTALL"}, "1", {kUnfirewall, "wer-on", "remove", "wait"}},
        {{"-install", "-uninstall"}, "", Concat(kInstall, {kUnfirewall, "wer-on"})},
        {{"-uninstall", "-install", "-svs"},
         "",
         Concat(installSvs, {kUnfirewall, "wer-on", "remove", "wait"})},
        {{"-help", "-install"}, "", {"help"}},
        {{"/VERSION"}, "", {"version"}},
        {{"-Backup", "/srv/a.tshbackup"}, "", {"backup"}},
        {{"/restore", "a.tshbackup"}, "", {"restore"}},
        {{"-autobackup", "02:30", "/srv/backups", "3"}, "", {"autobackup"}},
        {{"-backup", "/srv/backups", "-keep", "3"}, "", {"backup"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE("arguments: " + shown + "tshasservice=" + c.serviceMode);
        Recorder r;
        r.serviceMode = c.serviceMode;
        int rc = -1;
        EXPECT_EQ(Start(c.args, r, &rc), c.expected);
        EXPECT_EQ(rc, 0);
    }
}

// A mistyped switch never reaches the window or a running panel: the usage, exit status 2.
TEST(CommandLine, UnknownSwitchesPrintTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> unknown;
    };
    const std::vector<Case> cases = {
        {{"--backup", "/srv/a.tshbackup"}, {"--backup", "/srv/a.tshbackup"}},
        {{"--install"}, {"--install"}},
        {{"-bogus"}, {"-bogus"}},
        {{"-start", "/stat"}, {"/stat"}},
        {{"-", "/"}, {"-", "/"}},
        {{"-install", "-svs", "-sv"}, {"-sv"}},
        // The file of -backup and -restore is a value, whatever it begins with.
        {{"-backup", "/srv/a.tshbackup"}, {}},
        {{"/RESTORE", "-odd-name.zip"}, {}},
        {{"-restore"}, {}}, // the missing file is the command's own message
        // The folder of -autobackup (and its count) too; "off" and "run" take nothing more.
        {{"-autobackup", "02:30", "/srv/b", "7"}, {}},
        {{"-autobackup", "off", "/bogus"}, {"/bogus"}},
        {{"-backup", "/srv/b", "-keep", "7"}, {}},
        {{"install", "svs"}, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        panel::CommandLine cl(c.args);
        EXPECT_EQ(cl.UnknownSwitches(), c.unknown);
        std::ostringstream err;
        auto rc = panel::RejectUnknownSwitches(cl, err);
        if (c.unknown.empty()) {
            EXPECT_EQ(rc, std::nullopt);
            EXPECT_EQ(err.str(), "");
        } else {
            EXPECT_EQ(rc, 2);
            EXPECT_NE(err.str().find("unknown switch " + c.unknown[0]), std::string::npos);
            EXPECT_NE(err.str().find("Usage: tessarhost"), std::string::npos);
        }
        Recorder r;
        int code = -1;
        Log log = Start(c.args, r, &code);
        if (!c.unknown.empty()) {
            EXPECT_EQ(log, Log{"usage 2"});
            EXPECT_EQ(code, 2);
        }
    }
}

TEST(CommandLine, KeepsUnprefixedArgumentsInOrder) {
    panel::CommandLine cl(std::vector<std::string>{"-backup", "a b.tshbackup", "/x", "c"});
    // Has takes the name without its prefix and in any case. "/x" counts as a switch and so is
    // missing from Arguments, which keeps "a b.tshbackup" and "c" in their order.
    EXPECT_TRUE(cl.Has("BACKUP"));
    EXPECT_TRUE(cl.Has("x"));
    EXPECT_EQ(cl.Arguments(), (std::vector<std::string>{"a b.tshbackup", "c"}));
    EXPECT_FALSE(cl.Empty());
    EXPECT_TRUE(panel::CommandLine(std::vector<std::string>{}).Empty());
}

TEST(CommandLine, RaisingStepEndsTheRunWithItsMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string failAt;
        Log expected;
    };
    const Case cases[] = {
        // A missing data.ini: nothing after it runs, not even the removal of the same run.
        {{"-install", "-svs", "-uninstall"},
         "dataini",
         {"firewall /opt/th/bin/winsvs", "httpd", "dataini"}},
        // Registration failed by raising: the service mode is not stored.
        {{"-install", "-svs"}, "register", Concat(kInstall, {"register"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        Recorder r;
        r.failAt = c.failAt;
        panel::CommandLine cl(c.args);
        std::ostringstream err;
        std::string message;
        // A step that throws gives 1, which callers can tell from the 2 of an unknown switch.
        EXPECT_EQ(panel::RunProvisioning(cl, r.Steps(), err, &message), 1);
        EXPECT_EQ(r.log, c.expected);
        // Holds for both cases: the first stops before the registration, the second during it, and
        // the mode is stored only afterwards.
        EXPECT_EQ(r.serviceMode, "");
        // The exception's own text arrives unchanged in the message, and the error stream has to
        // contain it too.
        EXPECT_EQ(message, "Cannot open file \"/opt/th/conf/data.ini\".");
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
    }
}

TEST(CommandLine, UsageListsEverySwitch) {
    std::string usage = panel::UsageText();
    // Goes through the table itself, so a switch added there without a line in the usage fails
    // here.
    for (const auto& s : panel::SwitchTable())
        EXPECT_NE(usage.find(std::string("-") + s.name), std::string::npos) << s.name;
}

// The real lock, settings store and shell hand-over, in folders of the test.
class Interactive : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables must point into the test's folder before a lock is taken or a setting
        // read, or the test would meet a panel that runs on this computer and its settings.
        setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        std::filesystem::create_directories(dir / "run");
        std::filesystem::create_directories(dir / "config");
        // Collects the links instead of handing them to the desktop.
        th::SetShellOpenHandler([this](const std::string& url) { opened.push_back(url); });
    }
    void TearDown() override {
        // The handler holds a pointer to this fixture and would outlive it.
        th::SetShellOpenHandler(nullptr);
        th::SetLocalAddressSource(nullptr);
    }
    int StartPanel(const std::vector<std::string>& args) {
        auto hooks = panel::RealInteractiveHooks([this](bool startServices) {
            windows.push_back(startServices);
            // An exit status of 7 can only come from the window, so the tests can tell it from the
            // 0 of a start that ended without one.
            return 7;
        });
        return panel::RunInteractive(panel::CommandLine(args), hooks);
    }

    testsupport::TempDir dir;
    std::vector<std::string> opened;
    std::vector<bool> windows;
};

TEST_F(Interactive, FirstStartRunsTheWindow) {
    EXPECT_EQ(StartPanel({"-startservices"}), 7);
    EXPECT_EQ(windows, std::vector<bool>{true});
    EXPECT_TRUE(opened.empty());
}

TEST_F(Interactive, SecondStartOpensTheDashboardInstead) {
    // Plays the running panel. It holds the lock under the panel's name and must live until the
    // end of the test.
    th::SingleInstance running("tessarhost");
    // Without this the second start would also be turned away if the lock had been held by
    // something else.
    ASSERT_FALSE(running.AlreadyExists());
    struct Case {
        std::vector<std::string> addresses;
        std::string url;
    };
    // With two addresses the first goes into the link; with none the link falls back to 127.0.0.1.
    const Case cases[] = {
        {{"192.168.1.20", "10.0.0.5"},
         "http://192.168.1.20:5858/index.php?option=com_exams&task=dashboard.opn"
         "&token=c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=0"},
        {{},
         "http://127.0.0.1:5858/index.php?option=com_exams&task=dashboard.opn"
         "&token=c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=0"},
    };
    for (const auto& c : cases) {
        opened.clear();
        // The source refers to this pass's case and is replaced in the next pass, then cleared in
        // TearDown.
        th::SetLocalAddressSource([&] { return c.addresses; });
        // The status is 0 rather than the window's 7, and -startservices has no effect because no
        // window runs.
        EXPECT_EQ(StartPanel({"-startservices"}), 0);
        EXPECT_EQ(opened, std::vector<std::string>{c.url});
        EXPECT_TRUE(windows.empty());
    }
}

TEST_F(Interactive, DashboardTokenComesFromTheSettings) {
    // Nothing is stored yet in the fresh settings folder, so this is the built-in default.
    EXPECT_EQ(panel::DashboardToken(), "c7f05e19ab3d6e82f4a0c95d17be3a6c");
    TNCRegistryKeyValue::SetKeyValue("dashboardtoken", "0123abcd");
    EXPECT_EQ(panel::DashboardLink("10.0.0.5", 1),
              "http://10.0.0.5:5858/index.php?option=com_exams&task=dashboard.opn"
              "&token=0123abcd&firstuse=1");
    // A token cannot add parameters to the link.
    TNCRegistryKeyValue::SetKeyValue("dashboardtoken", "a&firstuse=1 #");
    // "&" becomes %26, "=" becomes %3D, the blank %20 and "#" %23. The link therefore keeps a
    // single firstuse, the 0 passed in, and is not cut off at the "#".
    EXPECT_EQ(panel::DashboardLink("10.0.0.5", 0),
              "http://10.0.0.5:5858/index.php?option=com_exams&task=dashboard.opn"
              "&token=a%26firstuse%3D1%20%23&firstuse=0");
}

} // namespace
