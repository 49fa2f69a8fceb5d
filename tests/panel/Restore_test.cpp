// The restore worker and command with a stand-in database client and the fake service
// manager: what is put back where, the rotation of the user files, and that bad archives and
// failures change nothing.
#include "panel/core/Restore.h"

#include "common/Process.h"
#include "panel/core/Backup.h"
#include "panel/core/BackupArchive.h"

#include "tests/panel/BackupTestSupport.h"
#include "tests/support/FakeServiceControl.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace backuptest;

namespace {

// One archive entry for MakeZip. The name is stored exactly as given, so a test can write
// backslashes, parent steps or absolute paths that an ordinary packer would not produce.
struct Item {
    std::string name;
    std::string content;
    uint32_t mode = 0100644; // Unix type and permissions
};

// Writes the items in order and replaces a file already at path. A failed ASSERT in here returns
// from this helper only: the test is marked as failed, but its body runs on with a partial or
// missing archive.
void MakeZip(const std::string& path, const std::vector<Item>& items) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& it : items) {
        zip_fileinfo zi{};
        // Packed DOS date: years since 1980 from bit 25, the month from bit 21, the day from bit
        // 16, and the time below that left at midnight. Since the value is not zero, minizip uses
        // it and ignores tmz_date.
        zi.dosDate = (45u << 25) | (3u << 21) | (14u << 16);
        // The Unix mode goes into the upper 16 bits and the DOS folder attribute 0x10 into the low
        // ones. A mode of 0040755 masks to 0040000 and gets the 0x10, while 0100644 becomes
        // 0x81A40000 without it.
        zi.external_fa = it.mode << 16 | ((it.mode & 0170000) == 0040000 ? 0x10 : 0);
        // The negative window size asks for raw deflate, as ZIP entries need. In 0x0314 the high
        // byte 3 says the entry was made on Unix, which tells a reader that the upper attribute
        // bits hold a mode; 0x800 marks the name as UTF-8, needed for the Chinese folder names
        // below.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, it.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, 0x0314, 0x800, 0),
                  ZIP_OK);
        // An item without content still becomes an entry, just with no data. Folders and empty
        // files in the tests depend on that.
        if (!it.content.empty())
            zipWriteInFileInZip(zf, it.content.data(), static_cast<unsigned>(it.content.size()));
        zipCloseFileInZip(zf);
    }
    // This writes the central directory at the end of the file. Without it a reader finds no
    // entries, which is what the truncated case further down makes use of.
    zipClose(zf, nullptr);
}

// The stand-in client keeps its "database" in mysql.db: the reset statement empties it, any
// other input is appended up to a line "FAIL HERE", where it stops with an SQL error, so a
// half-loaded database can be seen. The last input that was not the reset is in mysql.stdin.
const char* kClientOk = R"SH(printf '%s\n' "$@" > "$0.args"
cat > "$0.in"
if grep -q '^DROP DATABASE IF EXISTS `tessarhost`;' "$0.in"; then
    : > "$0.db"
    exit 0
fi
mv "$0.in" "$0.stdin"
if grep -q '^FAIL HERE' "$0.stdin"; then
    sed '/^FAIL HERE/,$d' "$0.stdin" >> "$0.db"
    echo "ERROR 1064 (42000) at line 3: You have an error in your SQL syntax" >&2
    exit 1
fi
cat "$0.stdin" >> "$0.db"
)SH";
// The stand-in dump tool prints that "database".
const char* kDumpOk = R"SH(cat "$(dirname "$0")/mysql.db" 2>/dev/null
exit 0
)SH";
// Reads its whole input before it fails, so the worker sees the exit code and the error text
// rather than a broken pipe while it is still writing the dump.
const char* kClientFails = R"SH(cat > /dev/null
echo "ERROR 1064 (42000) at line 3: You have an error in your SQL syntax" >&2
exit 1
)SH";

// The %s is filled in by Invalid() with a plain text replacement, not by printf, so a percent sign
// in a file name does no harm.
const std::string kInvalidBox = "File %s is a invalid backup file, please select another one";
const std::string kStartFailureBox =
    "Failed to start Tessar Host Data Services, please check whether you have the permission";
const std::string kDoneBox = "The backup data have been restored";

std::string Invalid(const std::string& file) {
    std::string s = kInvalidBox;
    return s.replace(s.find("%s"), 2, file);
}

// Each test gets a fresh staged program folder with a running fake service, scripts in place of
// the database tools, and an existing site to be replaced. The scripts keep their state in files
// beside the client, so client + ".db" is the database, and ".args" exists once the working client
// has been run.
class RestoreTest : public ::testing::Test {
protected:
    // Declared before the paths below because their initialisers read it; members are initialised
    // in the order of declaration.
    StagedFolder staged;
    testsupport::FakeServiceControl services;
    th::QueueDispatcher ui;
    std::string client = staged.prog + "bin/mysql";
    std::string res = staged.prog + "resources/";
    std::string archive = staged.dir / "in.tshbackup";
    // Counts the calls of the RegisterServices callback set in Run(). A test that runs several
    // cases has to set it back to 0 itself.
    int registered = 0;

    void SetUp() override {
        th::SetDispatcher(&ui);
        services.Add("tshdata", th::kServiceRunning);
        WriteScript(client, kClientOk);
        WriteScript(staged.prog + "bin/mysqldump", kDumpOk);
        // The second line stands for data newer than any archive in these tests. It has to vanish
        // after a successful restore and still be there after a failed one.
        WriteFile(client + ".db", "old table\nrow made after the backup\n");
        WriteFile(res + ".ver", "old-ver");
        WriteFile(res + "userdata/old.txt", "old user file");
        WriteFile(res + "userdata/sub/deep.txt", "deep");
    }
    // The tasks are waited for while the dispatcher is still set, since a running task may still
    // post to it, and ui is destroyed together with the fixture.
    void TearDown() override {
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
    }

    // What one run left to check: the return value of Execute(), the visible events, and the
    // questions with their kind and text.
    struct Outcome {
        bool ok = false;
        std::vector<std::string> events; // progress events and boxes, in order
        std::vector<ScriptedPrompt::Question> asked;
    };
    // Runs the worker on its own thread, as the window does, and pumps the UI thread.
    Outcome Run(const std::string& file) {
        Outcome o;
        RecordingHost host(ui);
        // BoxesInto(host) records each box in the host's event list too, so a test can check
        // whether a box came before or after "done".
        ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
        panel::TRestoreThread worker;
        worker.FileName = file;
        worker.MainHanlde = &host;
        worker.Prompt = &prompt;
        // Registering adds the service as stopped, so the worker still has to start it afterwards.
        // The "not registered" case below relies on this.
        worker.RegisterServices = [this] {
            ++registered;
            services.Add("tshdata", th::kServiceStopped);
        };
        // Polling each millisecond keeps the pending cases quick, and the limit of two seconds
        // bounds a run in which the service never comes up.
        worker.ServicePollInterval = std::chrono::milliseconds(1);
        worker.ServiceStartLimit = std::chrono::milliseconds(2000);
        bool finished = false;
        std::thread t([&] {
            // Execute() runs before the lock is taken. Were m_ held during the work, the condition
            // in RunUntil below would block the UI thread for just as long, and it could not serve
            // the worker.
            o.ok = worker.Execute();
            std::lock_guard lock(m_);
            finished = true;
        });
        // The test thread plays the UI thread here and handles what the worker posts until
        // finished is set. Simply joining the worker instead could hang if it waits for an answer
        // from the UI.
        ui.RunUntil([&] {
            std::lock_guard lock(m_);
            return finished;
        });
        t.join();
        // The worker may have posted something just before it finished. This delivers the rest
        // after the join, so that the events copied next are complete.
        ui.ProcessPending();
        o.events = host.Events();
        o.asked = prompt.Questions();
        return o;
    }
    // Everything under resources/, to compare before and after.
    std::map<std::string, std::string> Site() { return Tree(res); }
    // Guards the local flag finished in Run(), which the worker thread writes and the UI loop
    // reads.
    std::mutex m_;
};

// The entry names mix a backslash after userdata with slashes further down, and both must count as
// separators. The entry under other/ belongs to no known part and must not appear anywhere in the
// result.
TEST_F(RestoreTest, PutsBackDatabaseVerAndUserFilesKeepingTheOldOnes) {
    MakeZip(archive, {{"backup.sql", "CREATE TABLE t (a int);"},
                      {".ver", "new-ver"},
                      {"userdata\\a/b.txt", "bee"},
                      {"userdata\\照片/x.png", "png"},
                      {"userdata\\e.txt", ""},
                      {"userdata/empty/", "", 0040755},
                      {"other/ignored.txt", "not used"}});
    auto before = Tree(res + "userdata");
    Outcome o = Run(archive);
    ASSERT_TRUE(o.ok);
    // The load holds the backend's schema lock, so that a backend starting meanwhile makes no
    // table between the dump's DROP and CREATE.
    EXPECT_EQ(testsupport::ReadFile(client + ".args"),
              "--user=root\n--port=58581\n--init-command=DO GET_LOCK('tessarhost_schema', "
              "600)\ntessarhost\n");
    EXPECT_EQ(testsupport::ReadFile(client + ".stdin"), "CREATE TABLE t (a int);");
    EXPECT_EQ(testsupport::ReadFile(res + ".ver"), "new-ver");
    EXPECT_EQ(Tree(res + "userdata"),
              (std::map<std::string, std::string>{
                  {"a/b.txt", "bee"}, {"照片/x.png", "png"}, {"e.txt", ""}}));
    EXPECT_TRUE(fs::is_directory(res + "userdata/empty"));
    EXPECT_EQ(Tree(res + "userdata.1"), before);
    // On success the box comes while the progress is still shown, and "done" follows it. The
    // failure tests expect the other order, "done" first and then the box.
    EXPECT_EQ(o.events, (std::vector<std::string>{"show", "box " + kDoneBox, "done"}));
    EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Information);
    // Nothing of the work is left behind: no staging folder, no temporary files.
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(res))
        top.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before the
    // comparison.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{".ver", "userdata", "userdata.1"}));
    EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    // A service that is already running is asked for its state once and is not started.
    EXPECT_EQ(services.CallLog(), std::vector<std::string>{"State tshdata"});
}

// Sets or clears a file attribute and returns false if the tool is missing or refuses. The
// immutable flag needs privileges and a file system that supports it, so the caller can skip its
// case instead of failing.
bool Chattr(const char* flag, const std::string& path) {
    th::ProcessSpec spec;
    spec.argv = {"chattr", flag, path};
    spec.output = th::ProcessSpec::Output::Discard;
    try {
        return th::RunProcess(spec).exitCode == 0;
    } catch (const th::ProcessError&) {
        return false;
    }
}

// The database is replaced as a whole: what was made after the backup goes, and a dump that
// fails halfway, or user files that cannot be swapped, leave database and files as they were.
TEST_F(RestoreTest, DatabaseIsReplacedWholeOrNotAtAll) {
    const std::string before = testsupport::ReadFile(client + ".db");
    MakeZip(archive, {{"backup.sql", "backup table\n"}});
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "backup table\n");
    EXPECT_FALSE(fs::exists(panel::SafetyDumpPath(staged.prog)));

    // The successful restore above has replaced the database, so the old content is written back
    // as the starting point for the failing cases.
    WriteFile(client + ".db", before);
    bool immutable = false;
    struct Case {
        const char* what;
        std::vector<Item> items;
        std::function<void()> prepare;
        std::string message;
    };
    // In the first case the client appends "first table" to the database and stops at FAIL HERE.
    // The old content can then be back only if the worker has undone the partial load. In the
    // second case the load itself would succeed and the swap of the folders fails.
    const std::vector<Case> cases = {
        {"SQL error halfway",
         {{"backup.sql", "first table\nFAIL HERE\nlast table\n"}, {"userdata\\n.txt", "new"}},
         [] {},
         "the database and the user files were left as they were: ERROR 1064"},
        {"user files cannot be swapped",
         {{"backup.sql", "backup table\n"}, {".ver", "new"}, {"userdata\\n.txt", "new"}},
         [&] {
             // An immutable older generation cannot be moved aside, also not by root.
             WriteFile(res + "userdata.1/keep/x", "x");
             // Stays false until this case is prepared, so the loop neither skips the case before
             // it nor clears a flag that was not set.
             immutable = Chattr("+i", res + "userdata.1");
         },
         "The user files could not be replaced, the database and the user files were left as "
         "they were"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeZip(archive, c.items);
        c.prepare();
        // Taken after prepare(), which may itself add files such as userdata.1/keep/x.
        auto site = Site();
        // GTEST_SKIP leaves the whole test, not just this round of the loop. That costs nothing as
        // long as this case is the last one in the list.
        if (std::string(c.what) == "user files cannot be swapped" && !immutable)
            GTEST_SKIP() << "chattr +i does not work here";
        Outcome o = Run(archive);
        // Cleared before the checks, because a failed ASSERT returns at once and would leave an
        // immutable folder behind that the cleanup of the staged folder cannot delete.
        if (immutable)
            Chattr("-i", res + "userdata.1");
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.asked.size(), 1u);
        EXPECT_NE(o.asked[0].text.find(c.message), std::string::npos) << o.asked[0].text;
        EXPECT_EQ(testsupport::ReadFile(client + ".db"), before);
        EXPECT_EQ(Site(), site);
        EXPECT_FALSE(fs::exists(panel::SafetyDumpPath(staged.prog)));
    }
}

// A restore killed while loading leaves the copy of the database; the next backup or restore
// puts it back before it does anything else.
TEST_F(RestoreTest, InterruptedRestoreIsPutBackByTheNextRun) {
    // The state after a kill is built by hand: the copy is still there and the database holds only
    // a part of the new data.
    WriteFile(panel::SafetyDumpPath(staged.prog), "the database before\n");
    WriteFile(client + ".db", "half loaded\n");
    panel::TBackupThread backup;
    backup.SaveTo = staged.dir / "b.tshbackup";
    ASSERT_TRUE(backup.Execute());
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "the database before\n");
    EXPECT_FALSE(fs::exists(panel::SafetyDumpPath(staged.prog)));
    // Entry 0 is the dump. That it holds the old content shows the copy was put back before the
    // backup read the database, not after.
    panel::ZipReader zip(backup.SaveTo);
    zip.ExtractTo(0, staged.dir / "dump.sql");
    EXPECT_EQ(testsupport::ReadFile(staged.dir / "dump.sql"), "the database before\n");

    WriteFile(panel::SafetyDumpPath(staged.prog), "the database before\n");
    WriteFile(client + ".db", "half loaded\n");
    // The dump fails on its first line, so this run has to do both: put back the copy it found,
    // then undo its own failed load. Either step left out would show in the database.
    MakeZip(archive, {{"backup.sql", "FAIL HERE\n"}});
    Outcome o = Run(archive);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "the database before\n");
}

// Backup and restore keep their lock and the copy of the database in state/ (in the package a
// link into /var/opt), never in the program folder itself; what older builds left there is put
// back or removed.
TEST_F(RestoreTest, LockAndDatabaseCopyLiveInTheStateFolder) {
    EXPECT_EQ(panel::BackupLockPath(staged.prog), staged.prog + "state/.backup-restore.lock");
    EXPECT_EQ(panel::SafetyDumpPath(staged.prog), staged.prog + "state/.restore-safety.sql");
    // Lists the names directly in the program folder without going deeper, so a new file there
    // shows up while changes inside state/ do not.
    auto rootNames = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(staged.prog))
            names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> before = rootNames();
    // The stand-in client notes what the state folder holds each time it runs.
    WriteScript(client,
                std::string("ls -A \"$(dirname \"$0\")/../state\" >> \"$0.state\"\n") + kClientOk);
    MakeZip(archive, {{"backup.sql", "backup table\n"}});
    ASSERT_TRUE(Run(archive).ok);
    // The ".state" file gathers the listings of all client runs. Finding the name once is enough,
    // since the copy is gone again when the restore has ended.
    EXPECT_NE(testsupport::ReadFile(client + ".state").find(".restore-safety.sql"),
              std::string::npos)
        << "the copy is in state/ while the database loads";
    panel::TBackupThread backup;
    backup.SaveTo = staged.dir / "b.tshbackup";
    ASSERT_TRUE(backup.Execute());
    std::set<std::string> expected = before;
    expected.insert("state");
    EXPECT_EQ(rootNames(), expected);
    struct stat st {};
    ASSERT_EQ(::stat((staged.prog + "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the copy of the database is the owner's alone";
    std::map<std::string, std::string> state = Tree(staged.prog + "state");
    // After a successful restore and a backup only the lock file stays in the folder; the copy of
    // the database must have been removed.
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state.begin()->first, ".backup-restore.lock");

    // An older build's copy, left by a killed restore, is put back; its lock goes.
    WriteFile(staged.prog + ".restore-safety.sql", "the database before\n");
    WriteFile(staged.prog + ".backup-restore.lock", "");
    WriteFile(client + ".db", "half loaded\n");
    panel::TBackupThread again;
    again.SaveTo = staged.dir / "c.tshbackup";
    ASSERT_TRUE(again.Execute());
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "the database before\n");
    // The same set as before, so both files placed in the program folder above are gone and
    // nothing else was left in their place.
    EXPECT_EQ(rootNames(), expected);

    // Copies in both places: the newer is put back, the older is put aside and never loaded
    // over the site by a later run.
    const std::string legacy = staged.prog + ".restore-safety.sql";
    WriteFile(legacy, "stale\n");
    WriteFile(panel::SafetyDumpPath(staged.prog), "the database before\n");
    // The two files were written right after each other and could carry almost the same time.
    // Setting one back by an hour makes clear which is the newer.
    fs::last_write_time(legacy, fs::last_write_time(panel::SafetyDumpPath(staged.prog)) -
                                    std::chrono::hours(1));
    WriteFile(client + ".db", "half loaded\n");
    panel::TBackupThread third;
    third.SaveTo = staged.dir / "d.tshbackup";
    ASSERT_TRUE(third.Execute());
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "the database before\n");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(testsupport::ReadFile(legacy + ".old"), "stale\n");
    // Now neither place holds a copy, only the file put aside as ".old". If a run took that one
    // up, the database would read "stale" afterwards.
    WriteFile(client + ".db", "the site now\n");
    panel::TBackupThread fourth;
    fourth.SaveTo = staged.dir / "e.tshbackup";
    ASSERT_TRUE(fourth.Execute());
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), "the site now\n");
}

TEST_F(RestoreTest, WithoutAStateFolderNothingRuns) {
    // A plain file with the name of the folder keeps the folder from being made, also for root,
    // whom missing permissions would not stop.
    WriteFile(staged.prog + "state", "a file in the way");
    const auto site = Site();
    const std::string db = testsupport::ReadFile(client + ".db");
    MakeZip(archive, {{"backup.sql", "backup table\n"}});
    Outcome o = Run(archive);
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.asked.size(), 1u);
    EXPECT_NE(o.asked[0].text.find("state/ cannot be made"), std::string::npos) << o.asked[0].text;

    // A backup reports its failure through OnFailed where the restore shows a box, so the same
    // cause is checked on both ways.
    panel::TBackupThread backup;
    std::string failed;
    backup.SaveTo = staged.dir / "b.tshbackup";
    backup.OnFailed = [&](const std::string& m) { failed = m; };
    EXPECT_FALSE(backup.Execute());
    EXPECT_NE(failed.find("state/ cannot be made"), std::string::npos) << failed;
    EXPECT_FALSE(fs::exists(backup.SaveTo));
    EXPECT_EQ(Site(), site);
    EXPECT_EQ(testsupport::ReadFile(client + ".db"), db);
}

// The web server's account keeps writing into the restored user files: the tree takes the
// owner and group of the folder it replaces and each file its stored mode; a link to another
// disk stays a link, and the files go into its target.
TEST_F(RestoreTest, RestoredTreeKeepsOwnerModesAndLink) {
    // The modes cover the edges: 0100000 has no permission bits at all and must stay 0 rather than
    // get a default, and 0104755 must lose its set-user-ID bit and end as 0755.
    MakeZip(archive, {{"backup.sql", "x"},
                      {"userdata\\a/secret.txt", "s", 0100600},
                      {"userdata\\none.txt", "n", 0100000},
                      {"userdata\\suid", "u", 0104755},
                      {"userdata\\b.txt", "b", 0100664}});
    const bool root = geteuid() == 0;
    // Only root may give a folder to another account. Any other user keeps its own ids, so that
    // the chown below succeeds there too.
    const uid_t uid = root ? 33 : geteuid();
    const gid_t gid = root ? 33 : getegid();
    ASSERT_EQ(::chown((res + "userdata").c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((res + "userdata").c_str(), 0770), 0);
    ASSERT_TRUE(Run(archive).ok);
    struct Expect {
        std::string rel;
        mode_t mode;
    };
    // The empty name stands for userdata itself. The folder "a" has no entry of its own in the
    // archive, so its 0770 must come from the folder being replaced.
    for (const Expect& e : std::vector<Expect>{{"", 0770},
                                               {"a", 0770},
                                               {"a/secret.txt", 0600},
                                               {"none.txt", 0},
                                               {"suid", 0755},
                                               {"b.txt", 0664}}) {
        struct stat st {};
        ASSERT_EQ(::lstat((res + "userdata/" + e.rel).c_str(), &st), 0) << e.rel;
        // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits. With 0777 a
        // set-user-ID bit that was kept would go unnoticed.
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.rel;
        EXPECT_EQ(st.st_uid, uid) << e.rel;
        EXPECT_EQ(st.st_gid, gid) << e.rel;
    }

    // userdata as a link to another disk
    const std::string disk = staged.dir / "disk/";
    fs::remove_all(res + "userdata");
    // The older generation from the first restore is removed, so the last check of this test can
    // show that the second run made none beside the link.
    fs::remove_all(res + "userdata.1");
    WriteFile(disk + "userdata/old.txt", "old");
    fs::create_directory_symlink(disk + "userdata", res + "userdata");
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_TRUE(fs::is_symlink(res + "userdata"));
    EXPECT_EQ(fs::read_symlink(res + "userdata"), fs::path(disk + "userdata"));
    EXPECT_EQ(testsupport::ReadFile(disk + "userdata/b.txt"), "b");
    // The older generation lies beside the target of the link, on the same disk as the files, and
    // not in resources/.
    EXPECT_EQ(Tree(disk + "userdata.1"), (std::map<std::string, std::string>{{"old.txt", "old"}}));
    EXPECT_FALSE(fs::exists(res + "userdata.1"));
}

TEST_F(RestoreTest, SecondRestoreRotatesAgain) {
    MakeZip(archive, {{"backup.sql", "1"}, {"userdata\\first.txt", "first"}});
    ASSERT_TRUE(Run(archive).ok);
    MakeZip(archive, {{"backup.sql", "2"}, {"userdata\\second.txt", "second"}});
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_EQ(Tree(res + "userdata"),
              (std::map<std::string, std::string>{{"second.txt", "second"}}));
    // This generation now comes from the first restore. The files of the fixture, which that
    // restore had moved here, have been replaced.
    EXPECT_EQ(Tree(res + "userdata.1"),
              (std::map<std::string, std::string>{{"first.txt", "first"}}));
}

TEST_F(RestoreTest, DumpOnlyArchiveLeavesVerAndUserFiles) {
    // The name of the dump is matched without regard to case. With no userdata entries in the
    // archive nothing is rotated, so the current files also stay in place.
    MakeZip(archive, {{"BACKUP.SQL", "upper case name"}});
    auto before = Site();
    Outcome o = Run(archive);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(testsupport::ReadFile(client + ".stdin"), "upper case name");
    EXPECT_EQ(Site(), before);
    EXPECT_FALSE(fs::exists(res + "userdata.1"));
}

TEST_F(RestoreTest, WithoutUserFilesBeforeNoOlderGenerationIsMade) {
    fs::remove_all(res + "userdata");
    MakeZip(archive, {{"backup.sql", "x"}, {"userdata\\n.txt", "new"}});
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_EQ(Tree(res + "userdata"), (std::map<std::string, std::string>{{"n.txt", "new"}}));
    EXPECT_FALSE(fs::exists(res + "userdata.1"));
}

// Whatever the backup writes, the restore of the same system takes back under the same names.
TEST_F(RestoreTest, EveryBackupRestores) {
    fs::remove_all(res + "userdata");
    // Device names and colons are trouble on Windows but ordinary file names here, so the checks
    // on entry names must not refuse them.
    const std::map<std::string, std::string> files = {
        {"aux.txt", "1"}, {"con", "2"},        {"nul.json", "3"},       {"sub/com1.jpg", "4"},
        {"prn.PNG", "5"}, {"照片/x.png", "6"}, {"12:30 notes.txt", "7"}};
    for (const auto& [rel, content] : files)
        WriteFile(res + "userdata/" + rel, content);
    // On Linux this is a single file name with a backslash in it. Read back from an archive it
    // would turn into b.txt in a folder a, so the backup leaves it out and says so.
    WriteFile(res + "userdata/a\\b.txt", "left out"); // named by the backup instead
    panel::TBackupThread backup;
    backup.SaveTo = archive;
    ASSERT_TRUE(backup.Execute());
    EXPECT_NE(backup.LeftOutMessage.find("a\\b.txt"), std::string::npos);
    // Emptied so that the comparison at the end sees only what came out of the archive.
    fs::remove_all(res + "userdata");
    Outcome o = Run(archive);
    ASSERT_TRUE(o.ok) << (o.events.empty() ? "" : o.events.back());
    EXPECT_EQ(Tree(res + "userdata"), files);
}

// A second backup or restore of the same program folder, from this process or another, is
// told that one is running and changes nothing.
TEST_F(RestoreTest, OneBackupOrRestoreOfAFolderAtATime) {
    MakeZip(archive, {{"backup.sql", "x"}, {".ver", "new"}, {"userdata\\n.txt", "new"}});
    std::string busy;
    // The lock is held by the test itself, so the run below is refused within one and the same
    // process.
    auto held = panel::LockBackupRestore(busy);
    ASSERT_TRUE(held) << busy;
    auto before = Site();

    Outcome o = Run(archive);
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.asked.size(), 1u);
    EXPECT_EQ(o.asked[0].kind, th::Prompt::Kind::Error);
    EXPECT_NE(o.asked[0].text.find("already running"), std::string::npos) << o.asked[0].text;
    EXPECT_EQ(Site(), before);
    EXPECT_FALSE(fs::exists(client + ".args")) << "the database client ran";

    panel::TBackupThread backup;
    std::string failed;
    backup.SaveTo = staged.dir / "b.tshbackup";
    backup.OnFailed = [&](const std::string& m) { failed = m; };
    EXPECT_FALSE(backup.Execute());
    EXPECT_NE(failed.find("already running"), std::string::npos) << failed;
    EXPECT_FALSE(fs::exists(backup.SaveTo));

    // Another process holding the lock counts the same; its end frees it.
    held.reset();
    th::ProcessSpec spec;
    // The shell opens the lock file as descriptor 9, locks it and then becomes sleep through exec.
    // The lock thus belongs to the one process that is terminated later; a separate sleep would
    // inherit the descriptor and keep the lock.
    spec.argv = {"sh", "-c", "exec 9<\"$0\" && flock -n 9 && echo locked && exec sleep 60",
                 panel::BackupLockPath(staged.prog)};
    spec.output = th::ProcessSpec::Output::Separate;
    auto other = th::ChildProcess::Start(spec);
    char buf[16] = {};
    // The word "locked" is read before the restore starts, since otherwise the restore might get
    // the lock first. One byte of the zeroed buffer is left free, so the text stays terminated.
    ASSERT_GT(other->ReadOutput(buf, sizeof buf - 1), 0u);
    ASSERT_STREQ(buf, "locked\n");
    o = Run(archive);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(Site(), before);
    other->Terminate();
    // Waiting for the end of the process makes sure that its descriptor is closed and the lock
    // free before the next run tries to take it.
    other->Wait();
    EXPECT_TRUE(Run(archive).ok);
    EXPECT_EQ(testsupport::ReadFile(res + "userdata/n.txt"), "new");
}

// These archives are refused by their contents before any work starts: there is no "show" event,
// no call to the service and no run of the client, just one box.
TEST_F(RestoreTest, BadArchivesChangeNothing) {
    std::string good = staged.dir / "good.zip";
    MakeZip(good, {{"backup.sql", "x"}, {"userdata\\a.txt", std::string(50000, 'a')}});
    std::string goodBytes = testsupport::ReadFile(good);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // The parent entries aim at the program folder: from resources/userdata two steps up lead
    // there, as does one step from resources/. The absolute entry aims at the staged folder. The
    // loop looks for a file "evil" in both places.
    const std::vector<Case> cases = {
        {"not a ZIP", [](const std::string& p) { WriteFile(p, "plain text, no archive"); }},
        {"empty file", [](const std::string& p) { WriteFile(p, ""); }},
        {"truncated ZIP",
         [&](const std::string& p) { WriteFile(p, goodBytes.substr(0, goodBytes.size() / 2)); }},
        {"no dump",
         [](const std::string& p) {
             MakeZip(p, {{"userdata\\a.txt", "a"}});
         }},
        {"dump only in a subfolder",
         [](const std::string& p) {
             MakeZip(p, {{"x/backup.sql", "x"}, {"userdata\\a", "a"}});
         }},
        {"dump as a folder",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql/", "", 0040755}});
         }},
        {"parent entry",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"../evil", "evil"}});
         }},
        {"parent inside userdata",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"userdata\\..\\..\\evil", "evil"}});
         }},
        {"absolute entry",
         [&](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {staged.dir / "evil", "evil"}});
         }},
        {"drive entry",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"C:\\evil", "evil"}});
         }},
        {"link entry",
         [&](const std::string& p) {
             // The type bits 0120000 make this a symbolic link, and its content is the target.
             // Once unpacked it would lead out of userdata.
             MakeZip(p, {{"backup.sql", "x"}, {"userdata/link", staged.dir.path(), 0120777}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = staged.dir / (std::string(c.what) + ".zip");
        c.make(file);
        auto before = Site();
        services.ClearCalls();
        Outcome o = Run(file);
        EXPECT_FALSE(o.ok);
        // The box says why on a line of its own.
        ASSERT_EQ(o.events.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests for a prefix. The next
        // line then asks for more text after the line break, which is the reason.
        EXPECT_EQ(o.events[0].rfind("box " + Invalid(file) + "\n", 0), 0u) << o.events[0];
        EXPECT_GT(o.events[0].size(), ("box " + Invalid(file) + "\n").size());
        ASSERT_EQ(o.asked.size(), 1u);
        EXPECT_EQ(o.asked[0].kind, th::Prompt::Kind::Information);
        EXPECT_EQ(Site(), before);
        EXPECT_FALSE(fs::exists(client + ".args")) << "the database client ran";
        EXPECT_TRUE(services.CallLog().empty());
        EXPECT_FALSE(fs::exists(staged.dir / "evil"));
        EXPECT_FALSE(fs::exists(staged.prog + "evil"));
        EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    }
}

// These archives pass the first look, so the progress is shown before the error comes up. By then
// a staging folder or temporary files may exist, and the checks make sure that they are gone.
TEST_F(RestoreTest, FailuresAfterTheStartChangeNothingAndSaySo) {
    std::string damaged = staged.dir / "damaged.zip";
    MakeZip(damaged, {{"backup.sql", "x"}, {"userdata\\big.txt", std::string(200000, 'b')}});
    std::string bytes = testsupport::ReadFile(damaged);
    // The first match is the entry's local header, because the central directory with the second
    // copy of the name stands at the end. 16 is the length of the name.
    size_t at = bytes.find("userdata\\big.txt") + 16 + 40; // inside its compressed data
    // Flipping all bits is sure to change the byte. The headers stay intact, so the archive opens
    // and the damage shows only when the entry is unpacked.
    bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    WriteFile(damaged, bytes);
    std::string conflict = staged.dir / "conflict.zip";
    // One entry needs "a" to be a file and the next needs it to be a folder. Each name is fine by
    // itself, so the clash appears only while the files are written.
    MakeZip(conflict, {{"backup.sql", "x"}, {"userdata\\a", "file"}, {"userdata\\a/b", "under"}});
    MakeZip(archive, {{"backup.sql", "bad sql"}, {".ver", "new"}, {"userdata\\n.txt", "new"}});

    struct Case {
        const char* what;
        std::string file;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"database client fails", archive, [&] { WriteScript(client, kClientFails); },
         "You have an error in your SQL syntax"},
        {"database client missing", archive, [&] { fs::remove(client); },
         "Cannot start the database tool"},
        {"damaged entry", damaged, [] {}, "damaged"},
        {"file and folder of one name", conflict, [] {}, "could not be restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases replace or delete the client, so it is written anew before each one.
        WriteScript(client, kClientOk);
        c.prepare();
        auto before = Site();
        Outcome o = Run(c.file);
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.events.size(), 3u);
        EXPECT_EQ(o.events[0], "show");
        EXPECT_EQ(o.events[1], "done");
        EXPECT_NE(o.events[2].find(c.message), std::string::npos) << o.events[2];
        EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Error);
        EXPECT_EQ(Site(), before);
        EXPECT_FALSE(fs::exists(res + "userdata.1"));
        EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    }
}

// Each case lists the exact calls to the service, so one query too many or a start that was not
// needed fails the test as well.
TEST_F(RestoreTest, DatabaseServiceIsStartedAndWaitedFor) {
    MakeZip(archive, {{"backup.sql", "x"}});
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool ok;
        std::vector<std::string> calls;
        int registered;
    };
    const std::vector<Case> cases = {
        {"running", [] {}, true, {"State tshdata"}, 0},
        {"stopped",
         [&] { services.SetState("tshdata", th::kServiceStopped); },
         true,
         {"State tshdata", "Start tshdata", "State tshdata"},
         0},
        {"start-pending for a while",
         [&] {
             services.SetState("tshdata", th::kServiceStopped);
             // Three queries after the start answer pending and the fourth answers running, which
             // gives the four State calls after Start in the expected list.
             services.Script("tshdata").startPendingQueries = 3;
         },
         true,
         {"State tshdata", "Start tshdata", "State tshdata", "State tshdata", "State tshdata",
          "State tshdata"},
         0},
        {"not registered",
         [&] {
             services.SetState("tshdata", th::kServiceStopped);
             // The first query finds no service, the callback adds it once, and the start follows
             // without another query in between.
             services.Delete("tshdata");
         },
         true,
         {"State tshdata", "Start tshdata", "State tshdata"},
         1},
        {"start refused",
         [&] {
             services.SetState("tshdata", th::kServiceStopped);
             // A refused start ends the restore at once; no State call follows it.
             services.Script("tshdata").failStart = true;
         },
         false,
         {"State tshdata", "Start tshdata"},
         0},
        {"dies while starting",
         [&] {
             services.SetState("tshdata", th::kServiceStopped);
             services.Script("tshdata").startPendingQueries = 1;
             // The service is pending once and then stopped. The worker gives up at that second
             // query and does not go on polling until the time limit.
             services.Script("tshdata").stateAfterStart = th::kServiceStopped;
         },
         false,
         {"State tshdata", "Start tshdata", "State tshdata", "State tshdata"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the settings of the case before. Adding the service again also brings it back
        // after the case that deleted it.
        services.Script("tshdata") = {};
        services.Add("tshdata", th::kServiceRunning);
        c.prepare();
        // Comes after prepare(), so that the log holds the worker's calls alone.
        services.ClearCalls();
        registered = 0;
        // The file would otherwise remain from an earlier case that succeeded, and its absence
        // could not show that the client was not run.
        fs::remove(client + ".args");
        auto before = Site();
        Outcome o = Run(archive);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(registered, c.registered);
        EXPECT_EQ(services.CallLog(), c.calls);
        if (!c.ok) {
            EXPECT_EQ(o.events,
                      (std::vector<std::string>{"show", "done", "box " + kStartFailureBox}));
            EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Error);
            EXPECT_FALSE(fs::exists(client + ".args"));
            EXPECT_EQ(Site(), before);
        }
    }
}

// Nothing is restored unless the question is answered with yes and a file is then chosen. The file
// dialog must not open at all after a no.
TEST_F(RestoreTest, CommandAsksFirstThenOpensTheFile) {
    MakeZip(archive, {{"backup.sql", "x"}, {"userdata\\n.txt", "new"}});
    struct Case {
        const char* what;
        std::deque<th::Prompt::Answer> answers;
        std::optional<std::string> file;
        size_t dialogs;
        bool restored;
    };
    // The case that restores has to come last: userdata/n.txt stays in place after it, and a later
    // case expecting no restore would find the file.
    const std::vector<Case> cases = {
        {"no to the question", {th::Prompt::Answer::No}, archive, 0, false},
        {"dialog cancelled", {th::Prompt::Answer::Yes}, std::nullopt, 1, false},
        {"file chosen", {th::Prompt::Answer::Yes}, archive, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host(ui);
        ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
        prompt.answers = c.answers;
        prompt.openNames = {c.file};
        panel::RestoreCommand(host, prompt, [] {});
        // The command leaves the work to a task thread. That is waited for first, and then the
        // events it posted are delivered, so the checks see the finished state.
        TNWTaskThread::WaitAll();
        ui.ProcessPending();
        ASSERT_GE(prompt.Questions().size(), 1u);
        EXPECT_EQ(prompt.Questions()[0].kind, th::Prompt::Kind::Confirmation);
        EXPECT_EQ(prompt.Questions()[0].text,
                  "Are you sure to restore to a backup? the new data will "
                  "be cleared, we recommend you backup first.");
        EXPECT_EQ(prompt.Questions()[0].buttons, th::Prompt::Buttons::YesNo);
        ASSERT_EQ(prompt.PickerDetails().size(), c.dialogs);
        if (c.dialogs) {
            EXPECT_EQ(prompt.PickerDetails()[0],
                      "open Please Select the Tessar Host backup file for restore|Tessar Host "
                      "backup file(*.tshbackup, *.zip)|*.tshbackup;*.zip");
        }
        EXPECT_EQ(fs::exists(res + "userdata/n.txt"), c.restored);
        if (c.restored) {
            EXPECT_EQ(host.Events().back(), "done");
        }
    }
}

} // namespace
