// Backup and restore with the real database of the stack: a staged program folder, a database
// with several kinds of content and a user-file tree, "tessarhost -backup", changes, then
// "tessarhost -restore" twice; bad archives and a stopped database change nothing.
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "panel/core/BackupArchive.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the staged tessarhost and the mysql client as child processes and judges a restore by
// comparing state taken before and after it. The fixture keeps the program folder, service files,
// configuration and temporary files in one temporary folder. The test is one long sequence in
// which each helper builds on what earlier ones left, so their order matters. The database is
// summed up as query output and the user files as a map from relative path to content, and both
// are compared whole.
const std::vector<std::string>& kServices = testsupport::StackServices();
using testsupport::Tree;
using testsupport::WaitFor;

void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

struct Item {
    std::string name, content;
    uint32_t mode = 0100644;
};
void MakeZip(const std::string& path, const std::vector<Item>& items) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& it : items) {
        zip_fileinfo zi{};
        // The Unix mode belongs in the upper 16 bits of the external attributes; 0120777 shifted
        // this way marks the entry as a symbolic link, whose content is then the link target.
        zi.external_fa = it.mode << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, it.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, 0x0314, 0x800, 0),
                  ZIP_OK);
        zipWriteInFileInZip(zf, it.content.data(), static_cast<unsigned>(it.content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

class BackupRestore : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        folder = dir.path() + "Tessar Host/";
        fs::create_directories(dir / "services");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "tmp");
        // Set in the test's own process because the service calls made here must look in the same
        // place as the programs it starts.
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    // Runs even after a failed ASSERT, so services a broken test left running are stopped here.
    // Stopping, waiting and deleting are separate passes, and the environment is cleared last
    // because the service calls depend on it.
    void TearDown() override {
        for (const auto& s : kServices)
            ServiceStop(s);
        EXPECT_TRUE(WaitFor(
            [] {
                for (const auto& s : kServices) {
                    uint32_t st = ServiceState(s);
                    // A service that was never registered counts as finished, which covers a test
                    // that failed before the installation step.
                    if (st != th::kServiceStopped && st != th::kServiceDoesNotExist)
                        return false;
                }
                return true;
            },
            120s));
        for (const auto& s : kServices)
            ServiceDelete(s);
        if (HasFailure())
            std::cerr << "---- log of tshdata ----\n"
                      << testsupport::ReadFile(dir / "services/tshdata.log").substr(0, 6000)
                      << "\n";
        unsetenv("TESSARHOST_SERVICES_DIR");
        unsetenv("XDG_CONFIG_HOME");
    }

    // Output and error text are captured apart, because the tests check the error stream on its
    // own. The display settings let the Qt program run without a desktop, and TMPDIR points into
    // the test's folder so TempLeftovers can inspect it.
    th::ProcessResult Run(std::vector<std::string> argv, const std::string& stdinFile = "") {
        th::ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.stdinFile = stdinFile;
        spec.output = th::ProcessSpec::Output::Separate;
        spec.env = {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"TMPDIR", dir / "tmp"},
                    {"TESSARHOST_UNIT_DIR", dir / "units"}};
        return th::RunProcess(spec);
    }
    // The statements go through a file that the next call overwrites. Reading from standard input,
    // mysql stops at the first failing statement and exits with an error, so exit code 0 means the
    // whole script ran.
    th::ProcessResult Sql(const std::string& sql) {
        Write(dir / "input.sql", sql);
        return Run({folder + "bin/mysql", "--user=root", "--port=58581", "tessarhost"},
                   dir / "input.sql");
    }
    // What a restore must bring back: checksums of the tables, the view, the routine.
    std::string DatabaseState() {
        // EXTENDED makes the checksum read every row, so it also covers exam.body, which is not
        // printed. ORDER BY keeps the text comparable, and HEX makes binary bytes printable. The
        // client fails if the view or function is missing, so this cannot be used between
        // ChangeSite and a restore.
        auto r = Sql("CHECKSUM TABLE exam, blobs EXTENDED;\n"
                     "SELECT id, title FROM exam_titles ORDER BY id;\n"
                     "SELECT exam_count();\n"
                     "SELECT HEX(data), HEX(fixed) FROM blobs ORDER BY id;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        return r.output;
    }
    th::ProcessResult Panel(const std::string& sw, const std::string& file) {
        return Run({folder + "tessarhost", sw, file});
    }
    // A successful stop request is not yet a stopped service, so the state is polled for up to 120
    // seconds before the caller goes on.
    void StopData() {
        ASSERT_TRUE(ServiceStop("tshdata"));
        ASSERT_TRUE(WaitFor([] { return ServiceState("tshdata") == th::kServiceStopped; }, 120s));
    }
    // Reports what lies inside folders under tmp, not the direct children of tmp: tmp/x is passed
    // over, tmp/x/y is listed.
    std::vector<std::string> TempLeftovers() {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir / "tmp"))
            if (e.path().parent_path() != fs::path(dir / "tmp"))
                out.push_back(e.path().string());
        return out;
    }

    // The program folder staged, the services registered and the database started.
    void StageAndStartDatabase() {
        auto staged = Run({"cmake", "--install", TH_BINARY_DIR, "--prefix", folder});
        ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;
        auto install = Run({folder + "tessarhost", "-install", "-svs"});
        ASSERT_EQ(install.exitCode, 0) << install.error;
        ASSERT_TRUE(ServiceStart("tshdata"));
        ASSERT_TRUE(WaitFor([] { return ServiceState("tshdata") == th::kServiceRunning; }, 120s));
    }

    // A database with text in several scripts, binary columns, a view and a function; its
    // state into state.
    void MakeDatabase(std::string& state) {
        // Becomes 512 hex digits, 000102 up to FF, so the blob holds each byte value once, among
        // them NUL, quotes, backslash and line ends that a dump has to escape or encode.
        std::string allBytes;
        for (int i = 0; i < 256; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", i);
            allBytes += hex;
        }
        // The rows hold hard cases: a four-byte character that needs utf8mb4, a body of 14000
        // bytes (7 bytes repeated 2000 times), quotes and backslashes, an empty title beside a
        // NULL body, an empty blob beside four zero bytes. The function body is a single RETURN,
        // so no DELIMITER change is needed.
        auto created = Sql(
            "CREATE TABLE exam (id INT PRIMARY KEY AUTO_INCREMENT, title VARCHAR(200), body "
            "MEDIUMTEXT) DEFAULT CHARSET=utf8mb4;\n"
            "INSERT INTO exam (title, body) VALUES ('考试 one 😀', REPEAT('题目 ', 2000)),"
            " ('Ünïcødé \\'quoted\\' \"x\"', 'tab\\tnewline\\nbackslash\\\\'), ('', NULL);\n"
            "CREATE TABLE blobs (id INT PRIMARY KEY, data BLOB, fixed BINARY(4));\n"
            "INSERT INTO blobs VALUES (1, UNHEX('" +
            allBytes +
            "'), UNHEX('00FF0A0D')), (2, '', UNHEX('00000000'));\n"
            "CREATE VIEW exam_titles AS SELECT id, title FROM exam;\n"
            "CREATE FUNCTION exam_count() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "
            "exam);\n");
        ASSERT_EQ(created.exitCode, 0) << created.error;
        state = DatabaseState();
        // Checks the baseline itself: text garbled on the way in would be garbled the same way
        // after a restore, and the later comparison would not notice.
        ASSERT_NE(state.find("考试 one 😀"), std::string::npos) << state;
    }

    // A user-file tree: nested folders, non-ASCII names, an empty file, an empty folder.
    std::map<std::string, std::string> MakeUserFiles(const std::string& userdata) {
        // The fixed seed gives the same 1 MiB of bytes in each run, and random bytes hardly shrink
        // under deflate.
        std::mt19937 rng(7);
        std::string media(1 << 20, '\0');
        for (auto& c : media)
            c = static_cast<char>(rng());
        Write(userdata + "photos/2019/a.jpg", media);
        Write(userdata + "照片/考生 01.png", "png data");
        Write(userdata + "empty.txt", "");
        Write(userdata + "docs/deep/er/notes.txt", std::string(100000, 'n'));
        fs::create_directories(userdata + "empty-folder");
        Write(folder + "resources/.ver", "2.0.1");
        return Tree(userdata);
    }

    // "tessarhost -backup" writes every file, deflated, with UTF-8 names.
    void BackUp(const std::string& archive) {
        fs::create_directories(fs::path(archive).parent_path());
        auto backup = Panel("-backup", archive);
        ASSERT_EQ(backup.exitCode, 0) << backup.output << backup.error;
        EXPECT_NE(backup.output.find("Packaging"), std::string::npos) << backup.output;
        panel::ZipReader zip(archive);
        std::vector<std::string> names;
        for (auto& e : zip.Entries()) {
            names.push_back(e.name);
            EXPECT_EQ(e.method, 8) << e.name;
            EXPECT_TRUE(e.flags & 0x800) << e.name;
        }
        // Equality on the whole list also fixes the order and rules out extra entries. A name is
        // userdata, one backslash, then the relative path with forward slashes, so
        // docs/deep/er/notes.txt becomes userdata\docs/deep/er/notes.txt. The empty folder has no
        // entry.
        EXPECT_EQ(names, (std::vector<std::string>{
                             "backup.sql", ".ver", "userdata\\docs/deep/er/notes.txt",
                             "userdata\\empty.txt", "userdata\\photos/2019/a.jpg",
                             "userdata\\照片/考生 01.png"}));
    }

    // The database and the files changed after the backup; the changed tree into changed.
    void ChangeSite(const std::string& userdata, std::map<std::string, std::string>& changed) {
        auto r = Sql("UPDATE exam SET title = 'changed' WHERE id = 1;\n"
                     "DELETE FROM blobs WHERE id = 2;\n"
                     "DROP VIEW exam_titles;\n"
                     "DROP FUNCTION exam_count;\n");
        ASSERT_EQ(r.exitCode, 0) << r.error;
        // One file is overwritten, one removed and one added: a restore that merely copied over
        // the present tree would leave new/added.txt behind.
        Write(userdata + "photos/2019/a.jpg", "overwritten");
        fs::remove(userdata + "empty.txt");
        Write(userdata + "new/added.txt", "added after the backup");
        Write(folder + "resources/.ver", "2.0.2");
        changed = Tree(userdata);
    }

    // Archives that are no backup, or that would write outside the site, change nothing; a
    // dump the client refuses says why.
    void ExpectBadArchivesChangeNothing(const std::string& archive, const std::string& db,
                                        const std::map<std::string, std::string>& site) {
        std::string good = testsupport::ReadFile(archive);
        struct Bad {
            const char* name;
            std::function<void(const std::string&)> make;
        };
        // The cases that carry DROP TABLE exam would break the later DatabaseState call if their
        // dump were run, so such an archive must be refused before its SQL reaches the client.
        const std::vector<Bad> bad = {
            {"not-a-zip", [](const std::string& p) { Write(p, "hello"); }},
            {"truncated", [&](const std::string& p) { Write(p, good.substr(0, good.size() / 2)); }},
            {"no-dump",
             [](const std::string& p) {
                 MakeZip(p, {{"userdata\\x.txt", "x"}});
             }},
            {"dump-in-subfolder",
             [](const std::string& p) {
                 MakeZip(p, {{"x/backup.sql", "DROP TABLE exam;"}});
             }},
            {"parent",
             [](const std::string& p) {
                 MakeZip(p, {{"backup.sql", "DROP TABLE exam;"}, {"../evil", "evil"}});
             }},
            {"absolute",
             [&](const std::string& p) {
                 MakeZip(p, {{"backup.sql", "DROP TABLE exam;"}, {dir / "evil", "evil"}});
             }},
            {"link",
             [](const std::string& p) {
                 MakeZip(p, {{"backup.sql", "DROP TABLE exam;"}, {"userdata/l", "/etc", 0120777}});
             }},
            {"client-fails",
             [](const std::string& p) {
                 // A well-formed archive that fails only when the client runs the dump; only.txt
                 // must not appear in the site even then.
                 MakeZip(p, {{"backup.sql", "THIS IS NOT SQL;\n"}, {"userdata\\only.txt", "only"}});
             }},
        };
        for (const auto& b : bad) {
            SCOPED_TRACE(b.name);
            std::string file = dir / (std::string(b.name) + ".tshbackup");
            b.make(file);
            auto r = Panel("-restore", file);
            EXPECT_NE(r.exitCode, 0) << r.output;
            EXPECT_FALSE(r.error.empty());
            // The whole resources folder is compared, so a rotated userdata.1 or a changed .ver
            // would count as a change too.
            EXPECT_EQ(Tree(folder + "resources"), site);
            EXPECT_FALSE(fs::exists(dir / "evil"));
            EXPECT_EQ(DatabaseState(), db);
        }
        // Run once more on the file the loop left, because this case must also pass on the
        // client's own message, which contains ERROR.
        auto clientFails = Panel("-restore", dir / "client-fails.tshbackup");
        EXPECT_NE(clientFails.error.find("ERROR"), std::string::npos) << clientFails.error;
    }

    // A backup with the database stopped fails, leaves the old archive as it was and makes no
    // new one.
    void ExpectBackupWithoutDatabaseFails(const std::string& archive) {
        StopData();
        const std::string old = testsupport::ReadFile(archive);
        auto failed = Panel("-backup", archive);
        EXPECT_NE(failed.exitCode, 0);
        EXPECT_FALSE(failed.error.empty());
        EXPECT_EQ(testsupport::ReadFile(archive), old);
        auto fresh = Panel("-backup", dir / "out/fresh.tshbackup");
        EXPECT_NE(fresh.exitCode, 0);
        EXPECT_FALSE(fs::exists(dir / "out/fresh.tshbackup"));
        // TMPDIR is shared by all runs, so this also covers the backups and restores done earlier
        // in the test.
        EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
    }

    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(BackupRestore, RealDatabaseAndUserFiles) {
    // A failed ASSERT only returns from the helper it is in; this wrapper ends the test as well,
    // since the later steps need what the helper sets up.
    ASSERT_NO_FATAL_FAILURE(StageAndStartDatabase());
    std::string dbBefore;
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(dbBefore));
    const std::string userdata = folder + "resources/userdata/";
    const auto filesBefore = MakeUserFiles(userdata);
    const std::string archive = dir / "out/site backup.tshbackup";
    ASSERT_NO_FATAL_FAILURE(BackUp(archive));
    std::map<std::string, std::string> filesChanged;
    ASSERT_NO_FATAL_FAILURE(ChangeSite(userdata, filesChanged));

    // The restore starts the stopped database itself.
    StopData();
    auto restore = Panel("-restore", archive);
    ASSERT_EQ(restore.exitCode, 0) << restore.output << restore.error;
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceRunning);
    EXPECT_EQ(DatabaseState(), dbBefore);
    EXPECT_EQ(Tree(userdata), filesBefore);
    EXPECT_EQ(Tree(folder + "resources/userdata.1"), filesChanged);
    EXPECT_EQ(testsupport::ReadFile(folder + "resources/.ver"), "2.0.1");

    // A second restore, with the database service not even registered: it registers and
    // starts it, and rotates again.
    StopData();
    ASSERT_TRUE(ServiceDelete("tshdata"));
    ASSERT_TRUE(WaitFor([] { return ServiceState("tshdata") == th::kServiceDoesNotExist; }, 30s));
    // Makes the current tree differ from the backup, so the check on userdata.1 can tell the tree
    // replaced now from the one replaced by the first restore.
    Write(userdata + "between.txt", "made between the restores");
    auto second = Panel("-restore", archive);
    ASSERT_EQ(second.exitCode, 0) << second.output << second.error;
    EXPECT_EQ(ServiceState("tshdata"), th::kServiceRunning);
    EXPECT_EQ(DatabaseState(), dbBefore);
    EXPECT_EQ(Tree(userdata), filesBefore);
    auto firstPlusOne = filesBefore;
    firstPlusOne["between.txt"] = "made between the restores";
    EXPECT_EQ(Tree(folder + "resources/userdata.1"), firstPlusOne);

    const auto siteBefore = Tree(folder + "resources");
    ExpectBadArchivesChangeNothing(archive, dbBefore, siteBefore);

    // Upper-case dump name: accepted; only the database is touched.
    MakeZip(dir / "upper.zip", {{"BACKUP.SQL", "CREATE TABLE upper_ok (a INT);\n"}});
    auto upper = Panel("-restore", dir / "upper.zip");
    EXPECT_EQ(upper.exitCode, 0) << upper.error;
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM upper_ok;\n").exitCode, 0);
    EXPECT_EQ(Tree(folder + "resources"), siteBefore);

    // Comes last because it leaves the database stopped.
    ExpectBackupWithoutDatabaseFails(archive);
}

} // namespace
