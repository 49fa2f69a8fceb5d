// The start-at-boot unit: its text, and the systemctl calls of the install and removal, with
// a stand-in systemctl on PATH that records its arguments.
#include "common/Paths.h"
#include "panel/core/BootUnit.h"
#include "panel/core/CommandLine.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Each test works inside its own temporary folder, which holds the systemctl script, its log, the
// program folder and the unit folder, so the computer's own systemd is never asked. PATH, the
// program folder and TESSARHOST_SERVICES_DIR belong to the whole process, which is why TearDown
// puts them back before the next test.
class BootUnit : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        const std::string tool = dir / "bin/systemctl";
        // The script appends its arguments as one line to "calls". It exits 1 only if the first
        // two arguments are "enable" and the unit name while the file "fail-enable" exists. A user
        // unit passes "--user" first, so this switch works for system units only.
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << dir / "calls"
                            << "'\n"
                            << "[ \"$1 $2\" = \"enable " << panel::kBootUnitName << "\" ] && [ -e '"
                            << dir / "fail-enable"
                            << "' ] && exit 1\n"
                            << "exit 0\n";
        // A file written by ofstream has no execute bit, and a search along PATH passes over what
        // it cannot execute.
        fs::permissions(tool, fs::perms::owner_all);
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The slash binds before the plus: the bin folder, a colon, then the old value. Coming
        // first, the script is found before a real systemctl.
        setenv("PATH", (dir / "bin:" + oldPath).c_str(), 1);
        th::SetProgramFolder(dir / "Tessar Host/");
        // Set by hand so that the result does not depend on whether the computer running the tests
        // uses systemd.
        options.systemdRunning = true;
        options.userUnit = false;
        options.unitDir = dir / "units/";
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        th::SetProgramFolder("");
        unsetenv("TESSARHOST_SERVICES_DIR");
    }
    // Tests that expect no call compare with "", so a log that was never created has to read as
    // empty.
    std::string Calls() { return testsupport::ReadFile(dir / "calls"); }
    std::string Unit() { return options.unitDir + panel::kBootUnitName; }

    testsupport::TempDir dir;
    std::string oldPath;
    panel::BootUnitOptions options;
};

TEST_F(BootUnit, Text) {
    const std::string system = panel::BootUnitText("/opt/Tessar Host 100%$/", "", false);
    EXPECT_NE(system.find("\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"), std::string::npos)
        << system;
    // Blanks quoted, "%" and "$" escaped so that systemd keeps the path as it is.
    EXPECT_NE(system.find("ExecStart=\"/opt/Tessar Host 100%%$$/tessarhost\" -start\n"),
              std::string::npos)
        << system;
    EXPECT_NE(system.find("ExecStop=\"/opt/Tessar Host 100%%$$/tessarhost\" -stop\n"),
              std::string::npos);
    // A start that leaves one service down must not make systemd end the others.
    EXPECT_NE(system.find("-start\nSuccessExitStatus=1\n"), std::string::npos) << system;
    EXPECT_NE(system.find("After=network-online.target\n"), std::string::npos);
    EXPECT_NE(system.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    // An empty services folder must give no Environment line at all, not one with an empty value.
    EXPECT_EQ(system.find("Environment="), std::string::npos);

    const std::string user = panel::BootUnitText("/home/a/th/", "/tmp/reg \"x\"", true);
    // The whole assignment is quoted because of the blank, so the quotes inside the value need a
    // backslash each.
    EXPECT_NE(user.find("Environment=\"TESSARHOST_SERVICES_DIR=/tmp/reg \\\"x\\\"\"\n"),
              std::string::npos)
        << user;
    // A user's systemd instance has its own targets: default.target takes the place of
    // multi-user.target, and the system's network-online.target is not there to wait for.
    EXPECT_NE(user.find("WantedBy=default.target\n"), std::string::npos);
    EXPECT_EQ(user.find("network-online"), std::string::npos);
}

TEST_F(BootUnit, InstallWritesAndEnables) {
    // The unit must carry the folder that was in force at install time, since a start at boot does
    // not inherit this environment.
    setenv("TESSARHOST_SERVICES_DIR", "/var/tmp/registry", 1);
    struct Case {
        bool userUnit;
        const char* calls;
    } cases[] = {
        {false, "daemon-reload\nenable tessarhost.service\n"},
        {true, "--user daemon-reload\n--user enable tessarhost.service\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userUnit ? "user" : "system");
        // The script only appends, so without this the second case would also see the calls of the
        // first.
        fs::remove(dir / "calls");
        options.userUnit = c.userUnit;
        EXPECT_TRUE(panel::InstallBootUnit(options));
        EXPECT_EQ(Calls(), c.calls);
        // The text itself is pinned in the Text test. Here it only matters that the program
        // folder, the services folder and the kind of unit reach BootUnitText unchanged.
        EXPECT_EQ(testsupport::ReadFile(Unit()),
                  panel::BootUnitText(dir / "Tessar Host/", "/var/tmp/registry", c.userUnit));
        EXPECT_FALSE(fs::exists(Unit() + ".tmp"));
    }
}

TEST_F(BootUnit, RemoveDisablesAndDeletes) {
    ASSERT_TRUE(panel::InstallBootUnit(options));
    fs::remove(dir / "calls");
    panel::RemoveBootUnit(options);
    // Disabling comes first, while systemd still knows the unit; the reload comes last so that
    // systemd forgets it.
    EXPECT_EQ(Calls(), "disable tessarhost.service\ndaemon-reload\n");
    EXPECT_FALSE(fs::exists(Unit()));

    // Nothing installed: nothing to disable.
    fs::remove(dir / "calls");
    panel::RemoveBootUnit(options);
    EXPECT_EQ(Calls(), "");
}

TEST_F(BootUnit, NothingWhereSystemdDoesNotRun) {
    options.systemdRunning = false;
    // The install answers false and the removal stays silent; neither may even try systemctl,
    // which the empty log shows for both.
    EXPECT_FALSE(panel::InstallBootUnit(options));
    EXPECT_FALSE(fs::exists(Unit()));
    panel::RemoveBootUnit(options);
    EXPECT_EQ(Calls(), "");
}

TEST_F(BootUnit, PathWithLineBreakIsRefused) {
    // The break would end the ExecStart line and the rest would become a directive.
    struct Case {
        const char* folder;
        const char* servicesDir;
    } cases[] = {
        {"Tessar\nExecStartPre=/bin/evil /", ""},
        {"Tessar Host/", "/var/tmp/reg\nUser=root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        th::SetProgramFolder(dir / c.folder);
        // The first case leaves the variable unset, so its refusal can only come from the program
        // folder. The second has a plain program folder, so there only the services folder can be
        // the cause.
        if (*c.servicesDir)
            setenv("TESSARHOST_SERVICES_DIR", c.servicesDir, 1);
        EXPECT_FALSE(panel::InstallBootUnit(options));
        EXPECT_FALSE(fs::exists(Unit()));
        // The check has to come before any work: no unit on disk and no reload asked for.
        EXPECT_EQ(Calls(), "");
        unsetenv("TESSARHOST_SERVICES_DIR");
    }
}

TEST_F(BootUnit, RefusedEnableIsReported) {
    // The file's existence is the switch, its content does not matter. The daemon-reload still
    // succeeds, so the false result comes from the failed enable.
    std::ofstream(dir / "fail-enable") << "";
    EXPECT_FALSE(panel::InstallBootUnit(options));
}

TEST_F(BootUnit, SequencesInstallWithServicesAndRemoveInServiceMode) {
    // The boot unit goes in last, after the services are registered and the mode is stored, and
    // comes out first, before they are removed. Without -svs, or without a stored "1" on removal,
    // none of these steps runs.
    struct Case {
        std::vector<std::string> args;
        std::string serviceMode;
        std::vector<std::string> expected;
    } cases[] = {
        {{"-install", "-svs"}, "", {"register", "set", "boot-on"}},
        {{"-install"}, "", {}},
        {{"-uninstall"}, "1", {"boot-off", "remove"}},
        {{"-uninstall"}, "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        std::string mode = c.serviceMode;
        panel::ProvisioningSteps s;
        s.addFirewallRule = [](const std::string&) {};
        s.prepareHttpdConf = s.prepareDataIni = [] {};
        s.disableErrorReportingDialog = s.enableErrorReportingDialog = [] {};
        s.waitAfterRemoval = [] {};
        s.registerStackServices = [&] { log.push_back("register"); };
        s.removeStackServices = [&] { log.push_back("remove"); };
        // The key is ignored: whatever setting is asked for, the answer is the service mode.
        s.getSetting = [&](const std::string&) { return mode; };
        s.setSetting = [&](const std::string&, const std::string& v) {
            mode = v;
            log.push_back("set");
        };
        s.programFolder = [] { return std::string("/opt/th/"); };
        s.installBootUnit = [&] { log.push_back("boot-on"); };
        s.removeBootUnit = [&] { log.push_back("boot-off"); };
        std::ostringstream err;
        EXPECT_EQ(panel::RunProvisioning(panel::CommandLine(c.args), s, err), 0);
        EXPECT_EQ(log, c.expected) << c.args[0];
    }
}

} // namespace
