// A fresh site (own database, own userdata folder) on the program's private servers, and
// requests to it the way the uploader and a browser send them.
#pragma once

#include "site/core/ExamSite.h"
#include "tests/support/SiteServers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <fstream>
#include <map>
#include <memory>
#include <mysql.h>
#include <sstream>

namespace sitetest {
using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Each call takes a new database name from the shared servers, so two configs never mean the same
// site. The folder names are joined without a separator: userData has to end in one for "userdata"
// to lie inside it.
inline site::SiteConfig TestConfig(const std::string& userData) {
    auto& servers = testsupport::SiteServers::Get();
    site::SiteConfig c;
    c.programDir = userData;
    c.userDataDir = userData + "userdata";
    c.dbPort = servers.DbPort();
    c.redisPort = servers.RedisPort();
    c.redisPassword = servers.RedisPassword();
    c.dbName = servers.NewDatabaseName();
    return c;
}

// One question row of a template: title, media names joined by ";".
struct Row {
    // Empty media leaves the media cell of the row unwritten.
    std::string title, media;
};

// A real .xlsx with the template's header and these rows.
inline std::string TemplateXlsx(const std::vector<Row>& rows, const testsupport::TempDir& dir,
                                bool header = true) {
    // The name depends on the number of rows alone, so a second template of the same length in the
    // same folder overwrites the first. That does no harm to a caller, who gets the bytes and not
    // the path.
    std::string path = dir / ("t" + std::to_string(rows.size()) + ".xlsx");
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* heads[] = {"题目", "题型", "选项", "答案", "解析", "媒体文件"};
    if (header)
        for (int i = 0; i < 6; ++i)
            worksheet_write_string(ws, 0, i, heads[i], nullptr);
    // Rows start on the sheet's second line even without a header, which leaves the first line
    // empty in that case.
    for (size_t r = 0; r < rows.size(); ++r) {
        worksheet_write_string(ws, r + 1, 0, rows[r].title.c_str(), nullptr);
        worksheet_write_string(ws, r + 1, 1, "单选题", nullptr);
        worksheet_write_string(ws, r + 1, 2, "A\nB", nullptr);
        worksheet_write_string(ws, r + 1, 3, "A", nullptr);
        if (!rows[r].media.empty())
            worksheet_write_string(ws, r + 1, 5, rows[r].media.c_str(), nullptr);
    }
    // Closing is what writes the file and frees the workbook, so it has to come before the file is
    // read back.
    if (workbook_close(wb) != LXW_NO_ERROR)
        throw std::runtime_error("cannot write the test template");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test starts with an empty cache: tries counted by one test's logins (from the same
// addresses, for the same user ids in each fresh database) must not make the next one wait.
inline void EmptyCache() {
    // FLUSHALL removes sessions as well as counters: a test that calls this midway has to log in
    // again. A failed ASSERT here leaves this function only, and the caller goes on.
    auto& servers = testsupport::SiteServers::Get();
    redisContext* c = redisConnectWithTimeout("127.0.0.1", servers.RedisPort(), timeval{10, 0});
    ASSERT_TRUE(c && !c->err) << (c ? c->errstr : "out of memory");
    redisSetTimeout(c, timeval{10, 0});
    // Both commands answer with a status reply when they succeed. An error reply has another type
    // and a lost connection gives null, so either one fails the test.
    auto expectStatus = [](void* reply, const char* what) {
        auto* r = static_cast<redisReply*>(reply);
        EXPECT_TRUE(r && r->type == REDIS_REPLY_STATUS) << what;
        if (r)
            freeReplyObject(r);
    };
    expectStatus(redisCommand(c, "AUTH %s", servers.RedisPassword().c_str()), "AUTH");
    expectStatus(redisCommand(c, "FLUSHALL"), "FLUSHALL");
    redisFree(c);
}

// Requests go straight into ExamSite::Handle, with no web server between. Request builds one, Send
// delivers it and keeps the cookies it gets back, Json reads the body. Cookies and sessionField
// carry a login from one call to the next.
class SiteTest : public ::testing::Test {
protected:
    // A derived fixture has to run this first: the database has no tables before Migrate.
    void SetUp() override {
        EmptyCache();
        config = TestConfig(dir.path());
        site = std::make_unique<site::ExamSite>(config);
        site->Migrate();
    }

    // The cookies are copied when the request is built, so one built before a login does not carry
    // that login's cookie.
    site::WebRequest Request(const std::string& task, Fields fields = {},
                             const std::string& method = "POST") {
        site::WebRequest r;
        r.method = method;
        r.path = "/index.php";
        r.query = {{"option", "com_exams"}, {"task", task}, {"format", "raw"}};
        r.fields = std::move(fields);
        r.cookies = cookies;
        r.remoteAddr = "127.0.0.1";
        return r;
    }

    // Changes the shared cookies without a lock, so threads have to call site->Handle themselves.
    site::WebAnswer Send(const site::WebRequest& r) {
        auto a = site->Handle(r);
        if (!a)
            throw std::runtime_error("the site did not take " + r.path);
        for (const auto& [name, value] : a->headers)
            if (name == "Set-Cookie") {
                // Keeps the part before the first ';': "a=1; Path=/x" gives the name a and the
                // value 1. Path and expiry are ignored, so each cookie goes with each later
                // request.
                std::string pair = value.substr(0, value.find(';'));
                size_t eq = pair.find('=');
                std::string cname = pair.substr(0, eq);
                // The old value goes first, so a name is held once. A cookie set to an empty value
                // is not added again, which is how the site deletes one.
                std::erase_if(cookies, [&](const auto& c) { return c.first == cname; });
                if (eq + 1 < pair.size())
                    cookies.emplace_back(cname, pair.substr(eq + 1));
            }
        return *a;
    }

    json Json(const site::WebAnswer& a) {
        // Parsing without exceptions turns a broken body into a value that is no object, so the
        // check below fails and shows the body.
        json j = json::parse(a.body, nullptr, false);
        EXPECT_TRUE(j.is_object()) << a.body;
        return j;
    }

    // A client task with the session field when logged in.
    json Call(const std::string& task, Fields fields = {}) {
        // The session token is the name of the field, not its value.
        if (!sessionField.empty())
            fields.emplace_back(sessionField, "1");
        return Json(Send(Request(task, fields)));
    }

    // Creates (or updates) a teacher through the admin commands.
    void AddUser(const std::string& name, const std::string& password,
                 const std::vector<std::string>& extra = {});

    json Login(const std::string& name, const std::string& password) {
        json j = Json(Send(Request("clientapi.login", {{"username", name},
                                                       {"password", password},
                                                       {"token", config.clientToken},
                                                       {"action", "upload-audio-video-questions"},
                                                       {"ver", "2.0"}})));
        // A refused login leaves the field of an earlier one in place.
        if (j.value("status", "") == "ok")
            sessionField = j["sessiontoken"];
        return j;
    }

    json Parse(const std::string& xlsx, const std::string& name = "q.xlsx") {
        // Needs a successful Login before it, or the session field goes out with an empty name.
        site::WebRequest r = Request("importquestion.parserfile", {{sessionField, "1"}});
        r.files.push_back({"questions", name, xlsx});
        return Json(Send(r));
    }

    // The first value of the first row of sql, run on a connection of its own (-1: none); a
    // statement without rows gives the rows it changed.
    int64_t Count(const std::string& sql) {
        // A separate connection sees what the site has committed and nothing of an open
        // transaction.
        MYSQL* m = mysql_init(nullptr);
        unsigned tcp = MYSQL_PROTOCOL_TCP;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
        EXPECT_TRUE(mysql_real_connect(m, "127.0.0.1", "root", "", config.dbName.c_str(),
                                       config.dbPort, nullptr, 0));
        EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
        MYSQL_RES* r = mysql_store_result(m);
        int64_t n = -1;
        if (r) {
            // A NULL in the first column counts as 0, as SUM gives on an empty table; -1 is kept
            // for a result without rows.
            if (MYSQL_ROW row = mysql_fetch_row(r))
                n = row[0] ? std::stoll(row[0]) : 0;
            mysql_free_result(r);
        } else {
            // An UPDATE or DELETE has no result set, so the number of changed rows is returned
            // instead.
            n = static_cast<int64_t>(mysql_affected_rows(m));
        }
        mysql_close(m);
        return n;
    }

    // The upload tokens of one question of import imp.
    std::vector<std::string> Tokens(const std::string& imp, int index, int64_t size) {
        // The field "token" holds the import here; the upload tokens are in the answer.
        json t =
            Call("importquestion.getUploadToken",
                 {{"index", std::to_string(index)}, {"s", std::to_string(size)}, {"token", imp}});
        EXPECT_EQ(t["status"], "ok") << t.dump();
        std::vector<std::string> out;
        for (const auto& k : t["tokens"])
            out.push_back(k["token"]);
        return out;
    }

    // Sends a file through the upload grant of token, as the file service does.
    std::string Upload(const std::string& token, const std::string& content) {
        // The order is fixed: the claim yields the grant, the size is accepted against it, and the
        // file is written before Commit gets its path.
        auto g = site->Claim(token);
        if (!g)
            throw std::runtime_error("claim refused");
        std::string why;
        if (!site->AcceptSize(*g, static_cast<int64_t>(content.size()), why))
            throw std::runtime_error("size refused: " + why);
        std::string temp = g->directory + "/upload.tmp";
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before Commit runs.
        std::ofstream(temp, std::ios::binary) << content;
        return site->Commit(*g, temp, static_cast<int64_t>(content.size()));
    }

    // Declared first and so destroyed last: the site is gone before its folder object is.
    testsupport::TempDir dir;
    site::SiteConfig config;
    std::unique_ptr<site::ExamSite> site;
    Fields cookies;
    std::string sessionField;
};

} // namespace sitetest

#include "site/core/AdminCommands.h"
#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"

namespace sitetest {
inline void SiteTest::AddUser(const std::string& name, const std::string& password,
                              const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"user", "set", name};
    args.insert(args.end(), extra.begin(), extra.end());
    // The password is given as a line of input, not as an argument of the command.
    std::istringstream in(password + "\n");
    std::ostringstream out, err;
    EXPECT_EQ(site::RunAdminCommand(config, args, in, out, err), 0) << err.str();
}

// The length is given because the text holds zero bytes, at which a plain C string would end: 3
// letters and 7 bytes make 10.
inline const std::string kMp3 = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10) + "audio";
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// The dashboard's calls by two teachers (t1, t2) and the administrator, each with a session
// written as the login writes it.
class DashboardTest : public SiteTest {
protected:
    // The base set-up comes first, since users can be added only to a migrated database. "admin"
    // is not added here: it has to exist by then, or its id stays 0.
    void SetUp() override {
        SiteTest::SetUp();
        AddUser("t1", "teacher-one-pw");
        AddUser("t2", "teacher-two-pw");
        db = std::make_unique<site::Database>(site::DbOptions{
            config.dbHost, config.dbPort, config.dbUser, config.dbPassword, config.dbName});
        cache = std::make_unique<site::Cache>(
            site::CacheOptions{config.redisHost, config.redisPort, config.redisPassword});
        t1 = UserId("t1");
        t2 = UserId("t2");
        admin = UserId("admin");
    }

    int64_t UserId(const std::string& name) {
        auto row = db->Acquire()->QueryOne("SELECT id FROM users WHERE name = ?", {name});
        return row ? std::stoll(*(*row)[0]) : 0;
    }

    // Skips the password by writing the session into Redis directly, with the user's current
    // auth_generation. Replacing the whole cookie list ends the role of the user before, so a test
    // can switch between t1, t2 and admin.
    void LogIn(int64_t user) {
        auto row =
            db->Acquire()->QueryOne("SELECT auth_generation FROM users WHERE id = ?", {user});
        ASSERT_TRUE(row);
        const std::string sid = site::RandomToken(32);
        csrf = site::RandomToken(32);
        cache->SetEx("dash:" + sid,
                     json{{"user", user},
                          {"csrf", csrf},
                          {"mustChange", false},
                          {"generation", std::stoll(*(*row)[0])}}
                         .dump(),
                     3600);
        cookies = {{site::kDashCookie, sid}};
    }

    using SiteTest::Call; // the uploader's tasks
    // The call dashboard.<task>, its values in the query (GET) or the form (POST).
    site::WebRequest Call(const std::string& task, Fields values, const std::string& method) {
        site::WebRequest r = Request(task, {}, method);
        // Replaces the query Request made, which drops its format=raw.
        r.query = {{"option", "com_exams"}, {"task", "dashboard." + task}};
        if (method == "GET")
            r.query.insert(r.query.end(), values.begin(), values.end());
        else
            r.fields = std::move(values);
        return r;
    }
    json Get(const std::string& task, Fields query = {}) {
        site::WebAnswer a = Send(Call(task, std::move(query), "GET"));
        // Kept so that a test can check the HTTP status after it has the JSON.
        status = a.status;
        return Json(a);
    }
    json Post(const std::string& task, Fields fields) {
        // Sends the form token of the latest LogIn.
        fields.emplace_back("csrf", csrf);
        site::WebAnswer a = Send(Call(task, std::move(fields), "POST"));
        status = a.status;
        return Json(a);
    }

    std::unique_ptr<site::Database> db;
    std::unique_ptr<site::Cache> cache;
    int64_t t1 = 0, t2 = 0, admin = 0;
    std::string csrf;
    // The status of the latest Get or Post, 0 before the first.
    int status = 0;
};
} // namespace sitetest
