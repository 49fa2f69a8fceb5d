// The backup module in the real window: the Backup and Restore actions run the workers behind
// the progress form, and the automatic-backup dialog shows the kept values when reopened.
#include "common/KeyValueUtility.h"
#include "common/Net.h"
#include "common/Paths.h"
#include "common/Shell.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/BackupArchive.h"
#include "panel/ui/AutobackupSettings.h"
#include "panel/ui/MainWindow.h"
#include "panel/ui/ProgressForm.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
using testsupport::Child;
using testsupport::ModalAs;

// Looks the form up anew by its object name at each call. The result is null while the window has
// not made the form, so callers test the pointer before they ask for its visibility.
panelui::TfrmProgress* Progress(const QWidget& w) {
    return testsupport::Optional<panelui::TfrmProgress>(w, "frmProgress");
}

// An output stream creates no folders, so the parents are made first. The temporary stream
// truncates an existing file and closes at the end of the statement, so the file is complete when
// the function returns.
void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A shell script takes the place of a program. Writing to the same path again replaces the script,
// which is how a test swaps a working mysqldump for a failing one after SetUp.
void WriteScript(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Runs a real BackupModule and main window against a temporary folder tree. SetUp installs
// process-wide hooks that point into this object, so TearDown has to clear them before the members
// are destroyed.
class BackupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        fs::create_directories(dir / "tmp");
        th::SetProgramFolder(dir / "prog");
        th::SetDispatcher(&dispatcher);
        th::SetLocalAddressSource([] { return std::vector<std::string>{"10.0.0.5"}; });
        th::SetShellOpenHandler([this](const std::string& t) { opened.push_back(t); });
        for (const char* n : {"tshservice", "tshdata", "tshredis", "vrabackend"})
            fake.Add(n, th::kServiceRunning);
        WriteScript(dir / "prog/bin/mysqldump", "echo 'CREATE TABLE t (a int);'\n");
        WriteScript(dir / "prog/bin/mysql", "cat > \"$0.stdin\"\n");
        WriteFile(dir / "prog/resources/userdata/a.txt", "a");
        setenv("TESSARHOST_SCHEDULER", "none", 1); // never the machine's crontab or timers
        module = std::make_unique<panel::BackupModule>([] {}, [](bool, const std::string&) {});
        window = std::make_unique<panelui::Tfrmmain>(prompt);
        // Set between construction and FormCreate, as creation may already use the callback. With
        // it empty, this fixture supplies no login state of a site.
        window->askLoginState = nullptr;
        window->FormCreate(false);
    }
    // The order matters: the window goes first, then the workers are waited for, then the module
    // they work with. The hooks follow, because the shell handler captures this object and the
    // dispatcher is one of its members.
    void TearDown() override {
        window.reset();
        TNWTaskThread::WaitAll();
        module.reset();
        unsetenv("TESSARHOST_SCHEDULER");
        th::SetShellOpenHandler({});
        th::SetLocalAddressSource({});
        th::SetDispatcher(nullptr);
        th::SetProgramFolder("");
        unsetenv("TMPDIR");
        unsetenv("XDG_CONFIG_HOME");
    }
    // Pumps the event loop until the prompt has been asked n questions and the form is gone.
    bool WaitForQuestions(size_t n) {
        // Both conditions are needed, since a question can be recorded while the form is still on
        // screen. After 20 seconds the wait gives false, so callers wrap it in ASSERT_TRUE.
        return QTest::qWaitFor(
            [&] {
                return prompt.Texts().size() >= n &&
                       (!Progress(*window) || !Progress(*window)->isVisible());
            },
            20000);
    }

    // Declared first and so destroyed last: the folder outlasts the other members, which may still
    // refer to files in it.
    testsupport::TempDir dir;
    thui::QtDispatcher dispatcher;
    testsupport::FakeServiceControl fake;
    testsupport::ScriptedPrompt prompt{th::Prompt::Answer::Yes};
    std::vector<std::string> opened;
    std::unique_ptr<panel::BackupModule> module;
    std::unique_ptr<panelui::Tfrmmain> window;
};

TEST_F(BackupWindow, BackupActionWritesTheArchiveBehindTheProgressForm) {
    std::string target = dir / "saved/site.tshbackup";
    fs::create_directories(dir / "saved");
    prompt.saveNames = {target};
    prompt.answers = {th::Prompt::Answer::Yes};
    Child<QAction>(*window, "actBackup")->trigger();
    ASSERT_TRUE(WaitForQuestions(1));
    EXPECT_EQ(prompt.Texts(), std::vector<std::string>{
                                  "Backup data successfully, Will you want to view the file?"});
    // WaitForQuestions also accepts a form that was never made, so the pointer is checked here.
    // Not null but invisible means that it was made and closed again.
    ASSERT_NE(Progress(*window), nullptr) << "the progress form was never shown";
    EXPECT_FALSE(Progress(*window)->isVisible());
    // Two entries for the two inputs of the fixture: the dump and userdata/a.txt.
    EXPECT_EQ(panel::ZipReader(target).Entries().size(), 2u);
    // Answering Yes opens the folder that holds the archive, not the archive itself.
    EXPECT_EQ(opened, std::vector<std::string>{dir / "saved"});
}

TEST_F(BackupWindow, FailedBackupClosesTheFormAndShowsTheError) {
    WriteScript(dir / "prog/bin/mysqldump", "echo 'Lost connection to server' >&2\nexit 2\n");
    prompt.saveNames = {dir / "x.tshbackup"};
    Child<QAction>(*window, "actBackup")->trigger();
    ASSERT_TRUE(WaitForQuestions(1));
    auto q = prompt.Questions();
    EXPECT_EQ(q[0].kind, th::Prompt::Kind::Error);
    EXPECT_NE(q[0].text.find("Lost connection to server"), std::string::npos) << q[0].text;
    EXPECT_FALSE(fs::exists(dir / "x.tshbackup"));
}

TEST_F(BackupWindow, RestoreActionPutsTheFilesBack) {
    std::string archive = dir / "in.zip";
    WriteFile(dir / "src/a.txt", "from the archive");
    WriteFile(dir / "src/dump.sql", "SELECT 1;");
    // The second entry is named with a backslash, so the restore has to turn it into a folder and
    // a file name to reach userdata/a.txt.
    panel::WriteZipArchive(
        archive, {{"backup.sql", dir / "src/dump.sql"}, {"userdata\\a.txt", dir / "src/a.txt"}});
    prompt.answers = {th::Prompt::Answer::Yes};
    prompt.openNames = {archive};
    Child<QAction>(*window, "actRestore")->trigger();
    ASSERT_TRUE(WaitForQuestions(2));
    EXPECT_EQ(prompt.Texts().back(), "The backup data have been restored");
    std::ifstream in(dir / "prog/resources/userdata/a.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "from the archive");
    // The folder that was there before, with its "a" in a.txt, is moved aside to userdata.1 rather
    // than overwritten.
    EXPECT_TRUE(fs::exists(dir / "prog/resources/userdata.1/a.txt"));
}

TEST_F(BackupWindow, AutobackupDialogShowsTheKeptValuesWhenReopened) {
    std::string folder = dir / "auto";
    prompt.folders = {folder};
    // First opening: the initial states; tick, set the time, pick the folder, save.
    QTimer::singleShot(0, [] {
        // The dialog runs a modal loop inside trigger(), so this callback is queued beforehand and
        // fires within that loop. Saving at its end closes the dialog and lets trigger() return.
        auto* d = ModalAs<panelui::TFrmAutobackupSettings>();
        if (!d)
            return;
        EXPECT_FALSE(Child<QCheckBox>(*d, "chkEnableAutobackup")->isChecked());
        EXPECT_FALSE(Child<QTimeEdit>(*d, "dtp1")->isEnabled());
        Child<QCheckBox>(*d, "chkEnableAutobackup")->setChecked(true);
        Child<QTimeEdit>(*d, "dtp1")->setTime(QTime(3, 15));
        Child<QAction>(*d, "actBrowser")->trigger();
        Child<QAction>(*d, "actSave")->trigger();
    });
    Child<QAction>(*window, "actAutobackupSetup")->trigger();
    // The time is stored as text with leading zeros: 3:15 becomes "03:15".
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue(panel::kAutobackupTimeKey), "03:15");

    // Reopened: the kept values, inputs enabled; Cancel keeps them.
    bool checked = false;
    QTimer::singleShot(0, [&] {
        auto* d = ModalAs<panelui::TFrmAutobackupSettings>();
        if (!d)
            return;
        // Records that the expectations below were reached. Without the flag, a dialog that did
        // not open would let the test pass unnoticed.
        checked = true;
        EXPECT_TRUE(Child<QCheckBox>(*d, "chkEnableAutobackup")->isChecked());
        EXPECT_TRUE(Child<QTimeEdit>(*d, "dtp1")->isEnabled());
        EXPECT_TRUE(Child<QLineEdit>(*d, "btndtSaveTo")->isEnabled());
        EXPECT_EQ(Child<QTimeEdit>(*d, "dtp1")->time(), QTime(3, 15));
        EXPECT_EQ(Child<QLineEdit>(*d, "btndtSaveTo")->text().toStdString(), folder);
        Child<QAction>(*d, "actCancel")->trigger();
    });
    Child<QAction>(*window, "actAutobackupSetup")->trigger();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(panel::LoadAutobackupSettings().enabled);
}

} // namespace
