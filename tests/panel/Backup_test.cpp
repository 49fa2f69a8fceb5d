// The backup worker and command with a stand-in dump tool: what goes into the archive, the
// progress reports and events, and that a failure at any step leaves the target and the
// temporary folder as they were.
#include "panel/core/Backup.h"

#include "common/Process.h"
#include "common/Shell.h"
#include "panel/core/BackupArchive.h"
#include "panel/core/BackupHeadless.h"
#include "panel/core/Restore.h"
#include "tests/panel/BackupTestSupport.h"
#include "tests/support/FakeServiceControl.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace backuptest;
using panel::TNwBackupStep;

namespace {

// Drives the backup worker, the functions that choose its files, and the window's backup command,
// with shell scripts in place of the dump tool. The worker fixture stages a program folder and
// runs the worker synchronously, gathering its callbacks into one result that is compared with the
// archive and the folders on disk. The command fixture builds on it with a queued UI dispatcher
// and a recorder for opened folders. There the worker has to be waited for and the queue emptied
// before events are checked. The good dump script also writes its arguments to a file, which
// doubles as proof that it ran.
const char* kDumpOk = R"SH(printf '%s\n' "$@" > "$0.args"
echo "Warning: something the tool says on the side" >&2
printf -- '-- dump of tessarhost\nCREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n'
)SH";
// Some output comes before the failure, so a run with this script shows that a partial dump does
// not end up in a saved archive.
const char* kDumpFails = R"SH(printf -- '-- half a dump\n'
echo "mysqldump: Got error: 2002: Can't connect to server on '127.0.0.1' (115)" >&2
exit 2
)SH";

// Names come back in archive order, unsorted, because the tests compare the order as well as the
// content.
std::vector<std::string> EntryNames(const std::string& zip) {
    panel::ZipReader r(zip);
    std::vector<std::string> out;
    for (auto& e : r.Entries())
        out.push_back(e.name);
    return out;
}

// Unpacks the first entry with this name into the file given by the last argument and returns that
// file's content. An absent entry gives the text <missing>, so a comparison fails with a readable
// value.
std::string ExtractEntry(const std::string& zip, const std::string& name, const std::string& to) {
    panel::ZipReader r(zip);
    for (size_t i = 0; i < r.Entries().size(); ++i)
        if (r.Entries()[i].name == name) {
            r.ExtractTo(i, to);
            return testsupport::ReadFile(to);
        }
    return "<missing>";
}

class BackupWorkerTest : public ::testing::Test {
protected:
    StagedFolder staged;
    std::string dump = staged.prog + "bin/mysqldump";
    std::string res = staged.prog + "resources/";
    std::string target = staged.dir / "saved/site.tshbackup";

    void SetUp() override {
        WriteScript(dump, kDumpOk);
        // The folder has to exist beforehand: the worker reports a missing target folder as a
        // failure and does not create it.
        fs::create_directories(fs::path(target).parent_path());
    }

    // What one run reported. The success count and the failure list are kept apart from the return
    // value so that tests can check that exactly one of the two callbacks fired, and only once.
    struct Outcome {
        bool ok = false;
        int backuped = 0;
        std::vector<std::string> failures;
        std::vector<std::pair<TNwBackupStep, double>> reports;
    };
    // Calls Execute directly on the test's own thread, so the callbacks can fill the local result
    // without a lock and everything has been reported by the time it returns.
    Outcome Run(const std::string& saveTo) {
        Outcome o;
        panel::TBackupThread t;
        t.SaveTo = saveTo;
        t.ProgressIntervalMs = 0;
        t.OnBackuped = [&] { ++o.backuped; };
        t.OnFailed = [&](const std::string& m) { o.failures.push_back(m); };
        t.OnProgress = [&](TNwBackupStep s, double p) { o.reports.emplace_back(s, p); };
        o.ok = t.Execute();
        return o;
    }
};

TEST_F(BackupWorkerTest, ArchiveHoldsDumpVerAndUserFilesInOrder) {
    WriteFile(res + ".ver", "2.0.3");
    WriteFile(res + "userdata/b.txt", "bee");
    WriteFile(res + "userdata/a/b/c.jpg", std::string(100000, 'c'));
    WriteFile(res + "userdata/照片/x.png", "png");
    WriteFile(res + "userdata/empty.txt", "");
    // Folders without files get no entry of their own, unlike the empty file above, which does.
    fs::create_directories(res + "userdata/empty-folder");
    fs::create_directories(res + "userdata/only/folders/here");

    Outcome o = Run(target);
    ASSERT_TRUE(o.ok) << (o.failures.empty() ? "" : o.failures[0]);
    EXPECT_EQ(o.backuped, 1);
    EXPECT_TRUE(o.failures.empty());
    // The files were created in another order, yet the user files come out sorted by path. Only
    // the separator after userdata is a backslash; deeper levels keep the forward slash, as in
    // userdata\a/b/c.jpg.
    EXPECT_EQ(
        EntryNames(target),
        (std::vector<std::string>{"backup.sql", ".ver", "userdata\\a/b/c.jpg", "userdata\\b.txt",
                                  "userdata\\empty.txt", "userdata\\照片/x.png"}));
    // The dump is the tool's standard output only; what it says on the side stays out.
    EXPECT_EQ(ExtractEntry(target, "backup.sql", staged.dir / "d.sql"),
              "-- dump of tessarhost\nCREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n");
    EXPECT_EQ(ExtractEntry(target, "userdata\\a/b/c.jpg", staged.dir / "c"),
              std::string(100000, 'c'));
    // The script wrote each argument on its own line, so this pins the whole command line of the
    // dump tool, order included.
    EXPECT_EQ(testsupport::ReadFile(dump + ".args"), "--user=root\n--port=58581\ntessarhost\n");

    // The size is asserted first because the fixed positions below would otherwise read past the
    // end. Percentages belong to a step and not to the whole run: they go from 80 for the database
    // back to 20 for packaging.
    ASSERT_GE(o.reports.size(), 4u);
    EXPECT_EQ(o.reports[0], std::make_pair(TNwBackupStep::bsDatabase, 10.0));
    EXPECT_EQ(o.reports[1], std::make_pair(TNwBackupStep::bsDatabase, 80.0));
    EXPECT_EQ(o.reports[2], std::make_pair(TNwBackupStep::bsPackage, 20.0));
    EXPECT_EQ(o.reports.back(), std::make_pair(TNwBackupStep::bsPackage, 100.0));
    EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
}

// Right after a start the backend may still be adding tables: the dump that meets one made
// after its snapshot (error 1412) is tried again; any other failure is not.
TEST_F(BackupWorkerTest, DumpMeetingATableJustMadeIsTriedAgain) {
    struct Case {
        const char* what;
        int failures;      // how many runs fail before one succeeds
        const char* error; // what they say
        bool ok;
        int runs;
    } cases[] = {
        {"table made during the dump", 2,
         "mariadb-dump: Error 1412: Table definition has changed, please retry transaction", true,
         3},
        {"no server", 3, "mysqldump: Got error: 2002: Cannot connect", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string runs = staged.dir / "runs";
        fs::remove(runs);
        WriteScript(dump, "echo run >> '" + runs + "'\n[ $(wc -l < '" + runs + "') -le " +
                              std::to_string(c.failures) + " ] && { echo '" + c.error +
                              "' >&2; exit 2; }\nprintf 'CREATE TABLE t (a int);\\n'\n");
        fs::remove(target);
        Outcome o = Run(target);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(testsupport::ReadFile(runs).size(), 4u * static_cast<size_t>(c.runs));
        if (c.ok)
            EXPECT_EQ(ExtractEntry(target, "backup.sql", staged.dir / "d.sql"),
                      "CREATE TABLE t (a int);\n");
        else
            EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(BackupWorkerTest, OptionalPartsOfTheLayout) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"nothing but the dump", [] {}, {"backup.sql"}},
        {"empty userdata", [&] { fs::create_directories(res + "userdata"); }, {"backup.sql"}},
        {"only .ver", [&] { WriteFile(res + ".ver", "1"); }, {"backup.sql", ".ver"}},
        {"file directly in userdata",
         [&] { WriteFile(res + "userdata/x.png", "x"); },
         {"backup.sql", "userdata\\x.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a resources folder, so a .ver or user file from the case before
        // cannot show up in its list.
        fs::remove_all(res);
        c.prepare();
        Outcome o = Run(target);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(EntryNames(target), c.entries);
    }
}

TEST_F(BackupWorkerTest, LinksAndNamesARestoreCannotKeepAreLeftOutAndNamed) {
    // A secret outside the user files that a planted link points at.
    WriteFile(staged.dir / "secret", "root only");
    // If the walk followed the folder link, far.txt would turn up as an additional source.
    fs::create_directories(staged.dir / "elsewhere");
    WriteFile(staged.dir / "elsewhere/far.txt", "far");
    WriteFile(res + "userdata/keep.txt", "keep");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string shown; // how the left-out file is named; empty: counted as a link
    };
    // Each case puts one odd item beside keep.txt. Links are only counted, while other items are
    // listed by name; the byte E9 before a dot is not valid UTF-8 and is shown as the text \xE9.
    // The FIFO has no writer, so a backup that opened it for reading in the usual way would hang.
    const std::vector<Case> cases = {
        {"link to a file", [&] { fs::create_symlink(staged.dir / "secret", res + "userdata/x"); },
         ""},
        {"link to a folder",
         [&] { fs::create_directory_symlink(staged.dir / "elsewhere", res + "userdata/far"); }, ""},
        {"dangling link", [&] { fs::create_symlink(staged.dir / "gone", res + "userdata/d"); }, ""},
        {"backslash in a name", [&] { WriteFile(res + "userdata/a\\b.txt", "ab"); }, "a\\b.txt"},
        {"name not UTF-8", [&] { WriteFile(res + "userdata/caf\xE9.txt", "latin1"); },
         "caf\\xE9.txt"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo((res + "userdata/pipe").c_str(), 0600), 0); }, "pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        panel::BackupLeftOut left;
        auto sources = panel::BackupSources(staged.prog, "dump", &left);
        // The dump entry comes first and keep.txt second; anything more means that the odd item
        // was taken in.
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_EQ(sources[1].entryName, "userdata\\keep.txt");
        if (c.shown.empty()) {
            EXPECT_EQ(left.links, 1u);
            EXPECT_NE(left.Message().find("1 symbolic link(s)"), std::string::npos);
        } else {
            ASSERT_EQ(left.files.size(), 1u);
            // A search with rfind at position 0 finds only a prefix, so this checks the shown name
            // and the opening bracket but leaves the wording of the reason free.
            EXPECT_EQ(left.files[0].rfind(c.shown + " (", 0), 0u) << left.files[0];
            EXPECT_NE(left.Message().find("1 file(s) could not be kept"), std::string::npos);
        }
        // The worker says so before it reports success; the archive holds no link target.
        Outcome o = Run(target);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(EntryNames(target),
                  (std::vector<std::string>{"backup.sql", "userdata\\keep.txt"}));
        // Clears the odd item so that the next case again finds exactly one. Removing a symbolic
        // link takes away the link and not its target, so the secret file and the elsewhere folder
        // last through the loop.
        for (const auto& e : fs::directory_iterator(res + "userdata"))
            if (e.path().filename() != "keep.txt")
                fs::remove(e.path());
    }
    // With nothing left out the message is empty, so there is nothing to tell the user.
    EXPECT_EQ(panel::BackupLeftOut{}.Message(), "");
}

// The site's transfers under way are no user files yet; a listed file the site dropped meanwhile
// (a transfer whose record failed) is left out and named, and the archive is complete.
TEST_F(BackupWorkerTest, TransferPartsAreNeverKeptAndAVanishedFileIsLeftOut) {
    WriteFile(res + "userdata/media/2/keep.mp3", "keep");
    WriteFile(res + "userdata/media/2/.upload-0123456789ab.part", "half a transfer");
    WriteFile(res + "userdata/photos/.upload-aaaaaaaaaaaa.part", "another");
    // Looks similar but does not begin with .upload- and must therefore be kept as an ordinary
    // user file.
    WriteFile(res + "userdata/photos/x.upload.part", "a user's own name");
    panel::BackupLeftOut left;
    auto sources = panel::BackupSources(staged.prog, "dump", &left);
    std::vector<std::string> names;
    for (const auto& s : sources)
        names.push_back(s.entryName);
    EXPECT_EQ(names, (std::vector<std::string>{"backup.sql", "userdata\\media/2/keep.mp3",
                                               "userdata\\photos/x.upload.part"}));
    // Transfer parts are skipped without a word: they do not count as files the user has lost from
    // the backup.
    EXPECT_TRUE(left.files.empty());

    WriteFile(res + "userdata/gone.png", "png");
    sources = panel::BackupSources(staged.prog, "dump", &left);
    // Removed after the list was made, which is the gap between listing and packing that
    // LeaveOutVanished covers.
    fs::remove(res + "userdata/gone.png");
    EXPECT_EQ(panel::LeaveOutVanished(sources, left), 1u);
    // Four sources were listed and only gone.png goes. The dump entry stays although this test
    // creates no file at its path, so the check for vanished files does not drop it.
    EXPECT_EQ(sources.size(), 3u);
    ASSERT_EQ(left.files.size(), 1u);
    EXPECT_EQ(left.files[0], "userdata\\gone.png (removed while the backup ran)");
    // A second pass finds nothing more, so the same file is not named twice.
    EXPECT_EQ(panel::LeaveOutVanished(sources, left), 0u);
}

TEST_F(BackupWorkerTest, LeftOutFilesAreToldBeforeTheSavedLine) {
    WriteFile(res + "userdata/keep.txt", "keep");
    fs::create_symlink("/etc/passwd", res + "userdata/x");
    std::ostringstream out, err;
    ASSERT_EQ(panel::RunBackupCommand(target, out, err), 0) << err.str();
    std::string text = out.str();
    size_t told = text.find("1 symbolic link(s)");
    ASSERT_NE(told, std::string::npos) << text;
    EXPECT_LT(told, text.find("Backup saved to")) << text;
}

TEST_F(BackupWorkerTest, ReplacesAnExistingFile) {
    // The old content is no archive at all, so the new backup has to replace the file as a whole
    // and cannot add to it.
    WriteFile(target, "an older backup");
    ASSERT_TRUE(Run(target).ok);
    EXPECT_EQ(EntryNames(target), std::vector<std::string>{"backup.sql"});
}

TEST_F(BackupWorkerTest, FailureAtAnyStepLeavesTargetAndTempAsTheyWere) {
    WriteFile(res + "userdata/a.txt", "a");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string saveTo;
        std::string message; // part of the message the user sees
    };
    std::string folderTarget = staged.dir / "saved/a-folder";
    // The cases fail at different points: in the dump tool, at its start, or at the target. A tool
    // that fails without a word is reported by its exit code, here 3, so that the user still gets
    // a reason.
    const std::vector<Case> cases = {
        {"dump tool fails", [&] { WriteScript(dump, kDumpFails); }, target,
         "Can't connect to server on '127.0.0.1'"},
        {"dump tool fails silently", [&] { WriteScript(dump, "exit 3\n"); }, target, "exit code 3"},
        {"dump tool missing", [&] { fs::remove(dump); }, target,
         "Cannot start the database dump tool"},
        {"target is a folder", [&] { WriteFile(folderTarget + "/keep.txt", "keep"); }, folderTarget,
         folderTarget},
        {"target folder missing", [] {}, staged.dir / "no/such/folder/x.tshbackup",
         "no/such/folder/x.tshbackup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The working script and the old backup are put back before prepare breaks something,
        // since an earlier case may have replaced or deleted the script. The other order would
        // undo the fault under test.
        WriteScript(dump, kDumpOk);
        WriteFile(target, "the old backup");
        c.prepare();
        Outcome o = Run(c.saveTo);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.backuped, 0);
        ASSERT_EQ(o.failures.size(), 1u);
        EXPECT_NE(o.failures[0].find(c.message), std::string::npos) << o.failures[0];
        // The regular target is checked in every case, also in the two that save elsewhere.
        EXPECT_EQ(testsupport::ReadFile(target), "the old backup");
        EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    }
    EXPECT_EQ(testsupport::ReadFile(folderTarget + "/keep.txt"), "keep");
    // Checking the topmost missing folder shows that no part of the path was created on the way to
    // the failure.
    EXPECT_FALSE(fs::exists(staged.dir / "no"));
}

// A killed backup or restore leaves its work folders; the next run of the same program
// folder removes them, and leaves those of another program folder alone.
TEST_F(BackupWorkerTest, LeftoversOfAKilledRunAreRemoved) {
    testsupport::FakeServiceControl services;
    services.Add("tshdata", th::kServiceRunning);
    // Work folders carry a tag derived from the program folder. It tells leftovers of this
    // installation from those of another one sharing the temporary folder, so the two tags must
    // differ for the test to mean anything.
    const std::string tag = panel::FolderTag(staged.prog);
    const std::string other = panel::FolderTag("/elsewhere/");
    ASSERT_NE(tag, other);
    const std::string priv = th::PrivateTempDir();
    // Four of these lie inside a work folder of their own; the last is a part file beside the
    // target, with the target's file name built into its own.
    const std::vector<std::string> ours = {
        priv + "backup-" + tag + "-abc123/dump-x", priv + "restore-" + tag + "-def456/backup.sql",
        res + ".userdata.restore-k1/a.txt", res + ".userdata.old-k2/b.txt",
        staged.dir / "saved/.site.tshbackup.part-q1w2e3"};
    const std::vector<std::string> theirs = {priv + "backup-" + other + "-abc123/dump-x",
                                             staged.dir / "saved/.other.tshbackup.part-q1w2e3"};
    // The order counts: the first pass writes the archive that the second one restores. The
    // leftovers are planted anew for each pass, as the backup has already removed them.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "backup" : "restore");
        for (const auto& f : ours)
            WriteFile(f, "left");
        for (const auto& f : theirs)
            WriteFile(f, "theirs");
        if (run == 0) {
            ASSERT_TRUE(Run(target).ok);
        } else {
            // The client only has to read all of its input and succeed; the SQL itself does not
            // matter here.
            WriteScript(staged.prog + "bin/mysql", "cat > /dev/null\n");
            panel::TRestoreThread restore;
            restore.FileName = target;
            ASSERT_TRUE(restore.Execute());
        }
        for (const auto& f : ours) {
            const bool beside = fs::path(f).parent_path() == fs::path(staged.dir / "saved");
            if (beside && run == 1)
                continue; // a restore does not know where backups are written
            // For a work folder the whole folder must be gone, not just the file in it, so the
            // parent is checked. The part file's parent is the folder of saved backups, which
            // stays, so there the file itself is checked.
            EXPECT_FALSE(fs::exists(beside ? fs::path(f) : fs::path(f).parent_path())) << f;
        }
        for (const auto& f : theirs)
            EXPECT_EQ(testsupport::ReadFile(f), "theirs") << f;
    }
}

// The archive is built beside its target: a target that cannot take it is found before the
// database is dumped, and a full disk is named as such.
TEST_F(BackupWorkerTest, TargetFolderAndItsSpaceAreCheckedFirst) {
    Outcome o = Run(staged.dir / "no/such/folder/x.tshbackup");
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(fs::exists(dump + ".args")) << "the dump ran before the target was checked";

    // The check above needs no privileges and has already counted; only the full-disk part below
    // is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = staged.dir / "small";
    fs::create_directories(small);
    th::ProcessSpec mount;
    mount.argv = {"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small};
    if (th::RunProcess(mount).exitCode != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // Unmounts on every way out of the test body, failed ASSERTs included. It runs before the
    // fixture's members are destroyed, so the staged folder is not torn down with a file system
    // still mounted in it.
    struct Unmount {
        std::string path;
        ~Unmount() {
            th::ProcessSpec spec;
            spec.argv = {"umount", path};
            th::RunProcess(spec);
        }
    } unmount{small};
    // One MiB of pseudo-random bytes barely compresses, so the archive cannot fit into 256 KiB.
    // Zeros would shrink to almost nothing and the disk would not fill up.
    std::string noise(1 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : noise) {
        // Unsigned arithmetic wraps at 32 bits, which keeps the sequence the same on every run.
        // The top byte is used because the low bits of such a generator repeat quickly: the first
        // state is 3554416254 and gives the byte 211.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    WriteFile(res + "userdata/big.bin", noise);
    WriteFile(small + "/site.tshbackup", "the old backup");
    o = Run(small + "/site.tshbackup");
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_NE(o.failures[0].find("no space left on the device"), std::string::npos)
        << o.failures[0];
    EXPECT_EQ(testsupport::ReadFile(small + "/site.tshbackup"), "the old backup");
    // Only the old backup is left in the folder, so the unfinished archive was removed and its
    // space given back.
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);
}

TEST_F(BackupWorkerTest, UnwritableTargetKeepsTheOldFile) {
    WriteFile(target, "the old backup");
    const fs::path folder = fs::path(target).parent_path();
    std::function<void()> undo;
    if (geteuid() == 0) {
        // Root writes into any folder; an immutable file cannot be replaced even by root.
        auto chattr = [&](const char* flag) {
            th::ProcessSpec spec;
            spec.argv = {"chattr", flag, target};
            // A chattr that cannot be started throws instead of returning an exit code; both count
            // as not available and lead to a skip.
            try {
                return th::RunProcess(spec).exitCode == 0;
            } catch (const th::ProcessError&) {
                return false;
            }
        };
        if (!chattr("+i"))
            GTEST_SKIP() << "chattr +i does not work here";
        // The helper is captured by copy because the original goes out of scope with this block,
        // before the undo runs.
        undo = [chattr] { chattr("-i"); };
    } else {
        // The owner can still list and enter the folder, but cannot create or rename files in it.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        undo = [folder] { fs::permissions(folder, fs::perms::owner_all); };
    }
    // Restores the permissions or clears the immutable flag even when an ASSERT ends the test
    // early; otherwise the temporary folder could not be deleted afterwards.
    struct Undo {
        std::function<void()> fn;
        ~Undo() { fn(); }
    } guard{undo};
    Outcome o = Run(target);
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_NE(o.failures[0].find(target), std::string::npos) << o.failures[0];
    EXPECT_EQ(testsupport::ReadFile(target), "the old backup");
    EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    std::vector<std::string> besideTarget;
    for (auto& e : fs::directory_iterator(folder))
        besideTarget.push_back(e.path().filename().string());
    // The old backup must be the only file, which also rules out a part file left beside it.
    EXPECT_EQ(besideTarget, std::vector<std::string>{"site.tshbackup"});
}

TEST(BackupFileName, LocalDateAndTime) {
    std::tm tm{};
    // Years count from 1900 and months from 0, so 119 and 6 mean July 2019 and the name begins
    // with 201907. With tm_isdst at -1, mktime works out daylight saving itself, and the expected
    // digits hold in whatever time zone the test runs.
    tm.tm_year = 119;
    tm.tm_mon = 6;
    tm.tm_mday = 9;
    tm.tm_hour = 15;
    tm.tm_min = 30;
    tm.tm_sec = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(panel::BackupFileName(std::mktime(&tm)),
              "Backup-of-tessarhost-20190709153012.tshbackup");
}

// The command as the window runs it: dialog, worker, progress display, final box.
class BackupCommandTest : public BackupWorkerTest {
protected:
    th::QueueDispatcher ui;
    std::vector<std::string> opened;
    void SetUp() override {
        BackupWorkerTest::SetUp();
        // The dispatcher is global, so it is set for each test and taken away again in TearDown,
        // before the queue it points to is destroyed.
        th::SetDispatcher(&ui);
        th::SetShellOpenHandler([this](const std::string& t) { opened.push_back(t); });
    }
    void TearDown() override {
        // Workers must have ended first, since a running one could still post to the queue or open
        // a folder through the handler, which refers to this fixture.
        TNWTaskThread::WaitAll();
        th::SetShellOpenHandler({});
        th::SetDispatcher(nullptr);
    }
    // Runs the command and pumps the UI thread until the worker has ended.
    void RunCommand(RecordingHost& host, ScriptedPrompt& prompt) {
        panel::BackupCommand(host, prompt);
        TNWTaskThread::WaitAll();
        // Whatever the worker posted last may still be queued after it has ended; it is handled
        // here so that the event log is complete when the test reads it.
        ui.ProcessPending();
    }
};

TEST_F(BackupCommandTest, CancelledDialogDoesNothing) {
    RecordingHost host(ui);
    ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
    // No value stands for a closed dialog and an empty string for a dialog that returned no name;
    // both must end the command before anything is shown or dumped.
    for (std::optional<std::string> answer :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        prompt.saveNames = {answer};
        RunCommand(host, prompt);
    }
    ASSERT_EQ(prompt.PickerDetails().size(), 2u);
    // The time in the suggested name changes from run to run, so the pattern asks only for 14
    // digits, as in 20190709153012.
    EXPECT_TRUE(std::regex_match(
        prompt.PickerDetails()[0],
        std::regex(
            R"(save Please select backuped file will be store to\|Backup Zip File\(\*\.tshbackup\)\|\*\.tshbackup\|Backup-of-tessarhost-\d{14}\.tshbackup)")))
        << prompt.PickerDetails()[0];
    EXPECT_TRUE(host.Events().empty());
    EXPECT_FALSE(fs::exists(dump + ".args"));
}

TEST_F(BackupCommandTest, SuccessShowsProgressThenOffersTheFolder) {
    for (auto answer : {th::Prompt::Answer::Yes, th::Prompt::Answer::No}) {
        // Host and prompt are new for each answer because their records would otherwise add up
        // over the two rounds.
        RecordingHost host(ui);
        ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
        prompt.saveNames = {staged.dir / "saved/chosen"}; // no extension typed
        prompt.answers = {answer};
        opened.clear();
        RunCommand(host, prompt);

        EXPECT_TRUE(fs::exists(staged.dir / "saved/chosen.tshbackup"));
        auto ev = host.Events();
        // The first four and the last three events are fixed; the number of packaging reports
        // between them is left open, so the end is addressed from the back.
        ASSERT_GE(ev.size(), 6u);
        EXPECT_EQ(ev[0], "show");
        EXPECT_EQ(ev[1], "progress Backuping Database 10 marquee");
        EXPECT_EQ(ev[2], "progress Backuping Database 80 marquee");
        EXPECT_EQ(ev[3], "progress Packaging 20");
        EXPECT_EQ(ev[ev.size() - 3], "progress Packaging 100");
        // The progress form is told to close before the box is asked, so the question does not
        // compete with it.
        EXPECT_EQ(ev[ev.size() - 2], "done");
        EXPECT_EQ(ev.back(), "box Backup data successfully, Will you want to view the file?");
        ASSERT_EQ(prompt.Questions().size(), 1u);
        EXPECT_EQ(prompt.Questions()[0].kind, th::Prompt::Kind::Information);
        EXPECT_EQ(prompt.Questions()[0].buttons, th::Prompt::Buttons::YesNo);
        if (answer == th::Prompt::Answer::Yes) {
            // A Yes opens the folder that holds the backup, not the archive itself.
            EXPECT_EQ(opened, std::vector<std::string>{(staged.dir / "saved")});
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(BackupCommandTest, FailureClosesTheFormAndShowsTheToolsMessage) {
    WriteScript(dump, kDumpFails);
    RecordingHost host(ui);
    ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
    prompt.saveNames = {target};
    RunCommand(host, prompt);
    auto ev = host.Events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), "show");
    // The form has to close after a failure too, and before the error box appears.
    EXPECT_EQ(ev[ev.size() - 2], "done");
    EXPECT_NE(ev.back().find("Can't connect to server"), std::string::npos) << ev.back();
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_EQ(prompt.Questions()[0].kind, th::Prompt::Kind::Error);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(opened.empty());
}

TEST_F(BackupCommandTest, ReportsBeforeTheFormExistsAreDropped) {
    // The host still logs the show event but keeps reporting that no form exists, which is the
    // state the worker's reports meet before the window has been created.
    RecordingHost host(ui, /*createsForm=*/false);
    ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
    prompt.saveNames = {target};
    RunCommand(host, prompt);
    for (const auto& e : host.Events())
        EXPECT_NE(e.rfind("progress", 0), 0u) << e;
    // Dropping the reports must not stop the backup itself.
    EXPECT_TRUE(fs::exists(target));
}

} // namespace
