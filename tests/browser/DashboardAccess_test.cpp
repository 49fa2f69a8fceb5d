// The dashboard's calls over HTTP against the site in this process: who may call what, the
// first-use password change, teachers, questions with media ranges, examinees and photos.
#include "site/core/Dashboard.h"
#include "site/core/ExamSite.h"
#include "site/core/Sweep.h"
#include "tests/browser/DashClient.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace th::test {
namespace {

namespace fs = std::filesystem;
// Sent as the token parameter by the route walk and the page test; neither expects it to stand in
// for a session.
const std::string kToken = "c7f05e19ab3d6e82f4a0c95d17be3a6c";
const std::string kNewPassword = "Sch00l-exam-9";

// The tests share one site, so rows, files, login tries and the administrator's password left by
// one test are still there in the next. A test that checks exact totals or states has to bring the
// site into that state first.
class DashboardAccess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { site_ = new DashSite(); }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    // A client with an administrator session whose password has been changed.
    static DashClient Admin() {
        DashClient c(*site_);
        // As long as changed_ is false the stored password must still be the initial one, because
        // this branch goes through first use; afterwards a plain login does. The checks are
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        if (!changed_) {
            EXPECT_EQ(c.FirstUse("admin", kNewPassword, kNewPassword), 303);
            changed_ = true;
        } else {
            EXPECT_EQ(c.Login("admin", kNewPassword), 303);
        }
        return c;
    }
    // Reads the id from the database at each call. The result of FindUser is dereferenced
    // unchecked, so the administrator's row must exist.
    static int64_t AdminId() {
        auto c = site_->Db().Acquire();
        return site::FindUser(*c, "admin")->id;
    }
    // Without a response the result is a null value. With exceptions turned off, a body that is
    // not JSON gives a discarded value instead of throwing here.
    static nlohmann::json JsonOf(const httplib::Result& r) {
        return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
    }

    static inline DashSite* site_ = nullptr;
    // Tells Admin() whether kNewPassword is already stored. A test that changes the
    // administrator's password has to keep this flag in step, or the next Admin() takes the wrong
    // branch.
    static inline bool changed_ = false;
};

// Every route of the site's table that needs a session is refused without one, whatever the
// cookie says, the way its callers read it; routes that need none leak nothing.
TEST_F(DashboardAccess, EveryRouteNeedsASessionOrIsPublic) {
    // No cookie at all, a well-formed id that belongs to no session, a value shaped like a path,
    // and a plausible id under another cookie's name.
    const std::vector<std::map<std::string, std::string>> cookieCases = {
        {},
        {{site::kDashCookie, "0123456789abcdef0123456789abcdef"}},
        {{site::kDashCookie, "../../etc/passwd"}},
        {{"THSESSID", "0123456789abcdef0123456789abcdef"}}, // the uploader's session cookie
    };
    // A recognisable text in the database, so that a leak shows up as a plain substring of an
    // answer.
    site_->AddQuestion(AdminId(), "secret question text");
    size_t walked = 0;
    for (const auto& cookies : cookieCases) {
        for (const auto& route : site::SiteRoutes().All()) {
            // A new client for each request: a cookie set by one answer must not travel to the
            // next route and blur its result.
            DashClient c(*site_);
            c.cookies = cookies;
            const std::string task = route.task;
            const bool get = std::string(route.method) == "GET";
            const httplib::Params fields{{"id", "1"}, {"csrf", "x"}, {"token", kToken}};
            // Routes without a task are called by their path, the others through the task
            // parameter. A GET carries the id and token in the query, a POST in its fields
            // together with a csrf value that no session issued.
            httplib::Result r = task.empty()
                                    ? (get ? c.GetPath(route.path) : c.PostPath(route.path, fields))
                                : get ? c.Get(task, "&id=1&token=" + kToken)
                                      : c.Post(task, fields);
            const std::string what = task.empty() ? std::string(route.path) : task;
            ASSERT_TRUE(r) << what;
            ++walked;
            EXPECT_EQ(r->body.find("secret question text"), std::string::npos) << what;
            // No answer hands out a session.
            EXPECT_EQ(c.cookies.count(site::kDashCookie), cookies.count(site::kDashCookie)) << what;
            // The expected refusal depends on who reads it: pages and their scripts get status
            // 401, while the Teacher and Upload callers look for an error code in the JSON body,
            // so their status is not checked. Public routes merely must not fail with a server
            // error.
            switch (route.access) {
            case site::Access::Admin:
            case site::Access::Staff:
            case site::Access::Examinee:
                EXPECT_EQ(r->status, 401) << what;
                break;
            case site::Access::Teacher:
            case site::Access::Upload:
                EXPECT_EQ(JsonOf(r).value("error", ""), "invalid-session") << what;
                break;
            case site::Access::None:
                EXPECT_LT(r->status, 500) << what;
                break;
            }
        }
    }
    // With four cookie cases, a table of 25 routes gives 100 steps and fails; 26 routes give 104
    // and pass.
    EXPECT_GT(walked, 4 * 25u); // the whole table, not a part of it
}

// A state-changing call with a live session but without (or with another session's) token.
TEST_F(DashboardAccess, PostWithoutTheFormTokenIsRefused) {
    DashClient admin = Admin();
    DashClient other = Admin();
    // A real token, but issued to the second session. Both sessions belong to the same account, so
    // a refusal shows that the token is tied to the session and not to the user.
    std::string otherToken = other.PageToken();
    for (const auto& route : site::SiteRoutes().All()) {
        if (route.access != site::Access::Admin || std::string(route.method) != "POST")
            continue;
        // The empty string stands for a request without the csrf field, which is left out below
        // instead of being sent empty.
        for (const std::string& token : {std::string(), otherToken, std::string("x")}) {
            httplib::Params fields{{"id", "1"}, {"name", "t1"}, {"password", "whatever-123"}};
            if (!token.empty())
                fields.emplace("csrf", token);
            // The expected status is 403 and not the 401 of a missing session: the caller is
            // known, but the request is not accepted.
            auto r = admin.Post(route.task, fields);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << route.task << " token " << token;
        }
    }
    // The session is still alive after all that.
    auto r = admin.Get("dashboard.overview");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(DashboardAccess, TheDashboardTokenOpensNoSession) {
    for (const std::string firstuse : {"0", "1"}) {
        DashClient c(*site_);
        auto page = c.Get("dashboard.opn", "&token=" + kToken + "&firstuse=" + firstuse);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(c.cookies.count(site::kDashCookie), 0u);
        // The firstuse parameter merely selects the view: 1 shows the form that replaces the
        // initial password, 0 the login form. Neither page sets the session cookie.
        EXPECT_NE(
            page->body.find(firstuse == "1" ? "data-view=\"firstuse\"" : "data-view=\"login\""),
            std::string::npos);
        // The same client sends the token again with a data call, so a session opened unnoticed by
        // the page request would show here.
        auto r = c.Get("dashboard.overview", "&token=" + kToken);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
}

// The initial password works only until the first change.
TEST_F(DashboardAccess, InitialPasswordOnlyReplacesItself) {
    {
        // Back to the state of a new installation, whatever ran before in this process.
        auto db = site_->Db().Acquire();
        // The reset goes straight to the database, because the first-use form refuses "admin" as a
        // new password, as the weak cases below show.
        site::UserChange initial;
        initial.password = "admin";
        site::SetUser(*db, "admin", initial, 0);
    }
    DashClient c(*site_);
    ASSERT_EQ(c.Login("admin", "admin"), 303);
    ASSERT_EQ(c.cookies.count(site::kDashCookie), 1u);
    // The session of the initial password sees only the page that changes it.
    EXPECT_EQ(c.Get("dashboard.overview")->status, 403);
    EXPECT_NE(c.Get("dashboard.opn")->body.find("data-view=\"firstuse\""), std::string::npos);
    struct Weak {
        std::string password, repeat;
    };
    // One password is too short, one is repeated differently, and one is the initial password
    // again. Each must be refused without using up the session or the initial password, because
    // the same client succeeds right after.
    for (const Weak& w : std::vector<Weak>{
             {"short1", "short1"}, {"long-enough-1", "long-enough-2"}, {"admin", "admin"}})
        EXPECT_EQ(c.FirstUse("admin", w.password, w.repeat), 400) << w.password;
    EXPECT_EQ(c.FirstUse("admin", kNewPassword, kNewPassword), 303);
    // From here on Admin() has to log in with kNewPassword; going through first use again would be
    // refused.
    changed_ = true;
    // The same client gets from 403 to 200 without another Login call.
    EXPECT_EQ(c.Get("dashboard.overview")->status, 200);

    // A client without cookies shows that the old password itself is dead: it neither logs in nor
    // opens the way to a second first use.
    DashClient fresh(*site_);
    EXPECT_EQ(fresh.Login("admin", "admin"), 403);
    EXPECT_EQ(fresh.FirstUse("admin", "another-pass-1", "another-pass-1"), 403);
    EXPECT_EQ(fresh.Login("admin", kNewPassword), 303);
}

TEST_F(DashboardAccess, RepeatedWrongPasswordsMakeTheNextTryWait) {
    // The tries are counted per address, and the tests share one: earlier tests' wrong
    // passwords (the initial password's) must not count here, nor these in the next test.
    site::Cache cache(site::CacheOptions{"127.0.0.1", site_->Site().Config().redisPort,
                                         site_->Site().Config().redisPassword});
    // Works on the Redis server the site itself uses, so the site sees the removal at once. Both
    // keys go together, and the next login is then judged as if none had failed.
    auto forgetTries = [&] {
        cache.Del("tries:login:addr:127.0.0.1");
        cache.Del("trywait:login:addr:127.0.0.1");
    };
    // Admin() comes before the reset, so that its own logins are not counted and kNewPassword is
    // certainly the right password below.
    DashClient admin = Admin();
    forgetTries();
    DashClient c(*site_);
    // The three misses are still answered with 403; the wait begins with the fourth try, whatever
    // its password.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c.Login("admin", "wrong-" + std::to_string(i)), 403);
    // Now even the right password has to wait.
    EXPECT_EQ(c.Login("admin", kNewPassword), 429);
    forgetTries();
    EXPECT_EQ(c.Login("admin", kNewPassword), 303);
}

TEST_F(DashboardAccess, TeachersAreAddedChangedAndRemoved) {
    DashClient a = Admin();
    std::string token = a.PageToken();
    // Takes the fields by value, so that the token of this session can be added to each call's own
    // copy.
    auto post = [&](const std::string& task, httplib::Params f) {
        f.emplace("csrf", token);
        return a.Post(task, f);
    };
    EXPECT_EQ(
        post(
            "dashboard.teacheradd",
            {{"name", "wang"}, {"password", "teach-pass-1"}, {"upload", "1"}, {"quota", "1048576"}})
            ->status,
        200);
    // The password would be acceptable, so the refusal comes from the name that is already taken.
    EXPECT_EQ(
        post("dashboard.teacheradd", {{"name", "wang"}, {"password", "other-pass-1"}})->status,
        400);
    EXPECT_EQ(post("dashboard.teacheradd", {{"name", "li"}, {"password", "short"}})->status, 400);
    auto c = site_->Db().Acquire();
    auto wang = site::FindUser(*c, "wang");
    ASSERT_TRUE(wang);
    EXPECT_TRUE(
        site::CheckLogin(site_->Db(), "wang", "teach-pass-1")); // the duplicate changed nothing
    std::string id = std::to_string(wang->id);
    // Takes away the upload right and doubles the quota, from 1048576 to 2097152 bytes.
    EXPECT_EQ(
        post("dashboard.teacherset", {{"id", id}, {"upload", "0"}, {"quota", "2097152"}})->status,
        200);
    EXPECT_EQ(post("dashboard.teacherpassword", {{"id", id}, {"password", "reset-pass-1"}})->status,
              200);
    // Read again, because the earlier result holds the values from before the two changes.
    wang = site::FindUser(*c, "wang");
    EXPECT_FALSE(wang->canUpload);
    EXPECT_EQ(wang->quotaBytes, 2097152);
    EXPECT_TRUE(site::CheckLogin(site_->Db(), "wang", "reset-pass-1"));
    // The administrator is not a teacher: not removable, not reset here.
    std::string adminId = std::to_string(AdminId());
    // The request is complete, with a valid choice for the questions, so it is the account that
    // causes the refusal.
    EXPECT_EQ(post("dashboard.teacherremove", {{"id", adminId}, {"questions", "keep"}})->status,
              400);
    EXPECT_EQ(
        post("dashboard.teacherpassword", {{"id", adminId}, {"password", "x-pass-1234"}})->status,
        400);
    // Removing asks what happens to the questions.
    EXPECT_EQ(post("dashboard.teacherremove", {{"id", id}})->status, 400);

    fs::path media = site_->Dir() + "/teachers-media";
    SampleMedia m = MakeSampleMedia(media.string());
    // questionsLeft is the number of question rows after the removal, fileLeft whether the media
    // file still exists after the sweep.
    struct Case {
        std::string name, questions;
        int64_t questionsLeft;
        bool fileLeft;
    };
    // With "keep" the question passes to the administrator and its file stays; with "delete" the
    // row goes at once and the file with the sweep.
    for (const Case& k :
         std::vector<Case>{{"keeps", "keep", 1, true}, {"drops", "delete", 0, false}}) {
        EXPECT_EQ(
            post("dashboard.teacheradd", {{"name", k.name}, {"password", "teach-pass-1"}})->status,
            200);
        int64_t tid = site::FindUser(*c, k.name)->id;
        int64_t q = site_->AddQuestion(tid, "question of " + k.name, {m.mp3});
        // The path is read before the teacher is removed, while the question and its media row are
        // certainly there.
        auto stored =
            c->QueryOne("SELECT stored_path FROM question_media WHERE question_id = ?", {q});
        auto r = post("dashboard.teacherremove",
                      {{"id", std::to_string(tid)}, {"questions", k.questions}});
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_FALSE(site::FindUser(*c, k.name));
        // An aggregate query returns one row even when nothing matches. MIN is then NULL, which is
        // why the owner is read only if a question is left.
        auto left = c->QueryOne("SELECT COUNT(*), MIN(user_id) FROM questions WHERE id = ?", {q});
        EXPECT_EQ(std::stoll(*(*left)[0]), k.questionsLeft) << k.name;
        if (k.questionsLeft) {
            EXPECT_EQ(std::stoll(*(*left)[1]), AdminId()) << k.name;
        }
        site_->Site().Sweep(site::SweepOptions{}); // removed files go with the next sweep
        EXPECT_EQ(fs::exists(site_->UserData() + "/" + *(*stored)[0]), k.fileLeft) << k.name;
    }
}

TEST_F(DashboardAccess, QuestionListPagesSearchesAndDeletes) {
    DashClient a = Admin();
    int64_t admin = AdminId();
    {
        // The totals below are exact, so questions from earlier tests have to go. The media rows,
        // which refer to the questions, are deleted first.
        auto c = site_->Db().Acquire();
        c->Exec("DELETE FROM question_media");
        c->Exec("DELETE FROM questions");
    }
    for (int i = 0; i < 45; ++i)
        site_->AddQuestion(admin, "question " + std::to_string(i));
    site_->AddQuestion(admin, "100% sure <b>bold</b>");
    struct Case {
        std::string query;
        int64_t total, rows;
    };
    // 45 numbered titles and the one with the percent sign make 46: pages of 20, 20 and 6, then an
    // empty one that still reports the total. "question 4" matches 4 and 40 to 44, six in all. No
    // title contains an underscore, so a match there would mean it acted as a wildcard.
    for (const Case& k : std::vector<Case>{{"&size=20&page=1", 46, 20},
                                           {"&size=20&page=3", 46, 6},
                                           {"&size=20&page=4", 46, 0},
                                           {"&size=20&q=question%204", 6, 6},
                                           {"&q=%25", 1, 1}, // a literal %, not a wildcard
                                           {"&q=_", 0, 0},
                                           {"&size=100000", 46, 20}}) { // too large: default
        auto j = JsonOf(a.Get("dashboard.questions", k.query));
        EXPECT_EQ(j["total"], k.total) << k.query;
        EXPECT_EQ(j["questions"].size(), static_cast<size_t>(k.rows)) << k.query;
    }
    // The list starts with the newest question, so a page of one holds the title added last.
    auto newest = JsonOf(a.Get("dashboard.questions", "&size=1"))["questions"][0];
    EXPECT_EQ(newest["title"], "100% sure <b>bold</b>"); // as stored; the page shows it as text
    std::string token = a.PageToken();
    auto r = a.Post("dashboard.questiondelete",
                    {{"csrf", token}, {"id", std::to_string(newest["id"].get<int64_t>())}});
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(JsonOf(a.Get("dashboard.questions"))["total"], 45);
    r = a.Post("dashboard.questiondelete", {{"csrf", token}, {"id", "999999"}});
    EXPECT_EQ(r->status, 404);
}

TEST_F(DashboardAccess, MediaIsServedInRanges) {
    DashClient a = Admin();
    SampleMedia m = MakeSampleMedia(site_->Dir() + "/range-media");
    int64_t q = site_->AddQuestion(AdminId(), "with audio", {m.mp3});
    auto c = site_->Db().Acquire();
    // Media are addressed by the id of their own row, not by that of the question.
    std::string id = *(*c->QueryOne("SELECT id FROM question_media WHERE question_id = ?", {q}))[0];
    std::ifstream in(m.mp3, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t n = bytes.size();
    struct Case {
        std::string range;
        int status;
        size_t first, length;
    };
    // Both ends of a range count: 10-19 is ten bytes, and -5 starts at n - 5. An end beyond the
    // file is cut to n - 1, so the range from 100 has n - 100 bytes and the sample must be longer
    // than that. A start at n is already past the last byte.
    for (const Case& k : std::vector<Case>{{"", 200, 0, n},
                                           {"bytes=0-", 206, 0, n},
                                           {"bytes=10-19", 206, 10, 10},
                                           {"bytes=-5", 206, n - 5, 5},
                                           {"bytes=100-999999999", 206, 100, n - 100},
                                           {"bytes=" + std::to_string(n) + "-", 416, 0, 0},
                                           {"bytes=5-2", 416, 0, 0},
                                           {"bytes=0-1,4-5", 200, 0, n}}) { // several: whole
        httplib::Headers h;
        if (!k.range.empty())
            h.emplace("Range", k.range);
        auto r = a.Get("dashboard.media", "&id=" + id, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.range;
        if (k.status != 416) {
            EXPECT_EQ(r->body.size(), k.length) << k.range;
            // Compared inside EXPECT_TRUE, so that a mismatch does not print the binary content.
            EXPECT_TRUE(r->body == bytes.substr(k.first, k.length)) << k.range;
        }
        if (k.status == 206) {
            // The header names the last byte, not the length: first 10 and length 10 give "bytes
            // 10-19/" followed by n.
            EXPECT_EQ(r->get_header_value("Content-Range"),
                      "bytes " + std::to_string(k.first) + "-" +
                          std::to_string(k.first + k.length - 1) + "/" + std::to_string(n));
        }
    }
    EXPECT_EQ(a.Get("dashboard.media", "&id=" + id)->get_header_value("Content-Type"),
              "audio/mpeg");
    // An id that is not a number gets the same answer as an unknown one.
    EXPECT_EQ(a.Get("dashboard.media", "&id=../../x")->status, 404);
    EXPECT_EQ(a.Get("dashboard.media", "&id=987654")->status, 404);
}

TEST_F(DashboardAccess, ExamineesImportAndPhotoRemoval) {
    DashClient a = Admin();
    std::string token = a.PageToken();
    // A byte order mark, CRLF line ends and a quoted name with a comma in it. The character after
    // the last hex escape must not be a hex digit, or the compiler would read it as part of the
    // escape.
    std::string csv =
        "\xEF\xBB\xBFLogin,Name,Class\r\ns1001,Zhang San,1A\r\ns1002,\"Li, Si\",1B\r\n";
    auto r = a.PostFile("dashboard.examineeimport",
                        {{"csrf", token, "", ""}, {"file", csv, "list.csv", "text/csv"}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(JsonOf(r)["added"], 2);
    // A broken list changes nothing and says why.
    r = a.PostFile("dashboard.examineeimport",
                   {{"csrf", token, "", ""}, {"file", "Name\nx\n", "bad.csv", "text/csv"}});
    EXPECT_EQ(r->status, 400);
    // Here the form has a valid token but no file part at all.
    r = a.PostFile("dashboard.examineeimport", {{"csrf", token, "", ""}});
    EXPECT_EQ(r->status, 400);

    SampleMedia m = MakeSampleMedia(site_->Dir() + "/photo-media");
    std::string stored = site_->AddPhoto("s1002", m.png, AdminId());
    auto list = JsonOf(a.Get("dashboard.examinees", "&q=Li"));
    ASSERT_EQ(list["examinees"].size(), 1u);
    EXPECT_EQ(list["examinees"][0]["name"], "Li, Si");
    EXPECT_TRUE(list["examinees"][0]["photo"]);
    // The id of the examinee, which both the photo call and its removal take.
    std::string id = std::to_string(list["examinees"][0]["id"].get<int64_t>());
    auto photo = a.Get("dashboard.photo", "&id=" + id);
    EXPECT_EQ(photo->status, 200);
    EXPECT_EQ(photo->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(a.Post("dashboard.photoremove", {{"csrf", token}, {"id", id}})->status, 200);
    site_->Site().Sweep(site::SweepOptions{});
    EXPECT_FALSE(fs::exists(site_->UserData() + "/" + stored));
    // The examinee stays in the list and only the photo is gone, so a second removal finds
    // nothing.
    EXPECT_FALSE(JsonOf(a.Get("dashboard.examinees", "&q=Li"))["examinees"][0]["photo"]);
    EXPECT_EQ(a.Post("dashboard.photoremove", {{"csrf", token}, {"id", id}})->status, 404);
}

TEST_F(DashboardAccess, OverviewCountsAndDisk) {
    DashClient a = Admin();
    auto j = JsonOf(a.Get("dashboard.overview"));
    auto c = site_->Db().Acquire();
    auto count = [&](const char* sql) { return std::stoll(*c->Query(sql)[0][0]); };
    // Compared with the database instead of fixed numbers, because the tests before this one leave
    // rows behind.
    EXPECT_EQ(j["questions"], count("SELECT COUNT(*) FROM questions"));
    EXPECT_EQ(j["examinees"], count("SELECT COUNT(*) FROM examinees"));
    EXPECT_EQ(j["teachers"], count("SELECT COUNT(*) FROM users WHERE is_admin = 0"));
    // The capacity must agree exactly. The free space can change between the two readings, so it
    // is only required to be above zero.
    auto space = fs::space(site_->UserData());
    EXPECT_EQ(j["diskTotal"], space.capacity);
    EXPECT_GT(j["diskFree"].get<uint64_t>(), 0u);
    EXPECT_TRUE(j["addresses"].is_array());
}

} // namespace
} // namespace th::test
