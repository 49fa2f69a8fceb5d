// The automatic backup without the window: the systemd timer (against the stand-in manager on
// a private bus), the crontab block (a stand-in crontab on PATH), the -autobackup switch, and
// the result the run leaves for the window.
#include "common/KeyValueUtility.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/BackupSchedule.h"
#include "tests/support/FakeSystemd.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Fixture for the schedule tests: it gives each test its own temporary directory, with a config
// directory for the settings and an existing backups folder to point them at.
class Schedule : public testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        fs::create_directories(dir / "backups");
    }
    // Environment variables belong to the whole process, so a scheduler forced by one test would
    // otherwise carry over into the next one run in it.
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("TESSARHOST_SCHEDULER");
    }
    testsupport::TempDir dir;
};

// No scheduler is forced here, so the code under test has to pick systemd by itself. The same
// settings are then applied with the first field false, which has to undo everything the first
// call made.
TEST_F(Schedule, SystemdTimerWrittenAndRemoved) {
    testsupport::FakeSystemd systemd;
    // The space, percent sign and dollar sign each mean something in a unit file. Systemd expands
    // % specifiers and $ variables in ExecStart, so both must come out doubled, and the space must
    // stay inside the quotes.
    const std::string folder = dir / "Back ups 100% $x";
    auto o = panel::ApplyAutobackupSchedule({true, 2, 30, folder}, 5, "/opt/tessarhost/tessarhost");
    ASSERT_TRUE(o.ok) << o.line;
    EXPECT_EQ(o.scheduler, "systemd");
    EXPECT_EQ(panel::AutobackupScheduler(), "systemd");
    const std::string service =
        testsupport::ReadFile(systemd.UnitDir() + "tessarhost-backup.service");
    const std::string timer = testsupport::ReadFile(systemd.UnitDir() + "tessarhost-backup.timer");
    // No shell between the timer and the program: each word quoted for systemd alone.
    EXPECT_NE(service.find("ExecStart=\"/opt/tessarhost/tessarhost\" \"-backup\" \"" +
                           dir / "Back ups 100%% $$x" + "\" \"-keep\" \"5\"\n"),
              std::string::npos)
        << service;
    // Hour 2 and minute 30 become 02:30:00. Persistent=true makes systemd catch up on a run missed
    // while the machine was off.
    EXPECT_NE(timer.find("OnCalendar=*-*-* 02:30:00\nPersistent=true\n"), std::string::npos)
        << timer;
    EXPECT_NE(timer.find("WantedBy=timers.target"), std::string::npos);
    // The order matters: the manager must reload to see the new files before it enables the timer,
    // and the restart puts a changed time into effect.
    EXPECT_EQ(systemd.Calls(), "Reload\nEnableUnitFiles tessarhost-backup.timer\n"
                               "RestartUnit tessarhost-backup.timer replace\n");

    systemd.ClearCalls();
    o = panel::ApplyAutobackupSchedule({false, 2, 30, folder}, 5, "/opt/tessarhost/tessarhost");
    ASSERT_TRUE(o.ok) << o.line;
    EXPECT_EQ(panel::AutobackupScheduler(), "");
    EXPECT_FALSE(fs::exists(systemd.UnitDir() + "tessarhost-backup.timer"));
    EXPECT_FALSE(fs::exists(systemd.UnitDir() + "tessarhost-backup.service"));
    // The timer is stopped and disabled first, and the reload comes last so that the manager drops
    // the deleted units.
    EXPECT_EQ(systemd.Calls(), "StopUnit tessarhost-backup.timer replace\n"
                               "DisableUnitFiles tessarhost-backup.timer\nReload\n");
}

// A crontab stand-in keeps its table in a file; "fail" makes it refuse a new table.
class CronSchedule : public Schedule {
protected:
    void SetUp() override {
        Schedule::SetUp();
        setenv("TESSARHOST_SCHEDULER", "cron", 1);
        fs::create_directories(dir / "bin");
        const std::string tool = dir / "bin/crontab";
        // The stream is a temporary, so the script is closed before it is first run. Listing is
        // handled before the "fail" check, so the old table stays readable while a new one is
        // refused. With "-" the new table is read from standard input.
        std::ofstream(tool)
            << "#!/bin/sh\n"
            << "table='" << dir / "table"
            << "'\n"
            << "if [ \"$1\" = -l ]; then\n"
            << "  [ -f \"$table\" ] || { echo 'no crontab for root' >&2; exit 1; }\n"
            << "  exec cat \"$table\"\nfi\n"
            << "[ -e '" << dir / "fail"
            << "' ] && { echo 'bad minute'; exit 1; }\n"
            << "[ \"$1\" = - ] && exec cat > \"$table\"\nexit 2\n";
        fs::permissions(tool, fs::perms::owner_all);
        oldPath = std::getenv("PATH");
        setenv("PATH", (dir / "bin:" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        Schedule::TearDown();
    }
    std::string Table() { return testsupport::ReadFile(dir / "table"); }
    std::string oldPath;
};

TEST_F(CronSchedule, OneMarkedBlockBesideTheUsersLines) {
    // The apostrophe has to survive the shell's single quotes, as '\'', and the percent sign needs
    // a backslash because cron treats a bare one as the end of the command.
    const std::string program = "/opt/Tessar's 100%/tessarhost";
    // No crontab yet: one is made.
    auto o = panel::ApplyAutobackupSchedule({true, 2, 30, dir / "backups"}, 7, program);
    ASSERT_TRUE(o.ok) << o.line;
    EXPECT_EQ(o.scheduler, "cron");
    const std::string block =
        "# BEGIN tessarhost automatic backup (kept by tessarhost: change it in its Auto backup "
        "settings)\n"
        "15 3 * * * '/opt/Tessar'\\''s 100\\%/tessarhost' -autobackup run\n"
        "# END tessarhost automatic backup\n";
    // The user's own lines stay, in place; the block is replaced, never doubled.
    std::ofstream(dir / "table") << "MAILTO=admin\n0 1 * * * /usr/bin/other\n";
    // Writing the user's table above also wiped the first block, so this call adds one beside
    // foreign lines and the identical call after it must replace that one.
    o = panel::ApplyAutobackupSchedule({true, 3, 15, dir / "backups"}, 7, program);
    ASSERT_TRUE(o.ok) << o.line;
    o = panel::ApplyAutobackupSchedule({true, 3, 15, dir / "backups"}, 7, program);
    EXPECT_EQ(Table(), "MAILTO=admin\n0 1 * * * /usr/bin/other\n" + block);
    // The folder is not in the line: the run reads it from the settings.
    EXPECT_EQ(Table().find("backups"), std::string::npos);

    // An empty file is enough, as the script only tests that it exists.
    std::ofstream(dir / "fail");
    // The time differs from the installed 03:15, so a table changed despite the refusal would show
    // in the comparison below.
    o = panel::ApplyAutobackupSchedule({true, 4, 0, dir / "backups"}, 7, program);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.line.find("bad minute"), std::string::npos) << o.line;
    EXPECT_EQ(o.scheduler, "");
    EXPECT_EQ(Table(), "MAILTO=admin\n0 1 * * * /usr/bin/other\n" + block);
    fs::remove(dir / "fail");

    // The refused attempt reported no scheduler, so the settings and the scheduler key are stored
    // by hand to describe a schedule held by cron before it is switched off.
    panel::SaveAutobackupSettings({true, 3, 15, dir / "backups"});
    TNCRegistryKeyValue::SetKeyValue(panel::kAutobackupSchedulerKey, "cron", true);
    o = panel::ApplyAutobackupSchedule({false, 3, 15, dir / "backups"}, 7, program);
    ASSERT_TRUE(o.ok) << o.line;
    EXPECT_EQ(Table(), "MAILTO=admin\n0 1 * * * /usr/bin/other\n");
}

// The run's result is what the window shows, with the next time.
TEST_F(Schedule, RunLeavesItsResultForTheWindow) {
    std::ostringstream out, err;
    // Only "backups" was created, so this run fails with 1, yet it must still record its result.
    EXPECT_EQ(panel::RunFolderBackup(dir / "missing", 7, out, err), 1);
    auto last = panel::LastAutobackupResult();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->ok);
    EXPECT_NE(last->message.find("does not exist"), std::string::npos) << last->message;

    const std::time_t now = std::time(nullptr);
    std::string text = panel::AutobackupStatusText({true, 2, 30, dir / "backups"}, now);
    EXPECT_NE(text.find("Automatic backup: next at "), std::string::npos) << text;
    EXPECT_NE(text.find(" 02:30 (while this window is open)\nLast one at "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" FAILED: The automatic backup failed: the folder"), std::string::npos)
        << text;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves room for text after it.
    EXPECT_EQ(
        panel::AutobackupStatusText({false, 2, 30, ""}, now).rfind("Automatic backup: off\n", 0),
        0u);
}

TEST_F(Schedule, SwitchStoresAndSchedules) {
    // Keeps the test independent of any systemd or crontab on the host.
    setenv("TESSARHOST_SCHEDULER", "none", 1);
    struct Case {
        std::vector<std::string> values;
        // Code 2 is for arguments that are wrong in themselves: hour 25, no folder, a keep count
        // of 0, or nothing at all. Code 1 is for well-formed arguments naming a folder that does
        // not exist.
        int rc;
    } bad[] = {
        {{"25:00", dir / "backups"}, 2}, {{"02:30"}, 2}, {{"02:30", dir / "backups", "0"}, 2},
        {{"02:30", dir / "nowhere"}, 1}, {{}, 2},
    };
    std::ostringstream out, err;
    for (const auto& c : bad)
        EXPECT_EQ(panel::RunAutobackupSwitch(c.values, "/opt/tessarhost/tessarhost", out, err),
                  c.rc)
            << (c.values.empty() ? "" : c.values[0]);
    // None of the refused calls may leave the backup switched on.
    EXPECT_FALSE(panel::LoadAutobackupSettings().enabled);

    EXPECT_EQ(panel::RunAutobackupSwitch({"02:30", dir / "backups", "3"},
                                         "/opt/tessarhost/tessarhost", out, err),
              0)
        << err.str();
    const auto s = panel::LoadAutobackupSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.hour, 2);
    EXPECT_EQ(s.folder, dir / "backups");
    // The optional third argument ends up as the stored keep count.
    EXPECT_EQ(panel::AutobackupKeepCount(), 3);
    EXPECT_EQ(panel::RunAutobackupSwitch({"off"}, "/opt/tessarhost/tessarhost", out, err), 0);
    EXPECT_FALSE(panel::LoadAutobackupSettings().enabled);
}

} // namespace
