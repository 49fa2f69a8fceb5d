// The headless -backup and -restore commands: the file argument, the lines they print and
// their exit status.
#include "panel/core/BackupHeadless.h"

#include "panel/core/BackupArchive.h"
#include "tests/panel/BackupTestSupport.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/PtyStdout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace backuptest;

namespace {

// Runs the panel's command-line backup and restore against a staged program folder whose mysqldump
// and mysql are small shell scripts, and checks exit status, output text and restored files. A
// table test covers how a switch value is picked out of argv. The fixture's tests then call the
// two commands directly with string streams, or with std::cout behind a pseudo-terminal. A restore
// needs the archive a backup has just written, so the order of the two calls matters.
TEST(SwitchValue, TakesTheNextArgumentAsItIs) {
    struct Case {
        std::vector<const char*> argv;
        const char* name;
        std::optional<std::string> expected;
    };
    // A switch may start with a dash or a slash and its case is ignored, so /RESTORE answers to
    // restore. The argument after it is taken even if it looks like a switch itself, as -x does. A
    // switch at the end, a bare word or another switch's name gives no value.
    const std::vector<Case> cases = {
        {{"tessarhost", "-backup", "/srv/a b.tshbackup"}, "backup", "/srv/a b.tshbackup"},
        {{"tessarhost", "/RESTORE", "x.zip"}, "restore", "x.zip"},
        {{"tessarhost", "-restore", "-x"}, "restore", "-x"},
        {{"tessarhost", "-backup"}, "backup", std::nullopt},
        {{"tessarhost", "backup", "x"}, "backup", std::nullopt},
        {{"tessarhost", "-restore", "x"}, "backup", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panel::SwitchValue(static_cast<int>(c.argv.size()), c.argv.data(), c.name),
                  c.expected)
            << c.argv.back();
}

class HeadlessTest : public ::testing::Test {
protected:
    StagedFolder staged;
    testsupport::FakeServiceControl services;
    std::ostringstream out, err;
    void SetUp() override {
        services.Add("tshdata", th::kServiceRunning);
        WriteScript(staged.prog + "bin/mysqldump", "echo 'CREATE TABLE t (a int);'\n");
        WriteScript(staged.prog + "bin/mysql", "cat > \"$0.stdin\"\n");
        WriteFile(staged.prog + "resources/userdata/a.txt", "a");
    }
};

TEST_F(HeadlessTest, BackupThenRestore) {
    std::string file = staged.dir / "nightly.tshbackup";
    ASSERT_EQ(panel::RunBackupCommand(file, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "Backuping Database\nPackaging\nBackup saved to " + file + "\n");
    EXPECT_EQ(err.str(), "");
    // The two entries are the dump and a.txt; the staged folder has no .ver file to add a third.
    EXPECT_EQ(panel::ZipReader(file).Entries().size(), 2u);

    out.str("");
    // The file must differ from the archived copy, or the check after the restore would pass even
    // if nothing had been replaced.
    WriteFile(staged.prog + "resources/userdata/a.txt", "changed");
    ASSERT_EQ(panel::RunRestoreCommand(file, out, err, {}), 0) << err.str();
    EXPECT_EQ(out.str(), "Extracting the archive\nKeeping a copy of the current database\n"
                         "Loading the database\nReplacing the user files\n"
                         "The backup data have been restored\n");
    EXPECT_EQ(testsupport::ReadFile(staged.prog + "resources/userdata/a.txt"), "a");
    EXPECT_EQ(testsupport::ReadFile(staged.prog + "bin/mysql.stdin"), "CREATE TABLE t (a int);\n");
}

TEST_F(HeadlessTest, OnATerminalEachStepIsOneLineDrawnInPlace) {
    WriteFile(staged.prog + "resources/userdata/big.bin", std::string(300000, 'x'));
    const char* term = std::getenv("TERM");
    // The text is copied because setenv may invalidate what getenv returned; later the old pointer
    // is only tested for null.
    const std::string savedTerm = term ? term : "";
    setenv("TERM", "xterm", 1);
    std::string file = staged.dir / "nightly.tshbackup";
    testsupport::PtyStdout pty(120);
    int backup = panel::RunBackupCommand(file, std::cout, err);
    int restore = panel::RunRestoreCommand(file, std::cout, err, {});
    const std::string screen = pty.Finish();
    // TERM is put back before the first ASSERT, since a failing one leaves the test body and later
    // tests would inherit the changed value.
    term ? setenv("TERM", savedTerm.c_str(), 1) : unsetenv("TERM");
    ASSERT_EQ(backup, 0) << err.str();
    ASSERT_EQ(restore, 0) << err.str();
    // Each step's line ends with its final state; packing and extracting count the bytes of
    // the dump and the user files (24 + 1 + 300000).
    for (const char* line :
         {"\rBackuping Database  0:00\033[K\n", "\rPackaging  100%  293.0 KiB/293.0 KiB  ",
          "\rExtracting the archive  100%  293.0 KiB/293.0 KiB  ",
          "\rLoading the database  0:00\033[K\n"})
        EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
    // The other lines stand on their own, after the step lines.
    EXPECT_NE(screen.find("\033[K\nBackup saved to " + file + "\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\033[K\nThe backup data have been restored\n"), std::string::npos)
        << screen;
}

TEST_F(HeadlessTest, FailuresGoToTheErrorOutputWithStatusOne) {
    WriteScript(staged.prog + "bin/mysqldump", "echo 'Access denied' >&2\nexit 2\n");
    std::string file = staged.dir / "x.tshbackup";
    EXPECT_EQ(panel::RunBackupCommand(file, out, err), 1);
    EXPECT_NE(err.str().find("Access denied"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(file));

    // Emptied so that the exact comparison below sees the restore's message alone.
    err.str("");
    WriteFile(file, "not an archive");
    EXPECT_EQ(panel::RunRestoreCommand(file, out, err, {}), 1);
    // The reason once, in the same message.
    EXPECT_EQ(err.str(), "tessarhost: File " + file +
                             " is a invalid backup file, please select another one\nCannot open " +
                             file + " as a ZIP archive\n");
}

} // namespace
