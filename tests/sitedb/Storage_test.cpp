// The schema's versions and the admin command line against a real MariaDB.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Accounts.h"
#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Database.h"
#include "site/core/Schema.h"
#include "site/core/SiteError.h"
#include "tests/support/ChildRun.h"

#include <filesystem>
#include <sys/stat.h>

namespace sitetest {
namespace {

// The values are given by position, so their order must match the members of DbOptions.
site::DbOptions Options(const site::SiteConfig& c) {
    return site::DbOptions{c.dbHost, c.dbPort, c.dbUser, c.dbPassword, c.dbName};
}

// Builds a database at version 1, fills it, then lets a site upgrade it. The same pool is used
// before and after, so the checks read what the site left behind.
TEST(Schema, VersionOneDatabaseUpgradesKeepingItsData) {
    testsupport::TempDir dir;
    site::SiteConfig config = TestConfig(dir.path());
    site::Database db(Options(config));
    // The last argument stops the migration at version 1; the call further down without it goes to
    // the latest.
    site::Migrate(db, 1000, 1);
    {
        auto c = db.Acquire();
        EXPECT_EQ(site::SchemaVersion(*c), 1);
        // The hash is made by the program's own function, so the login check after the upgrade can
        // verify it against the kept row.
        c->Exec("INSERT INTO users (name, password_hash, can_upload, quota_bytes)"
                " VALUES ('old', ?, 1, 5)",
                {site::HashPassword("pw")});
        c->Exec("INSERT INTO examinees (login, name) VALUES ('e1', 'Old')");
        // Shows that the column is really absent at version 1. Without this, the same SELECT
        // succeeding later would prove nothing about the upgrade.
        EXPECT_THROW(c->Exec("SELECT question_id FROM import_items"), site::DbError);
    }
    // The site migrates on start: v1 data stays, v2 tables and columns are there.
    site::ExamSite s(config);
    s.Migrate();
    auto c = db.Acquire();
    EXPECT_EQ(site::SchemaVersion(*c), site::kSchemaLatest);
    EXPECT_TRUE(site::CheckLogin(db, "old", "pw"));
    EXPECT_TRUE(site::CheckLogin(db, "admin", "admin"));
    // One row back proves two things: the column exists, or the query would throw, and the
    // examinee survived.
    EXPECT_EQ(c->Query("SELECT photo_size FROM examinees WHERE login = 'e1'").size(), 1u);
    EXPECT_NO_THROW(c->Exec("SELECT question_id FROM import_items"));
    EXPECT_NO_THROW(c->Exec("SELECT COUNT(*) FROM upload_reservations"));
    EXPECT_NO_THROW(c->Exec("SELECT import_token, import_idx FROM questions"));
    // Running again changes nothing; a database newer than the program is refused.
    site::Migrate(db, 1000);
    // The two users are the inserted one and admin, which this test never inserts. A migration
    // that repeated its setup would show up as another count or an error.
    EXPECT_EQ(c->Query("SELECT COUNT(*) FROM users")[0][0], "2");
    c->Exec("UPDATE schema_version SET version = 99");
    EXPECT_THROW(site::Migrate(db, 1000), site::SiteError);
}

TEST(Database, PreparedValuesRoundTripAndPooledConnectionsReconnect) {
    testsupport::TempDir dir;
    site::SiteConfig config = TestConfig(dir.path());
    site::Database db(Options(config));
    auto c = db.Acquire();
    // MEDIUMTEXT is needed for the 100000-byte value below, since TEXT ends at 65535 bytes.
    c->Exec("CREATE TABLE t (a MEDIUMTEXT, b BIGINT)");
    // Each value could break in its own way: empty text taken for NULL, quotes and SQL text taken
    // as part of the statement, a four-byte character, a long value, and a zero byte. The last
    // needs its length of 8, or the string would end at "nul".
    const std::string values[] = {"", "it's \"quoted\" \\ ; DROP TABLE t; --", "表情😀",
                                  std::string(100000, 'x'), std::string("nul\0byte", 8)};
    for (const auto& v : values)
        c->Exec("INSERT INTO t VALUES (?, ?)", {v, int64_t{1} << 40});
    // 1 << 40 is 1099511627776, too large for 32 bits, so a value cut short on its way in or out
    // would be noticed.
    auto rows = c->Query("SELECT a, b FROM t WHERE b = ?", {int64_t{1} << 40});
    // Fatal on purpose: with more rows than values, the loop would read past the array.
    ASSERT_EQ(rows.size(), std::size(values));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], values[i]);
        EXPECT_EQ(rows[i][1], std::to_string(int64_t{1} << 40));
    }
    // SQL NULL comes back as no value, distinct from the empty string checked above.
    EXPECT_EQ(c->Query("SELECT NULL", {})[0][0], std::nullopt);

    // The server drops the pooled connection; the next lease gets a working one.
    std::string id = *c->Query("SELECT CONNECTION_ID()")[0][0];
    {
        // The first lease is still held, so this one is another connection and can end the first
        // from outside. The dead connection goes back to the pool only afterwards.
        auto killer = db.Acquire();
        killer->Exec("KILL " + id);
    }
    { auto drop = std::move(c); }
    // Each round returns its lease before the next begins, so the pool has several chances to hand
    // out the dead connection.
    for (int i = 0; i < 3; ++i) {
        auto again = db.Acquire();
        EXPECT_EQ(again->Query("SELECT 1")[0][0], "1");
    }
    // A failed transaction leaves nothing.
    EXPECT_THROW(db.Transaction([](site::DbConnection& t) {
        t.Exec("INSERT INTO t VALUES ('rolled back', 0)");
        t.Exec("INSERT INTO nosuch VALUES (1)");
    }),
                 site::DbError);
    // Earlier rows all have b = 1 << 40, so b = 0 can match nothing but the row rolled back.
    EXPECT_EQ(db.Acquire()->Query("SELECT COUNT(*) FROM t WHERE b = 0")[0][0], "0");
}

// Runs commands in this process against the fixture's database, so a test can change a user here
// and log in through the site at once.
class AdminCommands : public SiteTest {
protected:
    // Both outputs are emptied first, so checks see the text of the latest run alone. The result
    // is the exit code, and empty input stands for no password given.
    int Run(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        out.str("");
        err.str("");
        return site::RunAdminCommand(config, args, in, out, err);
    }
    std::ostringstream out, err;
};

// An import page gives its media their types in SQL; they must be the ones the file
// service's answers use for the same stored names.
TEST(Database, MediaTypesInSqlAreTheProgramsOwn) {
    testsupport::TempDir dir;
    site::SiteConfig config = TestConfig(dir.path());
    site::Database db(Options(config));
    auto c = db.Acquire();
    // The paths cover capitals, a dot in a folder name, two extensions, none, a leading or
    // trailing dot, and no folder. What counts is that both sides agree, not which type they
    // choose.
    for (const std::string path :
         {"media/ab.mp3", "media/ab.MP3", "media/x.y/ab.mp4", "media/ab.tar.webm", "media/ab",
          "media/.mp3", "media/.a.wav", "media/ab.", "mp3", "ab.jpeg", "media/ab.exe"}) {
        // The bound path becomes column p of a one-row table, because the SQL builder takes the
        // name of a column rather than a value.
        auto row = c->QueryOne("SELECT " + site::MimeOfStoredSql("t.p") + " FROM (SELECT ? AS p) t",
                               {path});
        // An SQL expression yielding NULL for an unknown extension stops the test here, before it
        // is dereferenced.
        ASSERT_TRUE(row && (*row)[0]);
        EXPECT_EQ(*(*row)[0], site::MimeOfStored(path)) << path;
    }
}

TEST_F(AdminCommands, UsersAreCreatedChangedAndListed) {
    ASSERT_EQ(Run({"user", "set", "t1", "--quota", "123"}, "secret\n"), 0) << err.str();
    EXPECT_NE(out.str().find("created"), std::string::npos);
    ASSERT_EQ(Run({"user", "set", "t1", "--rights", "none"}), 0) << "password kept when none given";
    ASSERT_EQ(Run({"user", "list"}), 0);
    // The quota is still 123 although the second command named only the rights, so a setting left
    // out keeps its value.
    EXPECT_NE(out.str().find("t1\tnone\t123\t0\tno"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("admin\tupload"), std::string::npos);
    // The line ends in a carriage return and newline, and the login with plain "new" below works
    // only if both are stripped.
    ASSERT_EQ(Run({"user", "set", "t1", "--rights", "upload"}, "new\r\n"), 0);
    EXPECT_EQ(Login("t1", "new")["status"], "ok");
    // The old password must stop working, which shows the new one replaced it.
    EXPECT_EQ(Login("t1", "secret")["status"], "error");
    ASSERT_EQ(Run({"schema"}), 0);
    EXPECT_EQ(out.str(), "schema version " + std::to_string(site::kSchemaLatest) + "\n");
}

TEST_F(AdminCommands, BadCommandsFailClearlyAndChangeNothing) {
    // Login a appears twice. The first row alone would be valid, so the empty examinee table at
    // the end shows that the import is refused as a whole.
    std::string csv = dir / "bad.csv";
    std::ofstream(csv) << "登录名,姓名\na,x\na,y\n";
    std::string noLogin = dir / "nologin.csv";
    std::ofstream(noLogin) << "姓名\nx\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"nothing", {}, ""},
        {"unknown", {"user", "delete", "x"}, ""},
        {"new user without password", {"user", "set", "nopw"}, ""},
        {"bad rights", {"user", "set", "x", "--rights", "all"}, "pw\n"},
        {"bad quota", {"user", "set", "x", "--quota", "-1"}, "pw\n"},
        {"switch without value", {"user", "set", "x", "--quota"}, "pw\n"},
        {"control character in name", {"user", "set", "a\tb"}, "pw\n"},
        {"long name", {"user", "set", std::string(65, 'n')}, "pw\n"},
        {"missing file", {"examinees", "import", dir / "none.csv"}, ""},
        {"repeated login", {"examinees", "import", csv}, ""},
        {"no login column", {"examinees", "import", noLogin}, ""},
        {"wrong kind", {"examinees", "import", dir / "x.txt"}, ""},
    };
    // The content would make a proper list, which leaves the file's extension as the reason for
    // refusal. It is written before the loop, so this case differs from the missing file.
    std::ofstream(dir / "x.txt") << "登录名\na\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(Run(c.args, c.input), 0);
        EXPECT_FALSE(err.str().empty());
    }
    ASSERT_EQ(Run({"user", "list"}), 0);
    const std::string list = out.str();
    // A fresh site has one user, admin, so a list of two lines means that none of the commands
    // added another.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    site::Database db(Options(config));
    EXPECT_EQ(db.Acquire()->Query("SELECT COUNT(*) FROM examinees")[0][0], "0");
}

TEST_F(AdminCommands, ExamineeImportAddsAndUpdatesByLogin) {
    std::string csv = dir / "e.csv";
    std::ofstream(csv) << "登录名,姓名,班级\n1001,甲,一班\n1002,乙,一班\n";
    ASSERT_EQ(Run({"examinees", "import", csv}), 0) << err.str();
    EXPECT_NE(out.str().find("2 added"), std::string::npos) << out.str();
    // Rewrites the same file. 1001 moves to another class and counts as changed, 1002 is identical
    // and counts as unchanged, and 1003 is new, giving one of each.
    std::ofstream(csv) << "登录名,姓名,班级\n1001,甲,二班\n1002,乙,一班\n1003,丙,三班\n";
    ASSERT_EQ(Run({"examinees", "import", csv}), 0) << err.str();
    EXPECT_NE(out.str().find("1 added, 1 changed, 1 unchanged"), std::string::npos) << out.str();
}

} // namespace
} // namespace sitetest

namespace sitetest {
namespace {

// The private cache asks for a password as the stack's does: a client without it (or with a
// wrong one) gets nothing, with the cache's refusal in the message.
TEST(Cache, RefusesAClientWithoutThePassword) {
    auto& servers = testsupport::SiteServers::Get();
    struct Case {
        const char* name;
        std::string password;
        const char* refusal;
    };
    // Without a password the write itself is answered with Redis's NOAUTH error; with a wrong one,
    // the failure is reported in the cache class's own words.
    const Case cases[] = {{"none", "", "NOAUTH"},
                          {"wrong", "not-" + servers.RedisPassword(), "refused the password"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try, so the constructor must not throw; the refusal has to come from
        // the write.
        site::Cache cache(site::CacheOptions{"127.0.0.1", servers.RedisPort(), c.password});
        try {
            cache.SetEx("cache-test", "x", 60);
            ADD_FAILURE() << "the cache took a write";
        } catch (const site::CacheError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            // The wrong password contains the right one, so a message repeating either of them is
            // caught.
            EXPECT_EQ(std::string(e.what()).find(servers.RedisPassword()), std::string::npos)
                << "the message names the password";
        }
    }
    // The same write with the right password succeeds, which shows that the refusals came from the
    // password and not from the address or the command.
    site::Cache cache(
        site::CacheOptions{"127.0.0.1", servers.RedisPort(), servers.RedisPassword()});
    cache.SetEx("cache-test", "x", 60);
    EXPECT_EQ(cache.GetDel("cache-test"), "x");
}

// The stack's launcher gives the cache server the password of the program folder, which then
// refuses clients without it; the password is on no command line. A program folder from before
// the password (no file) keeps a cache without one, which a backend that has one still uses.
TEST(Cache, TheLauncherMakesTheServerAskForThePassword) {
    struct Case {
        const char* name;
        bool passwordFile;
    };
    for (const Case c : {Case{"with the password file", true}, Case{"from before it", false}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // The server's own account (when root starts it) must reach its folder.
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "conf");
        // The launcher is copied so that it works from the temporary folder and its conf, not from
        // the source tree.
        std::filesystem::copy_file(TH_SOURCE_DIR "/stack/bin/tshredis", dir / "bin/tshredis");
        const std::string password = "Launcher0pw9";
        if (c.passwordFile) {
            std::ofstream(dir / "conf/redispassword") << password << "\n";
            std::filesystem::permissions(dir / "conf/redispassword",
                                         std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
        }
        const int port = th::test::FreeLoopbackPort();
        // Waits for the server's own ready message in the log, so the clients below don't connect
        // before it listens.
        const pid_t pid =
            th::test::StartAndAwait({dir / "bin/tshredis", "--service-run", "--service-name",
                                     "tshredis", "--port", std::to_string(port)},
                                    dir / "redis.log", "Ready to accept connections", 60000);
        // Stops the server however this round ends, even by an exception. Being declared after
        // dir, it runs before the folder is removed.
        struct Stop {
            pid_t pid;
            ~Stop() { th::test::StopProcess(pid, 30000); }
        } stop{pid};
        EXPECT_EQ(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(password),
                  std::string::npos);
        site::Cache bare(site::CacheOptions{"127.0.0.1", port, ""});
        if (c.passwordFile)
            EXPECT_THROW(bare.SetEx("k", "v", 60), site::CacheError);
        else
            EXPECT_NO_THROW(bare.SetEx("k", "v", 60));
        // In the second round the server has no password and Redis answers AUTH with an error. The
        // cache has to go on regardless, or the write here would throw.
        site::Cache cache(site::CacheOptions{"127.0.0.1", port, password});
        cache.SetEx("k", "v", 60);
        EXPECT_EQ(cache.Get("k"), "v");
    }
}

TEST(SiteConfig, ReadsSettingsAndResolvesPathsAgainstTheProgramFolder) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "conf");
    // The first line alone is the password, and the other file shows that a carriage return is
    // dropped too.
    std::ofstream(dir / "conf/db.pw") << "s3cret\nignored\n";
    std::ofstream(dir / "conf/cache.pw") << "c4che\r\n";
    std::ofstream(dir / "conf/backend.json") << R"({"userdata": "data/u",
        "database": {"port": 3307, "passwordFile": "conf/db.pw", "name": "exams"},
        "redis": {"host": "127.0.0.2", "passwordFile": "conf/cache.pw"}, "sessionTtl": 60,
        "defaultQuota": 5})";
    site::SiteConfig c = site::LoadSiteConfig(dir / "conf/backend.json");
    // The temporary path ends in a slash and programDir doesn't. The program folder is the one
    // above conf, not the one holding the settings file.
    std::string root = dir.path().substr(0, dir.path().size() - 1);
    EXPECT_EQ(c.programDir, root);
    EXPECT_EQ(c.userDataDir, root + "/data/u");
    EXPECT_EQ(c.dbPort, 3307);
    EXPECT_EQ(c.dbPassword, "s3cret");
    EXPECT_EQ(c.dbName, "exams");
    EXPECT_EQ(c.redisHost, "127.0.0.2");
    // The redis section names no port, so the default stays even though the section itself is
    // present.
    EXPECT_EQ(c.redisPort, 58582);
    EXPECT_EQ(c.redisPassword, "c4che");
    EXPECT_EQ(c.sessionTtlSeconds, 60);
    EXPECT_EQ(c.defaultQuotaBytes, 5);
    EXPECT_EQ(c.clientToken, site::SiteConfig{}.clientToken);

    // An empty object is valid, and each setting then takes its default. The relative userdata
    // default is still resolved against the program folder.
    std::ofstream(dir / "conf/backend.json") << "{}";
    EXPECT_EQ(site::LoadSiteConfig(dir / "conf/backend.json").userDataDir,
              root + "/resources/userdata");
    // An install from before the cache had a password: no file named, no AUTH.
    EXPECT_EQ(site::LoadSiteConfig(dir / "conf/backend.json").redisPassword, "");
    // The shipped file names the defaults.
    site::SiteConfig shipped = site::LoadSiteConfig(TH_SOURCE_DIR "/stack/conf/backend.json");
    // Compared with a default-constructed config, so changing one of these values in the code or
    // in the shipped file alone fails here.
    site::SiteConfig defaults;
    EXPECT_EQ(shipped.dbPort, defaults.dbPort);
    EXPECT_EQ(shipped.maxUploadBytes, defaults.maxUploadBytes);
    EXPECT_EQ(shipped.defaultQuotaBytes, defaults.defaultQuotaBytes);
    EXPECT_EQ(shipped.dashboardToken, defaults.dashboardToken);
}

TEST(SiteConfig, RefusesBrokenSettings) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "conf");
    // Covers text that isn't JSON, a top level that isn't an object, wrong types, values out of
    // range such as port 70000, an empty token, and password files that are missing or not named
    // by a string.
    const char* cases[] = {
        "not json",
        "[1]",
        R"({"database": {"port": "3306"}})",
        R"({"database": {"port": 70000}})",
        R"({"redis": 5})",
        R"({"sessionTtl": 0})",
        R"({"clientToken": ""})",
        R"({"database": {"passwordFile": "conf/missing"}})",
        R"({"redis": {"passwordFile": "conf/missing"}})",
        R"({"redis": {"passwordFile": 5}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Opening the stream truncates the file, so each round loads its own text and nothing of
        // the one before.
        std::ofstream(dir / "conf/backend.json") << text;
        EXPECT_THROW(site::LoadSiteConfig(dir / "conf/backend.json"), site::SiteError);
    }
    EXPECT_THROW(site::LoadSiteConfig(dir / "conf/none.json"), site::SiteError);
}

} // namespace
} // namespace sitetest
