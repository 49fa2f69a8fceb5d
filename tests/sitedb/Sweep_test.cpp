// What the site keeps over time, against a real MariaDB and Redis: imports left alone end and
// give their bytes back, removed files wait for a sweep outside backups, files of broken
// transfers and files no row names go, and a missing cache or database is named.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Sweep.h"
#include "uploader/core/VraAnswers.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace sitetest {
namespace {
namespace fs = std::filesystem;

class Lifetime : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        AddUser("teacher", "pw1", {"--quota", "100"});
        ASSERT_EQ(Login("teacher", "pw1")["status"], "ok");
    }

    fs::path Stored(const std::string& rel) const { return fs::path(config.userDataDir) / rel; }
    int64_t Used() { return Count("SELECT space_used FROM users WHERE name = 'teacher'"); }
    site::SweepReport Sweep() { return site->Sweep(site::SweepOptions{}); }
    // The clock moved on: the rows look as if their last activity was that long ago.
    void Age(const std::string& table, const std::string& column, int hours) {
        Count("UPDATE " + table + " SET " + column + " = " + column + " - INTERVAL " +
              std::to_string(hours) + " HOUR");
    }
    // A file written that long ago.
    static void AgeFile(const fs::path& p, int hours) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }

    // A template of three questions with one 40-byte medium each.
    std::string ThreeListening() {
        json p = Parse(TemplateXlsx({{"L1", "a.mp3"}, {"L2", "b.mp3"}, {"L3", "c.mp3"}}, dir));
        EXPECT_EQ(p["status"], "ok") << p.dump();
        return p.value("token", "");
    }
    static std::string Medium() { return kMp3 + std::string(40 - kMp3.size(), 'x'); }

    json ImportAll(const std::string& imp) {
        return Call("importquestion.import",
                    {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}});
    }
};

TEST_F(Lifetime, AnImportStoppedAtTheQuotaEndsAndARunAfterItWorks) {
    std::string imp = ThreeListening();
    std::string a = Upload(Tokens(imp, 0, 40)[0], Medium());
    std::string b = Upload(Tokens(imp, 1, 40)[0], Medium());
    EXPECT_EQ(Used(), 80);
    // The third file does not fit: the run stops with 80 bytes charged and no question.
    json refused =
        Call("importquestion.getUploadToken", {{"index", "2"}, {"s", "40"}, {"token", imp}});
    EXPECT_EQ(refused["status"], "error");

    // Still in its lifetime: nothing ends.
    Age("imports", "last_activity", 23);
    EXPECT_EQ(Sweep().importsExpired, 0);
    EXPECT_EQ(Used(), 80);

    Age("imports", "last_activity", 2);
    site::SweepReport r = Sweep();
    EXPECT_EQ(r.importsExpired, 1) << r.Text();
    EXPECT_EQ(r.bytesFreed, 80);
    EXPECT_EQ(r.filesRemoved, 2);
    EXPECT_EQ(Used(), 0);
    EXPECT_FALSE(fs::exists(Stored(a)));
    EXPECT_FALSE(fs::exists(Stored(b)));
    for (const char* table : {"imports", "import_items", "import_files", "removed_files"})
        EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // Its token is no longer an import.
    EXPECT_EQ(Call("importquestion.fetchneeduploads", {{"token", imp}})["error"], "invalid-token");

    // The same template again, from the start: the media fit and the questions arrive.
    imp = ThreeListening();
    for (int i = 0; i < 2; ++i)
        Upload(Tokens(imp, i, 40)[0], Medium());
    json ok =
        Call("importquestion.import",
             {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}, {"ignore", "2"}});
    EXPECT_EQ(ok["status"], "ok") << ok.dump();
    EXPECT_EQ(ok["count"], 2);
    EXPECT_EQ(Used(), 80);
}

TEST_F(Lifetime, EveryCallOfAnImportKeepsItAliveAndCompletedOnesKeepTheirMedia) {
    std::string imp = ThreeListening();
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i)
        files.push_back(Upload(Tokens(imp, i, 40)[0], Medium()));
    Age("imports", "last_activity", 30);
    // A call of the run: the import is in use again.
    EXPECT_EQ(Call("importquestion.fetchneeduploads", {{"token", imp}})["status"], "ok");
    EXPECT_EQ(Sweep().importsExpired, 0);

    json done =
        Call("importquestion.import",
             {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}, {"ignore", "2"}});
    ASSERT_EQ(done["status"], "ok") << done.dump();
    Age("imports", "last_activity", 30);
    site::SweepReport r = Sweep();
    // Its rows go; the files are the questions' now, and so are their bytes.
    EXPECT_EQ(r.importsExpired, 1);
    EXPECT_EQ(r.bytesFreed, 0);
    EXPECT_EQ(Used(), 80);
    for (const auto& f : files)
        EXPECT_TRUE(fs::exists(Stored(f))) << f;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM question_media"), 2);
}

TEST_F(Lifetime, AFileArrivingForAnEndedImportIsNotKept) {
    std::string imp = ThreeListening();
    auto g = site->Claim(Tokens(imp, 0, 40)[0]);
    ASSERT_TRUE(g);
    std::string why;
    ASSERT_TRUE(site->AcceptSize(*g, 40, why)) << why;
    Age("imports", "last_activity", 25);
    EXPECT_EQ(Sweep().importsExpired, 1);
    std::string temp = g->directory + "/.upload-0123456789ab.part";
    std::ofstream(temp, std::ios::binary) << Medium();
    EXPECT_THROW(site->Commit(*g, temp, 40), std::exception);
    EXPECT_EQ(Used(), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_reservations"), 0);
}

TEST_F(Lifetime, RemovedFilesWaitWhileABackupHoldsTheLock) {
    AddUser("other", "pw2");
    Count("INSERT INTO examinees (login, name) VALUES ('s1', 'One')");
    std::vector<std::string> photos;
    for (const char* visit : {"v1", "v2"}) {
        json t = Call("students.uploadPhotoGetToken", {{"ids", "s1"}, {"token", visit}});
        photos.push_back(Upload(t["data"][0]["token"], kPng + visit));
        ASSERT_EQ(Call("students.uploadPhotoComplete", {{"ids", "s1"}, {"token", visit}})["status"],
                  "ok");
    }
    // The first photo was replaced: no row names it, yet it stays until a sweep.
    EXPECT_TRUE(fs::exists(Stored(photos[0])));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM removed_files"), 1);

    // The panel's backup holds its lock: the sweep leaves every file as it is.
    std::string lockPath = config.programDir + "/state/.backup-restore.lock";
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the site made the lock file";
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    site::SweepReport held = Sweep();
    EXPECT_FALSE(held.filesSkipped.empty());
    EXPECT_EQ(held.filesRemoved, 0);
    EXPECT_TRUE(fs::exists(Stored(photos[0])));
    ::close(fd);

    site::SweepReport free = Sweep();
    EXPECT_TRUE(free.filesSkipped.empty()) << free.Text();
    EXPECT_EQ(free.filesRemoved, 1);
    EXPECT_FALSE(fs::exists(Stored(photos[0])));
    EXPECT_TRUE(fs::exists(Stored(photos[1])));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM removed_files"), 0);
}

TEST_F(Lifetime, PhotosOfAVisitNeverConfirmedEnd) {
    Count("INSERT INTO examinees (login, name) VALUES ('s1', 'One')");
    json t = Call("students.uploadPhotoGetToken", {{"ids", "s1"}, {"token", "v1"}});
    std::string stored = Upload(t["data"][0]["token"], kPng);
    EXPECT_EQ(Used(), static_cast<int64_t>(kPng.size()));
    Age("photo_uploads", "created_at", 25);
    site::SweepReport r = Sweep();
    EXPECT_EQ(r.photosExpired, 1);
    EXPECT_EQ(Used(), 0);
    EXPECT_FALSE(fs::exists(Stored(stored)));
    EXPECT_EQ(Call("students.uploadPhotoComplete", {{"ids", "s1"}, {"token", "v1"}})["status"],
              "error");
}

TEST_F(Lifetime, FilesNoRowNamesGoOnceTheyAreOld) {
    std::string imp = ThreeListening();
    std::string kept = Upload(Tokens(imp, 0, 40)[0], Medium());
    fs::path folder = Stored(kept).parent_path();
    struct Case {
        std::string name;
        int hours;
        bool left;
    };
    const std::vector<Case> cases = {
        {"stray-old.mp3", 2, false},             // left by a crash before its record
        {"stray-new.mp3", 0, true},              // may be a record being committed right now
        {".upload-aaaaaaaaaaaa.part", 2, false}, // a transfer that stopped long ago
        {".upload-bbbbbbbbbbbb.part", 0, true},  // a transfer under way
        {".hidden", 2, true},                    // no name the site gives
    };
    for (const auto& c : cases) {
        std::ofstream(folder / c.name) << "x";
        AgeFile(folder / c.name, c.hours);
    }
    AgeFile(Stored(kept), 5);
    fs::create_directories(fs::path(config.userDataDir) / "other");
    std::ofstream(fs::path(config.userDataDir) / "other" / "mine.txt") << "not the site's";
    AgeFile(fs::path(config.userDataDir) / "other" / "mine.txt", 5);

    site::SweepReport r = Sweep();
    EXPECT_EQ(r.orphansRemoved, 1) << r.Text();
    EXPECT_EQ(r.partsRemoved, 1) << r.Text();
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), c.left) << c.name;
    EXPECT_TRUE(fs::exists(Stored(kept)));
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / "other" / "mine.txt"));
}

TEST_F(Lifetime, AStartForgetsTransfersABackendLeftBehind) {
    std::string imp = ThreeListening();
    auto g = site->Claim(Tokens(imp, 0, 40)[0]);
    ASSERT_TRUE(g);
    std::string why;
    ASSERT_TRUE(site->AcceptSize(*g, 60, why)) << why;
    fs::path part = fs::path(g->directory) / ".upload-cccccccccccc.part";
    std::ofstream(part) << std::string(60, 'x');
    // The backend ends without a word (its process killed); the next one starts.
    site.reset();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_reservations"), 1);
    site = std::make_unique<site::ExamSite>(config);
    site->Migrate();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_reservations"), 0);
    // The whole quota is there again.
    json t = Call("importquestion.getUploadToken", {{"index", "0"}, {"s", "100"}, {"token", imp}});
    EXPECT_EQ(t["status"], "ok") << t.dump();
}

// ---- a cache or database that is not running

TEST(Unavailable, AMissingServerIsNamedAndTheSiteRecoversWhenItIsBack) {
    testsupport::TempDir dir;
    testsupport::OwnRedis redis;
    site::SiteConfig config = TestConfig(dir.path());
    config.redisPort = redis.Port();
    site::ExamSite site(config);
    site.Migrate();
    site::WebRequest login;
    login.method = "POST";
    login.path = "/index.php";
    login.query = {{"option", "com_exams"}, {"task", "clientapi.login"}, {"format", "raw"}};
    login.fields = {
        {"username", "nobody"}, {"password", "x"}, {"token", config.clientToken}, {"ver", "2.0"}};
    login.remoteAddr = "127.0.0.1";
    auto before = site.Handle(login);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200) << before->body;

    redis.Stop();
    auto down = site.Handle(login);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(json::parse(down->body)["error"], "The exam server's cache is not running");
    // The uploader shows the sentence as it stands.
    EXPECT_EQ(vra::HttpStatusProblem(down->status, down->body),
              "The exam server's cache is not running");

    redis.Start();
    auto back = site.Handle(login);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;

    // A database that does not answer: nothing listens on its port.
    site::SiteConfig noDb = config;
    noDb.dbPort = redis.Port(); // Redis closes a connection that speaks no Redis
    redis.Stop();
    site::ExamSite without(noDb);
    auto dbDown = without.Handle(login);
    ASSERT_TRUE(dbDown);
    EXPECT_EQ(dbDown->status, 503);
    EXPECT_EQ(json::parse(dbDown->body)["error"], "The exam server's database is not running");
}

TEST(Unavailable, TheUploaderShowsOnlyAServersSentence) {
    struct Case {
        long status;
        std::string body, shown;
    };
    const std::vector<Case> cases = {
        {503, R"({"status":"error","error":"The exam server's cache is not running"})",
         "The exam server's cache is not running"},
        {503, "<html>busy</html>", "服务器回答了 HTTP 503"},
        {503, R"({"status":"error","error":""})", "服务器回答了 HTTP 503"},
        {500, R"({"status":"error","error":"anything"})", "服务器回答了 HTTP 500"},
        {200, "{}", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vra::HttpStatusProblem(c.status, c.body), c.shown) << c.body;
}

} // namespace
} // namespace sitetest
