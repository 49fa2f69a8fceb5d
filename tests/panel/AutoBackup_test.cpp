// Automatic backups: the kept settings, the due time, keeping the newest backups, and the
// scheduler driven by a test clock.
#include "panel/core/AutoBackup.h"

#include "common/KeyValueUtility.h"
#include "tests/panel/BackupTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace backuptest;

namespace {

// Takes the full year and a month from 1, and converts both to what std::tm expects: 2024 and 3
// become 124 and 2. The result is in the machine's own time zone, and tm_isdst = -1 leaves it to
// mktime to find out whether summer time applies.
std::time_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Each test gets its own settings folder, an empty backup folder and a mysqldump script that
// succeeds. Tests that need a failing dump overwrite that script halfway through.
class AutoBackupTest : public ::testing::Test {
protected:
    StagedFolder staged;
    std::string folder = staged.dir / "backups";
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (staged.dir / "config").c_str(), 1);
        // Never the machine's own crontab or timers.
        setenv("TESSARHOST_SCHEDULER", "none", 1);
        fs::create_directories(folder);
        WriteScript(staged.prog + "bin/mysqldump", "echo 'CREATE TABLE t (a int);'\n");
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("TESSARHOST_SCHEDULER");
    }
    // Sorted because a directory iterator gives no fixed order. Standard names carry their date
    // from year to second, so among them the front is the oldest backup. Folders are listed as
    // well as files.
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(AutoBackupTest, SettingsAreKept) {
    // Has to run before the first save, as it checks what an empty store gives.
    EXPECT_FALSE(panel::LoadAutobackupSettings().enabled); // nothing stored yet
    EXPECT_EQ(panel::LoadAutobackupSettings().folder, "");
    panel::SaveAutobackupSettings({true, 23, 5, "/srv/backups é"});
    auto s = panel::LoadAutobackupSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.hour, 23);
    EXPECT_EQ(s.minute, 5);
    EXPECT_EQ(s.folder, "/srv/backups é");
    // Hour and minute share one stored value, with the minute padded to two digits.
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue(panel::kAutobackupTimeKey), "23:05");

    // An hour past 23, no minute, no digits, a minute past 59 and a third part: each makes the
    // whole time fall back to 00:00, not just the bad half.
    for (const char* bad : {"24:00", "7", "ab:cd", "12:60", "1:2:3"}) {
        TNCRegistryKeyValue::SetKeyValue(panel::kAutobackupTimeKey, bad);
        auto b = panel::LoadAutobackupSettings();
        EXPECT_EQ(b.hour * 60 + b.minute, 0) << bad;
    }

    EXPECT_EQ(panel::AutobackupKeepCount(), 7);
    TNCRegistryKeyValue::SetKeyValue(panel::kAutobackupKeepKey, 3.0);
    EXPECT_EQ(panel::AutobackupKeepCount(), 3);
    // A count of zero is raised to one, so pruning cannot be told to remove every backup.
    TNCRegistryKeyValue::SetKeyValue(panel::kAutobackupKeepKey, "0");
    EXPECT_EQ(panel::AutobackupKeepCount(), 1);
}

TEST(NextAutobackupTime, TodayWhenAheadElseTomorrow) {
    struct Case {
        std::time_t now;
        int hour, minute;
        std::time_t expected;
    };
    // The next time must lie strictly after now. At 10:00 a backup set for 10:01 is still today's,
    // while one set for 10:00 moves to tomorrow. The last two cases cross the end of the year and
    // reach 29 February in a leap year.
    const Case cases[] = {
        {Local(2024, 3, 14, 10, 0), 10, 1, Local(2024, 3, 14, 10, 1)},
        {Local(2024, 3, 14, 10, 0), 10, 0, Local(2024, 3, 15, 10, 0)}, // due now: next is tomorrow
        {Local(2024, 3, 14, 10, 0, 1), 2, 30, Local(2024, 3, 15, 2, 30)},
        {Local(2024, 12, 31, 23, 59), 0, 0, Local(2025, 1, 1, 0, 0)},
        {Local(2024, 2, 28, 12, 0), 1, 0, Local(2024, 2, 29, 1, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panel::NextAutobackupTime(c.hour, c.minute, c.now), c.expected) << c.hour;
}

TEST_F(AutoBackupTest, PruningKeepsTheNewestStandardNamesOnly) {
    std::vector<std::string> standard;
    for (int day = 1; day <= 10; ++day) {
        char name[64];
        std::snprintf(name, sizeof name, "Backup-of-tessarhost-202403%02d020000.tshbackup", day);
        standard.push_back(name);
        WriteFile(folder + "/" + name, "x");
    }
    WriteFile(folder + "/mine.tshbackup", "a hand-made backup");
    WriteFile(folder + "/Backup-of-tessarhost-2019.tshbackup", "not the standard name");
    // A folder with a standard name and the oldest date of all: if folders counted as backups, it
    // would be the first to go.
    fs::create_directories(folder + "/Backup-of-tessarhost-20000101000000.tshbackup");

    // Ten standard files less the seven to keep leaves three to remove. They are reported from the
    // newest to the oldest: day 3, day 2, day 1.
    auto removed = panel::PruneAutobackups(folder, 7);
    EXPECT_EQ(removed, (std::vector<std::string>{standard[2], standard[1], standard[0]}));
    std::vector<std::string> expected(standard.begin() + 3, standard.end());
    expected.push_back("Backup-of-tessarhost-2019.tshbackup");
    expected.push_back("Backup-of-tessarhost-20000101000000.tshbackup");
    expected.push_back("mine.tshbackup");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
    // With seven left there is nothing more to remove, and a missing folder gives an empty list
    // instead of an error.
    EXPECT_TRUE(panel::PruneAutobackups(folder, 7).empty());
    EXPECT_TRUE(panel::PruneAutobackups(staged.dir / "missing", 7).empty());
}

TEST_F(AutoBackupTest, RunWritesTheStandardNameAndPrunes) {
    // Seven old backups, dated 1 to 7 January 2000, already fill the limit. The new one makes
    // eight, so only the one of 1 January goes and that of 2 January becomes the front.
    for (int day = 1; day <= 7; ++day)
        WriteFile(folder + "/Backup-of-tessarhost-2000010" + std::to_string(day) +
                      "000000.tshbackup",
                  "old");
    std::string message;
    ASSERT_TRUE(panel::RunAutobackup(folder, 7, message)) << message;
    auto names = Names();
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names.front(), "Backup-of-tessarhost-20000102000000.tshbackup");
    EXPECT_NE(message.find(folder + "/Backup-of-tessarhost-"), std::string::npos) << message;

    EXPECT_FALSE(panel::RunAutobackup(staged.dir / "gone", 7, message));
    EXPECT_NE(message.find("gone"), std::string::npos) << message;

    WriteScript(staged.prog + "bin/mysqldump", "echo 'Access denied for user' >&2\nexit 2\n");
    EXPECT_FALSE(panel::RunAutobackup(folder, 7, message));
    EXPECT_NE(message.find("Access denied for user"), std::string::npos) << message;
    // The failed run leaves the count at seven: no half-written file is added and no older backup
    // is given up for it.
    EXPECT_EQ(Names().size(), 7u);
}

// The scheduler with a test clock: it runs when the clock reaches the set time, goes on
// after a failure, and follows changed settings.
TEST_F(AutoBackupTest, SchedulerRunsAtTheSetTimeAndGoesOnAfterAFailure) {
    panel::SaveAutobackupSettings({true, 2, 0, folder});
    // Atomic because the test sets it while the scheduler reads it from another thread.
    std::atomic<std::time_t> clock{Local(2024, 3, 14, 1, 0)};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, std::string>> results;
    std::vector<std::optional<std::time_t>> planned;
    panel::AutoBackupScheduler::Options options;
    options.now = [&] { return clock.load(); };
    // Nothing wakes the scheduler when the test clock jumps, so it has to look again after a short
    // real wait.
    options.maxWait = std::chrono::milliseconds(2);
    options.onPlanned = [&](std::optional<std::time_t> next) {
        std::lock_guard lock(m);
        planned.push_back(next);
        cv.notify_all();
    };
    // Declared after the clock, the mutex and the lists that its callbacks refer to, so it is
    // destroyed before them, also when an ASSERT leaves the test early.
    panel::AutoBackupScheduler scheduler(
        [&](bool ok, const std::string& message) {
            std::lock_guard lock(m);
            results.emplace_back(ok, message);
            cv.notify_all();
        },
        options);
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return results.size() >= n; });
    };
    // The wait only gives the scheduler time to plan. The answer comes from NextRun, so after a
    // timeout the comparison still decides, and a wrong plan shows up as a failed expectation.
    auto waitNext = [&](std::optional<std::time_t> expected) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20),
                    [&] { return !planned.empty() && planned.back() == expected; });
        return scheduler.NextRun() == expected;
    };

    EXPECT_TRUE(waitNext(Local(2024, 3, 14, 2, 0)));
    // Thirty seconds past the set time, as a real clock is seldom read at the exact second.
    clock = Local(2024, 3, 14, 2, 0, 30);
    ASSERT_TRUE(waitFor(1));
    EXPECT_TRUE(results[0].first) << results[0].second;
    EXPECT_EQ(Names().size(), 1u);
    EXPECT_TRUE(waitNext(Local(2024, 3, 15, 2, 0)));

    WriteScript(staged.prog + "bin/mysqldump", "echo 'server has gone away' >&2\nexit 2\n");
    clock = Local(2024, 3, 15, 2, 1);
    ASSERT_TRUE(waitFor(2));
    EXPECT_FALSE(results[1].first);
    EXPECT_NE(results[1].second.find("server has gone away"), std::string::npos);
    EXPECT_TRUE(waitNext(Local(2024, 3, 16, 2, 0))) << "a failure must not stop the next one";

    panel::SaveAutobackupSettings({true, 22, 30, folder});
    scheduler.Reschedule();
    // The test clock still stands at 02:01 on 15 March, so the new time of 22:30 falls on the same
    // day.
    EXPECT_TRUE(waitNext(Local(2024, 3, 15, 22, 30)));
    panel::SaveAutobackupSettings({false, 22, 30, folder});
    scheduler.Reschedule();
    EXPECT_TRUE(waitNext(std::nullopt));
    std::lock_guard lock(m);
    // Still two results: neither changing the time nor switching the backups off started a run.
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(AutoBackupTest, ModuleFillsAndEmptiesTheWindowsCommands) {
    {
        // The module lives only inside this block. Its end has to clear the shared commands, so
        // that no window can call into a module that is gone.
        panel::BackupModule module([] {}, [](bool, const std::string&) {});
        auto& c = panel::PanelCommands();
        // Checked with ASSERT because two of these are called below, and calling an empty
        // std::function throws.
        ASSERT_TRUE(c.backup && c.restore && c.autobackupLoad && c.autobackupSaved);
        c.autobackupSaved({true, 6, 45, folder});
        auto shown = c.autobackupLoad();
        EXPECT_TRUE(shown.enabled);
        EXPECT_EQ(shown.hour, 6);
        EXPECT_EQ(shown.minute, 45);
        EXPECT_EQ(shown.folder, folder);
    }
    auto& c = panel::PanelCommands();
    EXPECT_FALSE(c.backup || c.restore || c.autobackupLoad || c.autobackupSaved);
}

} // namespace
