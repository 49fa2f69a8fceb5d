// The uploader's tasks against a real MariaDB and Redis: answers, refusals, bad input.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Accounts.h"
#include "site/core/Cache.h"
#include "site/core/Dashboard.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include "common/Net.h"
#include "uploader/core/PhotoCheck.h"
#include "uploader/core/VraAnswers.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <mysql.h>
#include <thread>

namespace sitetest {
namespace {
namespace fs = std::filesystem;

// Counts copies, not bytes: 30000 copies of a three-byte UTF-8 character give a string of 90000
// bytes. A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Two accounts that differ in what they may do: the teacher may upload and has 1000 bytes of
// space, the reader has a valid password but no right. The byte limits checked further down, such
// as 1001 refused and 900 leaving 100, follow from that quota, so a change to it means reworking
// those numbers.
class ClientTasks : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        AddUser("teacher", "pw1", {"--quota", "1000"});
        AddUser("reader", "pw2", {"--rights", "none"});
    }
    // A failed ASSERT here only leaves this helper. The calling test runs on without a session, so
    // look at the first failure in the log, not at the invalid-session errors that follow it.
    void LoginTeacher() { ASSERT_EQ(Login("teacher", "pw1")["status"], "ok"); }

    // A parsed template of three questions: 0 with two media files, 1 without, 2 with one.
    std::string ThreeQuestions() {
        // Must be called after a login, since parsing a template is one of the tasks that need a
        // session. The import belongs to the account that is logged in at that moment.
        json p = Parse(
            TemplateXlsx({{"Listen 1", "a.mp3;b.wav"}, {"Plain", ""}, {"Listen 2", "c.mp3"}}, dir));
        // EXPECT, not ASSERT, because gtest's fatal assertions need a function that returns void.
        // After a failure the default of value() makes the token empty instead of throwing.
        EXPECT_EQ(p["status"], "ok") << p.dump();
        return p.value("token", "");
    }
};

// Runs a table of refused logins and then one that succeeds. A wrong password and an unknown user
// must get the same text, so that the answer does not tell which names exist. The reader has the
// right password and still gets no session.
TEST_F(ClientTasks, LoginAnswersAndRefusals) {
    struct Case {
        // A null token stands for the configured client token, so a case names a token only when
        // the token itself is what is wrong.
        const char *name, *user, *password, *token, *ver, *error;
    };
    const std::string good = config.clientToken;
    const Case cases[] = {
        {"wrong client token", "teacher", "pw1", "x", "2.0", "invalid-client"},
        {"old client", "teacher", "pw1", nullptr, "1.9", "need-new-version"},
        {"no version", "teacher", "pw1", nullptr, "", "need-new-version"},
        {"garbage version", "teacher", "pw1", nullptr, "2.x", "need-new-version"},
        {"wrong password", "teacher", "nope", nullptr, "2.0", "用户名或密码错误"},
        {"unknown user", "ghost", "pw1", nullptr, "2.0", "用户名或密码错误"},
        {"sql in name", "teacher' OR '1'='1", "pw1", nullptr, "2.0", "用户名或密码错误"},
        {"no upload right", "reader", "pw2", nullptr, "2.0", "norights"},
        {"empty password", "teacher", "", nullptr, "2.0", "请输入用户名和密码"},
        // Everybody knows it: it may only open the page that replaces it.
        {"initial administrator password", "admin", "admin", nullptr, "2.0",
         "请先在管理后台修改管理员的初始密码"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from an address of its own: wrong passwords from one address make it wait.
        site::WebRequest r = Request("clientapi.login", {{"username", c.user},
                                                         {"password", c.password},
                                                         {"token", c.token ? c.token : good},
                                                         {"ver", c.ver}});
        r.remoteAddr = "10.0.0." + std::to_string(++n);
        json j = Json(Send(r));
        EXPECT_EQ(j["status"], "error");
        EXPECT_EQ(j["error"], c.error);
    }
    // The fixture collects the cookies of the answers it gets, so an empty jar after the loop
    // proves that no refused login started a session.
    EXPECT_TRUE(cookies.empty());

    // The accepted login also sends a field the other logins here leave out and a version with a
    // two-digit minor part; neither may get in the way. Nothing is stored yet, so used space is 0
    // and available space is the whole quota of 1000.
    site::WebAnswer a = Send(Request("clientapi.login", {{"username", "teacher"},
                                                         {"password", "pw1"},
                                                         {"token", good},
                                                         {"action", "x"},
                                                         {"ver", "2.10"}}));
    json j = Json(a);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["spaceused"], 0);
    EXPECT_EQ(j["spaceavailable"], 1000);
    EXPECT_EQ(j["name"], "teacher");
    for (const char* key : {"sessionid", "sessiontoken", "headImg", "plan"})
        EXPECT_TRUE(j.contains(key)) << key;
    // The attribute checks sit inside the loop and would pass unnoticed if the answer had no
    // Set-Cookie header at all. The flag makes that case fail.
    bool cookie = false;
    for (const auto& [name, value] : a.headers)
        if (name == "Set-Cookie") {
            cookie = true;
            EXPECT_NE(value.find("HttpOnly"), std::string::npos);
            EXPECT_NE(value.find("SameSite=Lax"), std::string::npos);
            EXPECT_NE(value.find("Path=/"), std::string::npos);
        }
    EXPECT_TRUE(cookie);
}

// The count of wrong passwords is kept for the sending address: after three of them the fourth try
// waits whatever password it brings, while a second address can log in to the same account at
// once.
TEST_F(ClientTasks, RepeatedWrongPasswordsMakeThatAddressWait) {
    auto login = [&](const char* password, const char* addr) {
        site::WebRequest r = Request("clientapi.login", {{"username", "teacher"},
                                                         {"password", password},
                                                         {"token", config.clientToken},
                                                         {"ver", "2.0"}});
        r.remoteAddr = addr;
        return Json(Send(r));
    };
    // These three are the free tries. Each must still get the plain wrong-password text; a wait
    // that began one try early would show here, with the number of the try.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(login("guess", "10.1.0.1")["error"], "用户名或密码错误") << i;
    // Now even the right password waits, from that address only.
    json waiting = login("pw1", "10.1.0.1");
    EXPECT_EQ(waiting["status"], "error");
    // The text searched for means "seconds, then try again". Only this part is compared, so the
    // test does not depend on the number of seconds the answer gives.
    EXPECT_NE(waiting["error"].get<std::string>().find("秒后再试"), std::string::npos);
    EXPECT_EQ(login("pw1", "10.1.0.2")["status"], "ok");
}

// Nine tasks times three kinds of broken session make 27 requests. The import token and the id
// sent along are made up, so the expected invalid-session also proves that the session is checked
// before the other fields.
TEST_F(ClientTasks, EveryTaskButLoginNeedsCookieAndSessionField) {
    LoginTeacher();
    // The session has two halves: a cookie, and a form field whose name is particular to the login
    // and whose value must be 1. Both are saved here because the loop replaces the cookies and a
    // later step replaces the field name.
    const std::string field = sessionField;
    const Fields savedCookies = cookies;
    struct Case {
        const char* name;
        bool cookie;
        const char* fieldValue;
    };
    const Case cases[] = {
        {"no cookie", false, "1"}, {"field missing", true, nullptr}, {"field not 1", true, "0"}};
    for (const char* task :
         {"clientapi.ticket", "importquestion.parserfile", "importquestion.checkHaveDuplicate",
          "importquestion.fetchneeduploads", "importquestion.getUploadToken",
          "importquestion.import", "students.uploadPhotoCheckUpload",
          "students.uploadPhotoGetToken", "students.uploadPhotoComplete"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(task) + ": " + c.name);
            cookies = c.cookie ? savedCookies : Fields{};
            Fields f = {{"token", "x"}, {"ids", "a"}};
            // A null value leaves the field out altogether, which is a different case from sending
            // it with the value 0.
            if (c.fieldValue)
                f.emplace_back(field, c.fieldValue);
            json j = Json(Send(Request(task, f)));
            EXPECT_EQ(j["status"], "error");
            EXPECT_EQ(j["error"], "invalid-session");
        }
    }
    // Another login's field does not open this session.
    cookies = savedCookies;
    // A name of sixteen characters that differs from the one this login was given. The cookie is
    // valid again at this point, so the field name alone causes the refusal.
    sessionField = "st" + std::string(14, 'a');
    EXPECT_EQ(Call("clientapi.ticket")["error"], "invalid-session");
    // With the right name back the same session works, which shows that the refused calls above
    // did not end it.
    sessionField = field;
    EXPECT_EQ(Call("clientapi.ticket")["status"], "ok");
    // The upload right taken away ends what the session may do at once.
    AddUser("teacher", "", {"--rights", "none"});
    // The error is norights and not invalid-session: cookie and field are still accepted, but the
    // right as it stands now decides, not the one held at login.
    EXPECT_EQ(Call("clientapi.ticket")["error"], "norights");
    EXPECT_EQ(Call("students.uploadPhotoCheckUpload", {{"ids", "a"}, {"token", "v"}})["error"],
              "norights");
}

// Looks at the session directly in Redis, where its remaining lifetime can be read and shortened.
// That way the test needs no waiting for a real expiry.
TEST_F(ClientTasks, TicketRenewsTheSessionAndAnExpiredOneIsRefused) {
    LoginTeacher();
    std::string sid;
    for (const auto& [n, v] : cookies)
        if (n == "THSESSID")
            sid = v;
    // The id has to be the full 32 characters before it goes into a key. With an empty id the
    // lifetime checks below would look at a key that belongs to no session.
    ASSERT_EQ(sid.size(), 32u);
    // A second connection to the Redis the site itself uses, so changes made through it act on the
    // site's live session.
    site::Cache cache(site::CacheOptions{config.redisHost, config.redisPort, config.redisPassword});
    const std::string key = "sess:" + sid;
    EXPECT_GT(cache.Ttl(key), 0);
    EXPECT_LE(cache.Ttl(key), config.sessionTtlSeconds);
    // Cut to five seconds so that a renewal can be seen: without one the lifetime could only be 5
    // or less after the ticket call.
    cache.Expire(key, 5);
    EXPECT_EQ(Call("clientapi.ticket")["status"], "ok");
    EXPECT_GT(cache.Ttl(key), 5);
    // What expiry does to the key.
    cache.Del(key);
    EXPECT_EQ(Call("clientapi.ticket")["error"], "invalid-session");
    EXPECT_EQ(Call("students.uploadPhotoCheckUpload", {{"ids", "a"}, {"token", "v"}})["error"],
              "invalid-session");
}

// Separates two outcomes. Handle returns an empty optional for a request that is not the site's,
// so that someone else may answer it, while a request addressed to the site with an unknown task
// or a wrong method gets a real error answer.
TEST_F(ClientTasks, RequestsThatAreNotTheSitesOrNotTasks) {
    site::WebRequest r = Request("clientapi.login");
    r.path = "/static/app.js";
    EXPECT_FALSE(site->Handle(r));
    // Built anew because the path of the first request was changed; now the option in the query is
    // the only thing that does not fit.
    r = Request("clientapi.login");
    r.query = {{"option", "com_content"}, {"task", "x"}};
    EXPECT_FALSE(site->Handle(r));

    json j = Json(Send(Request("nosuch.task")));
    EXPECT_EQ(j["error"], "unknown-task");
    site::WebAnswer get = Send(Request("clientapi.login", {}, "GET"));
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(Json(get)["status"], "error");
}

// Titles are compared without regard to case or the number of spaces, so the first title, with two
// spaces, and the third are the same. The later one is reported, with its index 2 and its own
// spelling, and it still counts towards the three questions.
TEST_F(ClientTasks, ParseStoresTheTemplateAndNamesRepeats) {
    LoginTeacher();
    json p =
        Parse(TemplateXlsx({{"Same  Title", "a.mp3"}, {"Other", ""}, {"same title", ""}}, dir));
    ASSERT_EQ(p["status"], "ok") << p.dump();
    EXPECT_EQ(p["count"], 3);
    EXPECT_EQ(p["token"].get<std::string>().size(), 32u);
    ASSERT_EQ(p["duplicates"].size(), 1u);
    EXPECT_EQ(p["duplicates"][0]["index"], 2);
    EXPECT_EQ(p["duplicates"][0]["title"], "same title");
    EXPECT_EQ(p["message"], "");
}

// Each bad upload must be refused with some text, and at the end the imports table must be empty,
// so that a refused template leaves no half-stored import behind.
TEST_F(ClientTasks, ParseRefusesBadTemplatesAndStoresNothing) {
    LoginTeacher();
    struct Case {
        const char* name;
        std::string content, fileName, field;
    };
    // A template that would be accepted. The cases with another field name and another file
    // extension send exactly this content, so their refusal can come from nothing but the name.
    const std::string good = TemplateXlsx({{"Q", ""}}, dir);
    const Case cases[] = {
        {"no file", "", "", ""},
        {"other field", good, "q.xlsx", "file"},
        {"not a template type", good, "q.txt", "questions"},
        {"not a zip", "hello", "q.xlsx", "questions"},
        {"no header", TemplateXlsx({{"Q", ""}}, dir, false), "q.xlsx", "questions"},
        {"oversized cell", TemplateXlsx({{Repeat("题", 30000), ""}}, dir), "q.xlsx", "questions"},
        {"path in media name", TemplateXlsx({{"Q", "../../etc/passwd"}}, dir), "q.xlsx",
         "questions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site::WebRequest r = Request("importquestion.parserfile", {{sessionField, "1"}});
        // An empty field name means that no file is attached, which is the first case. The others
        // send one file under the given field and file name.
        if (!c.field.empty())
            r.files.push_back({c.field, c.fileName, c.content});
        json j = Json(Send(r));
        EXPECT_EQ(j["status"], "error");
        EXPECT_FALSE(j.value("error", "").empty());
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM imports"), 0);
}

// With 700 questions and pages of 300, the pages at 0 and 300 answer "continue" and the one at 600
// answers "finished", since 600 + 300 reaches past the end. The duplicates of the whole import
// come with that last page.
TEST_F(ClientTasks, DuplicateCheckPagesAndReportsBankQuestions) {
    LoginTeacher();
    std::vector<Row> rows;
    for (int i = 0; i < 700; ++i)
        rows.push_back({"Question " + std::to_string(i), ""});
    json p = Parse(TemplateXlsx(rows, dir));
    ASSERT_EQ(p["status"], "ok");
    // Kept because the import token is used again further down, after another teacher has logged
    // in.
    std::string imp = p["token"];
    // Import 0 and 650 into the bank with a first template.
    json first = Parse(TemplateXlsx({{"question  0", ""}, {"QUESTION 650", ""}}, dir));
    // Puts two questions into the bank whose titles differ from items 0 and 650 of the large
    // template in case, and the first also in spacing. Both must count as the same questions.
    json done = Call("importquestion.import",
                     {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", first["token"]}});
    ASSERT_EQ(done["count"], 2) << done.dump();

    for (int start : {0, 300}) {
        json j = Call("importquestion.checkHaveDuplicate",
                      {{"start", std::to_string(start)}, {"limit", "300"}, {"token", imp}});
        EXPECT_EQ(j["action"], "continue") << start;
        // A page that is not the last must not carry a partial list, since a client could take it
        // for the final result.
        EXPECT_FALSE(j.contains("duplicates"));
    }
    // Two bank questions match, but 650 is ignored, so one remains. Its index 0 lies on the first
    // page, which shows that the last answer covers the earlier pages too. The title is the
    // template's spelling, not the one in the bank.
    json last = Call("importquestion.checkHaveDuplicate",
                     {{"start", "600"}, {"limit", "300"}, {"token", imp}, {"ignore", "650"}});
    EXPECT_EQ(last["action"], "finished");
    ASSERT_EQ(last["duplicates"].size(), 1u) << last.dump();
    EXPECT_EQ(last["duplicates"][0]["index"], 0);
    EXPECT_EQ(last["duplicates"][0]["title"], "Question 0");

    // Another teacher's bank is not this one's.
    AddUser("other", "pw3");
    // This login replaces the cookies and the session field, so the calls below run as the second
    // teacher.
    ASSERT_EQ(Login("other", "pw3")["status"], "ok");
    json theirs = Parse(TemplateXlsx({{"Question 0", ""}}, dir));
    json j = Call("importquestion.checkHaveDuplicate",
                  {{"start", "0"}, {"limit", "300"}, {"token", theirs["token"]}});
    EXPECT_EQ(j["duplicates"].size(), 0u);
    // Nor is the first teacher's import token theirs to use.
    EXPECT_EQ(Call("importquestion.checkHaveDuplicate",
                   {{"start", "0"}, {"limit", "300"}, {"token", imp}})["error"],
              "invalid-token");
}

// Sends malformed, out-of-range and hostile values to tasks under a valid session. The answer must
// be an error with a text, and the counts at the end show that nothing was imported and no account
// disappeared.
TEST_F(ClientTasks, BadFieldsAreRefusedWithAClearText) {
    LoginTeacher();
    std::string imp = ThreeQuestions();
    struct Case {
        const char* task;
        Fields fields;
    };
    // The import has questions 0 to 2. Index 1 is refused because that question has no media, 9
    // because it does not exist, and 1001 bytes because the quota is 1000. The last two cases are
    // refused for length, with a token of 65 characters and an id of 129.
    const Case cases[] = {
        {"importquestion.checkHaveDuplicate", {{"start", "-1"}, {"limit", "300"}, {"token", imp}}},
        {"importquestion.checkHaveDuplicate", {{"start", "0"}, {"limit", "0"}, {"token", imp}}},
        {"importquestion.checkHaveDuplicate", {{"start", "x"}, {"limit", "300"}, {"token", imp}}},
        {"importquestion.checkHaveDuplicate", {{"limit", "300"}, {"token", imp}}},
        {"importquestion.checkHaveDuplicate",
         {{"start", "0"}, {"limit", "300"}, {"token", "' OR 1=1 -- "}}},
        {"importquestion.fetchneeduploads", {{"token", imp}, {"ignore", "1;DROP TABLE users"}}},
        {"importquestion.fetchneeduploads", {{"token", "../../../etc/passwd"}}},
        {"importquestion.getUploadToken", {{"index", "1"}, {"s", "10"}, {"token", imp}}},
        {"importquestion.getUploadToken", {{"index", "9"}, {"s", "10"}, {"token", imp}}},
        {"importquestion.getUploadToken", {{"index", "0"}, {"s", "-5"}, {"token", imp}}},
        {"importquestion.getUploadToken", {{"index", "0"}, {"s", "1001"}, {"token", imp}}},
        {"importquestion.import", {{"start", "0"}, {"limit", "300"}, {"eid", "x"}, {"token", imp}}},
        {"students.uploadPhotoCheckUpload", {{"ids", "a"}}},
        {"students.uploadPhotoGetToken", {{"ids", "a"}, {"token", std::string(65, 'x')}}},
        {"students.uploadPhotoCheckUpload", {{"ids", std::string(129, 'a')}, {"token", "v"}}},
    };
    for (const auto& c : cases) {
        // Several cases share a task, so the trace prints the fields as well to tell them apart.
        SCOPED_TRACE(std::string(c.task) + " " + json(c.fields).dump());
        json j = Call(c.task, c.fields);
        EXPECT_EQ(j["status"], "error");
        EXPECT_FALSE(j.value("error", "").empty());
    }
    // Three accounts are the teacher, the reader and the administrator. If the text appended to
    // the ignore list had run as SQL, this query would fail.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 0);
}

// Follows one import through its normal course: ask which files are needed, get a token for each,
// upload, import the page, and repeat it. Along the way it checks that a page with a missing file
// imports nothing.
TEST_F(ClientTasks, MediaRunFromNeededFilesToImport) {
    LoginTeacher();
    std::string imp = ThreeQuestions();
    json need = Call("importquestion.fetchneeduploads", {{"token", imp}});
    ASSERT_EQ(need["status"], "ok");
    // Question 1 has no media and is therefore absent from the list; the indexes are template
    // positions, not positions in this list.
    EXPECT_EQ(need["files"], json::parse(R"([{"index":0,"files":["a.mp3","b.wav"]},
                                             {"index":2,"files":["c.mp3"]}])"));
    json ignored = Call("importquestion.fetchneeduploads", {{"token", imp}, {"ignore", "0"}});
    EXPECT_EQ(ignored["files"].size(), 1u);

    // One call gives a token for each file of the question, in the order of the template: the
    // first for a.mp3, the second for b.wav. The last number is the size announced for the upload.
    auto t0 = Tokens(imp, 0, 20);
    // Fatal, because both elements are used below and a shorter list would be read past its end.
    ASSERT_EQ(t0.size(), 2u);
    // Only one question's files arrive: the page is refused whole, nothing imported.
    std::string stored = Upload(t0[0], kMp3);
    EXPECT_EQ(stored.rfind("media/", 0), 0u);
    EXPECT_EQ(fs::path(stored).extension(), ".mp3");
    json refused = Call("importquestion.import",
                        {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}});
    EXPECT_EQ(refused["status"], "error");
    // The answer must name a file that is missing, so that the user knows what to send again.
    EXPECT_NE(refused["error"].get<std::string>().find("b.wav"), std::string::npos);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 0);

    // A transcoded file keeps its source's name; its content makes it an .mp4.
    std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom" + "video";
    // The literal above is built with an explicit length of 4 because it begins with zero bytes,
    // at which a plain C string would end. The token was granted for b.wav, yet the stored name
    // follows the content.
    std::string second = Upload(t0[1], mp4);
    EXPECT_EQ(fs::path(second).extension(), ".mp4");
    Upload(Tokens(imp, 2, 10)[0], kMp3);
    // Space is charged when the files are stored, before the import: two equal mp3 files and the
    // mp4.
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"),
              static_cast<int64_t>(2 * kMp3.size() + mp4.size()));

    // Kept in a variable so that the repeated call below sends exactly the same page.
    Fields page = {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}};
    json done = Call("importquestion.import", page);
    EXPECT_EQ(done["status"], "ok") << done.dump();
    EXPECT_EQ(done["action"], "finished");
    EXPECT_EQ(done["count"], 3);
    // The same page again: the same answer, nothing twice.
    EXPECT_EQ(Call("importquestion.import", page), done);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM question_media"), 3);
    // Each file went to its own question, in the template's order.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM question_media m JOIN questions q ON q.id ="
                    " m.question_id WHERE q.title = 'Listen 1'"),
              2);
    // Positions start at 0 again for each question; a running number over the whole import would
    // give this file 2.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM question_media m JOIN questions q ON q.id ="
                    " m.question_id WHERE q.title = 'Listen 2' AND m.position = 0"),
              1);
    // The transcoded file takes the second place, that of b.wav whose token it was uploaded with.
    EXPECT_EQ(Count("SELECT position FROM question_media WHERE stored_path = '" + second + "'"), 1);
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / stored));
}

// Each title holds its own index, Q0 to Q999, so the join can tell whether an item points to its
// own question. If ids and items were shifted by one, both totals would stay right and only this
// join would fall below 999.
TEST_F(ClientTasks, APageOfManyStatementsKeepsEveryQuestionWithItsItem) {
    LoginTeacher();
    std::vector<Row> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back({"Q" + std::to_string(i), ""});
    std::string imp = Parse(TemplateXlsx(rows, dir))["token"];
    json j =
        Call("importquestion.import",
             {{"start", "0"}, {"limit", "1000"}, {"eid", "0"}, {"token", imp}, {"ignore", "7"}});
    EXPECT_EQ(j["count"], 999) << j.dump();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 999);
    // Every item names the question made of it (nothing crossed between statements).
    EXPECT_EQ(Count("SELECT COUNT(*) FROM import_items i JOIN questions q ON q.id = i.question_id"
                    " WHERE q.title = CONCAT('Q', i.idx)"),
              999);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM import_items WHERE question_id = 0"),
              1); // the ignored one
}

// Start and limit count template positions, and ignored questions are not made up for from the
// next page. Of 650 questions, 5 and 640 are ignored: the pages give 299, 300 and 49, together
// 648.
TEST_F(ClientTasks, ImportPagesSkipIgnoredQuestions) {
    LoginTeacher();
    std::vector<Row> rows;
    for (int i = 0; i < 650; ++i)
        rows.push_back({"Q" + std::to_string(i), ""});
    std::string imp = Parse(TemplateXlsx(rows, dir))["token"];
    std::vector<std::pair<std::string, int>> expected = {
        {"continue", 299}, {"continue", 300}, {"finished", 49}};
    // The same ignore list goes with each page, including the middle one, where neither index
    // falls and the count stays at 300.
    for (int page = 0; page < 3; ++page) {
        json j = Call("importquestion.import", {{"start", std::to_string(page * 300)},
                                                {"limit", "300"},
                                                {"eid", "0"},
                                                {"token", imp},
                                                {"ignore", "5,640"}});
        EXPECT_EQ(j["action"], expected[page].first);
        EXPECT_EQ(j["count"], expected[page].second);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 648);
}

// Walks through the life of a grant: Claim uses up the token, AcceptSize reserves bytes against
// the quota, and then either Commit records the file or Abort returns the bytes. The order
// matters, as the size is checked against what other uploads have reserved.
TEST_F(ClientTasks, UploadGrantsAreSingleUseAndKeepTheQuota) {
    LoginTeacher();
    std::string imp = ThreeQuestions();
    auto tokens = Tokens(imp, 0, 10);

    // One value with the wrong shape and one of 32 letters that was not handed out; both must be
    // refused without an exception.
    EXPECT_FALSE(site->Claim("not-a-token"));
    EXPECT_FALSE(site->Claim(std::string(32, 'a')));
    auto g = site->Claim(tokens[0]);
    ASSERT_TRUE(g);
    EXPECT_FALSE(site->Claim(tokens[0])) << "a token used twice";
    // The limit is the teacher's free space of 1000 bytes, not the 10 bytes announced when the
    // token was requested.
    EXPECT_EQ(g->maxBytes, 1000);
    // The upload directory lies two levels below the data folder, which is why the parent is taken
    // twice.
    EXPECT_EQ(fs::path(g->directory).parent_path().parent_path(), fs::path(config.userDataDir));

    std::string why;
    // One byte over the quota. The refusal must give a reason but must not spoil the grant, since
    // the next call uses it again with 900.
    EXPECT_FALSE(site->AcceptSize(*g, 1001, why));
    EXPECT_FALSE(why.empty());
    ASSERT_TRUE(site->AcceptSize(*g, 900, why));
    // The reservation holds: a second upload and a token request see 100 bytes left.
    auto g2 = site->Claim(tokens[1]);
    // Claiming alone reserves nothing. The 900 bytes of the first grant leave 100, so 101 is the
    // smallest size that has to fail.
    ASSERT_TRUE(g2);
    EXPECT_FALSE(site->AcceptSize(*g2, 101, why));
    EXPECT_EQ(Call("importquestion.getUploadToken",
                   {{"index", "2"}, {"s", "101"}, {"token", imp}})["status"],
              "error");
    // A broken transfer gives the bytes back.
    site->Abort(*g);
    // The full 1000 fits again, which holds only if the abort returned all 900 bytes and the
    // refused 101 left nothing reserved. It also shows that the limit is worked out at this call,
    // not fixed at Claim.
    EXPECT_TRUE(site->AcceptSize(*g2, 1000, why)) << why;
    site->Abort(*g2);
    // Both uploads were aborted, so neither a reservation nor any used space may be left.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_reservations"), 0);
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"), 0);

    // A failed record leaves the temp file where it was; a commit outside the folder is refused.
    auto g3 = site->Claim(Tokens(imp, 2, 10)[0]);
    // A fresh token for the third question, as both earlier ones are used up.
    ASSERT_TRUE(g3);
    ASSERT_TRUE(site->AcceptSize(*g3, 5, why));
    std::string outside = dir / "elsewhere.tmp";
    std::ofstream(outside) << "12345";
    // Size and reservation agree with the file, so its place is the only thing wrong. The file
    // must still be there afterwards, because the commit moved or deleted nothing.
    EXPECT_THROW(site->Commit(*g3, outside, 5), std::exception);
    EXPECT_TRUE(fs::exists(outside));
}

// The question has a single file, so the second upload takes the place of the first. The old file
// loses its record but stays on disk until a sweep.
TEST_F(ClientTasks, FileSentAgainReplacesTheEarlierOne) {
    LoginTeacher();
    std::string imp = ThreeQuestions();
    std::string first = Upload(Tokens(imp, 2, 10)[0], kMp3);
    std::string second = Upload(Tokens(imp, 2, 10)[0], kMp3 + "longer");
    EXPECT_NE(first, second);
    // Removed by the next sweep, not at once: a backup's dump taken before may name it.
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / first));
    // The sweep removes files that no record names any longer; the replacement is still recorded
    // and has to survive it.
    site->Sweep(site::SweepOptions{});
    EXPECT_FALSE(fs::exists(fs::path(config.userDataDir) / first));
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / second));
    // Only the second file is charged: the appended word adds six bytes to the sample, and the
    // bytes of the replaced file have been given back.
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"),
              static_cast<int64_t>(kMp3.size() + 6));
}

// Adds two examinees to the teacher's fixture, one with a number as login value and one with mixed
// case, which the tests ask for as "abc" and "ABC". Each test starts with the teacher logged in.
class Photos : public ClientTasks {
protected:
    void SetUp() override {
        ClientTasks::SetUp();
        std::string csv = dir / "e.csv";
        // The three columns are login name, name and class. The stream is a temporary that closes
        // at the end of this statement, so the file is complete on disk before the import command
        // reads it.
        std::ofstream(csv) << "登录名,姓名,班级\n13800000001,张三,一班\nAbc,李四,二班\n";
        std::istringstream in;
        std::ostringstream out, err;
        ASSERT_EQ(site::RunAdminCommand(config, {"examinees", "import", csv}, in, out, err), 0)
            << err.str();
        LoginTeacher();
    }
};

// Unknown ids are left out of the answer instead of making it fail, and so is the one with a quote
// in it. The rows carry the stored spelling "Abc" though "abc" was asked for, and they do not
// follow the order of the request.
TEST_F(Photos, CheckMatchesLoginValuesIgnoringCase) {
    json j = Call("students.uploadPhotoCheckUpload",
                  {{"ids", "abc,13800000001,nobody,' OR 1=1"}, {"token", "visit1"}});
    ASSERT_EQ(j["status"], "ok");
    // The number goes with the value keys: column 1 is the login name, and its values are found
    // under v1.
    EXPECT_EQ(j["loginSfid"], 1);
    EXPECT_EQ(j["fields"][0]["label"], "登录名");
    ASSERT_EQ(j["data"].size(), 2u);
    EXPECT_EQ(j["data"][0]["v1"], "13800000001");
    EXPECT_EQ(j["data"][0]["v2"], "张三");
    EXPECT_EQ(j["data"][1]["v1"], "Abc");
    EXPECT_EQ(j["data"][1]["v3"], "二班");

    json none = Call("students.uploadPhotoCheckUpload", {{"ids", "nobody"}, {"token", "v"}});
    // Nobody found is still a success with an empty list, so a client can tell it from a failed
    // call.
    EXPECT_EQ(none["status"], "ok");
    EXPECT_EQ(none["data"].size(), 0u);
}

// A photo passes three steps: a token for the examinee, the upload, and a completion that attaches
// it. Until the completion the examinee keeps what was there before. The second form field names
// the visit, and a photo can be completed only within the visit that uploaded it.
TEST_F(Photos, TokensUploadAndCompletion) {
    json t = Call("students.uploadPhotoGetToken", {{"ids", "ABC,nobody"}, {"token", "v1"}});
    ASSERT_EQ(t["data"].size(), 1u);
    // The id comes back as it was typed, not as stored, so the client can match tokens to its own
    // list.
    EXPECT_EQ(t["data"][0]["id"], "ABC");
    std::string token = t["data"][0]["token"];

    // Not a picture: refused at commit, nothing recorded.
    auto g = site->Claim(token);
    // The temp file lies in the granted directory and has the five bytes announced, so the content
    // is the only reason left for the commit to fail.
    ASSERT_TRUE(g);
    std::string why;
    ASSERT_TRUE(site->AcceptSize(*g, 5, why));
    std::string temp = g->directory + "/x.tmp";
    std::ofstream(temp) << "<?php";
    EXPECT_THROW(site->Commit(*g, temp, 5), std::exception);

    // Completing an id whose photo never arrived changes nothing.
    json refused = Call("students.uploadPhotoComplete", {{"ids", "ABC"}, {"token", "v1"}});
    EXPECT_EQ(refused["status"], "error");
    EXPECT_NE(refused["error"].get<std::string>().find("ABC"), std::string::npos);

    // The first token was used up by the claim above, so new ones are needed. The first entry
    // belongs to ABC; the other examinee's photo is deliberately not sent.
    t = Call("students.uploadPhotoGetToken", {{"ids", "ABC,13800000001"}, {"token", "v1"}});
    std::string stored = Upload(t["data"][0]["token"], kPng);
    EXPECT_EQ(fs::path(stored).extension(), ".png");
    // One of two without a photo: the whole call is refused.
    EXPECT_EQ(Call("students.uploadPhotoComplete",
                   {{"ids", "ABC,13800000001"}, {"token", "v1"}})["status"],
              "error");
    // ABC's photo had arrived, yet it must not be attached when the call fails for the other id.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM examinees WHERE photo_path IS NOT NULL"), 0);
    // Another visit's completion does not take this visit's photo.
    EXPECT_EQ(Call("students.uploadPhotoComplete", {{"ids", "ABC"}, {"token", "v2"}})["status"],
              "error");

    EXPECT_EQ(Call("students.uploadPhotoComplete", {{"ids", "ABC"}, {"token", "v1"}})["status"],
              "ok");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM examinees WHERE photo_path IS NOT NULL"), 1);

    // A new photo replaces the old file and its space.
    t = Call("students.uploadPhotoGetToken", {{"ids", "abc"}, {"token", "v3"}});
    Upload(t["data"][0]["token"], kPng + "2");
    ASSERT_EQ(Call("students.uploadPhotoComplete", {{"ids", "abc"}, {"token", "v3"}})["status"],
              "ok");
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / stored));
    site->Sweep(site::SweepOptions{});
    EXPECT_FALSE(fs::exists(fs::path(config.userDataDir) / stored));
    // One byte was appended to the sample picture and the first photo is no longer charged, so the
    // total is the size plus 1.
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"),
              static_cast<int64_t>(kPng.size() + 1));
}

} // namespace
} // namespace sitetest

namespace sitetest {
namespace {

// Acts as a browser on the administrator's pages. A page's form carries a token that has to come
// back with each post, so the helpers first fetch a page, which also updates the cookies, and then
// build the post.
class Dashboard : public ClientTasks {
protected:
    // Starts as a GET with the task in the query. The helpers that post change the method
    // afterwards, and the query keeps naming the task.
    site::WebRequest Page(const std::string& task, Fields query = {}) {
        site::WebRequest r = Request(task, {}, "GET");
        r.query = {{"option", "com_exams"}, {"task", task}};
        r.query.insert(r.query.end(), query.begin(), query.end());
        return r;
    }
    // The token of the page's forms, from its csrf meta element.
    std::string FormToken() {
        std::string body = Send(Page("dashboard.opn")).body;
        std::string mark = "name=\"csrf\" content=\"";
        // The mark is 21 characters long. Found at 100, the value starts at 121, and a closing
        // quote at 153 gives a length of 153 - 100 - 21 = 32. Without the mark the result is
        // empty.
        size_t at = body.find(mark);
        return at == std::string::npos
                   ? std::string()
                   : body.substr(at + mark.size(),
                                 body.find('"', at + mark.size()) - at - mark.size());
    }
    // The token is fetched before the request is built, because a request takes the cookies held
    // at that moment and the page may just have set the one its token belongs to. The answer goes
    // back unchecked, since tests expect success as well as refusal.
    site::WebAnswer AdminLogin(const std::string& name, const std::string& password) {
        std::string token = FormToken();
        site::WebRequest r = Page("dashboard.login");
        r.method = "POST";
        r.fields = {{"csrf", token}, {"username", name}, {"password", password}};
        return Send(r);
    }
    // Logs in with the initial password and replaces it, as a new administrator must.
    void AdminFirstUse() {
        // Leaves the administrator logged in. From here on a login in the same test must use the
        // replaced password.
        std::string token = FormToken();
        site::WebRequest r = Page("dashboard.firstuse");
        r.method = "POST";
        r.fields = {{"csrf", token},
                    {"username", "admin"},
                    {"current", "admin"},
                    {"password", "new-admin-pw1"},
                    {"repeat", "new-admin-pw1"}};
        ASSERT_EQ(Send(r).status, 303);
    }
    bool HasCookie(const std::string& name) const {
        for (const auto& [n, v] : cookies)
            if (n == name)
                return true;
        return false;
    }
};

// Status codes tell the refusals apart: 401 means no session, 403 a session without the right or a
// failed login, and 303 a login that worked. The cookies decide which session is being tested, so
// they are cleared between the users.
TEST_F(Dashboard, TokenAloneGrantsNothingAndATeacherGetsNoAdministratorsRights) {
    // The configured token and a request for the first-use page in the address bring up a form and
    // nothing more: no session cookie is set, and the list stays closed.
    site::WebAnswer a =
        Send(Page("dashboard.opn", {{"token", config.dashboardToken}, {"firstuse", "1"}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<form"), std::string::npos);
    EXPECT_FALSE(HasCookie(site::kDashCookie));
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 401);
    // The students page is reached by its path and not by a task, so it needs its own check that
    // it is closed without a login.
    site::WebRequest students = Page("");
    students.path = "/students.html";
    students.query.clear();
    EXPECT_EQ(Send(students).status, 401);

    // A teacher logs in with the uploader's account, but is no administrator.
    EXPECT_EQ(AdminLogin("teacher", "pw1").status, 303);
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 403) << "a teacher is no administrator";
    // A teacher may open the questions page but not the list of accounts, so the 403 above comes
    // from the role and not from a broken session.
    EXPECT_EQ(Send(Page("dashboard.questions")).status, 200);
    cookies.clear();
    EXPECT_EQ(AdminLogin("admin", "wrong").status, 403);
    EXPECT_FALSE(HasCookie(site::kDashCookie));
    // Names compare case-blind: the typed spelling must not skip the password change.
    site::WebAnswer upper = AdminLogin("ADMIN", "admin");
    ASSERT_EQ(upper.status, 303);
    EXPECT_NE(Send(Page("dashboard.opn")).body.find("data-view=\"firstuse\""), std::string::npos);
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 403);
    site::WebAnswer in = AdminLogin("admin", "admin");
    EXPECT_EQ(in.status, 303);
    ASSERT_TRUE(HasCookie(site::kDashCookie));
    // The initial password opens only the page that replaces it.
    EXPECT_NE(Send(Page("dashboard.opn")).body.find("data-view=\"firstuse\""), std::string::npos);
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 403);
    AdminFirstUse();
    // The same page that answered 403 before the password change, now with the list of accounts.
    a = Send(Page("dashboard.teachers"));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"teacher\""), std::string::npos);
}

// Uses a title that is script markup and follows it from the template to the dashboard, then
// fetches the stored file by number.
TEST_F(Dashboard, ListsShowStoredTextAsDataAndServeFilesById) {
    LoginTeacher();
    std::string imp = Parse(TemplateXlsx({{"<script>alert(1)</script>", "a.mp3"}}, dir))["token"];
    Upload(Tokens(imp, 0, 10)[0], kMp3);
    ASSERT_EQ(Call("importquestion.import",
                   {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}})["count"],
              1);
    // Built while the uploader's session cookie is held. That session is good for the uploader's
    // tasks but does not count on the dashboard, hence the 401.
    site::WebRequest media = Page("dashboard.media", {{"id", "1"}});
    EXPECT_EQ(Send(media).status, 401) << "files only for the administrator";

    cookies.clear();
    AdminFirstUse();
    // The text goes out as JSON data, never as markup; the page sets it as text.
    site::WebAnswer a = Send(Page("dashboard.questions"));
    EXPECT_EQ(a.contentType.rfind("application/json", 0), 0u);
    EXPECT_EQ(Json(a)["questions"][0]["title"], "<script>alert(1)</script>");
    // The request still carries the cookies from when it was built, so the administrator's are put
    // in before it is sent again.
    media.cookies = cookies;
    site::WebAnswer file = Send(media);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, kMp3);
    EXPECT_EQ(file.contentType, "audio/mpeg");
    // A path, a number that does not exist, a condition in SQL and an empty id must all look the
    // same from outside: not found.
    for (const char* id : {"../../etc/passwd", "999", "1 OR 1=1", ""}) {
        site::WebRequest bad = Page("dashboard.media", {{"id", id}});
        bad.cookies = cookies;
        EXPECT_EQ(Send(bad).status, 404) << id;
    }
}

// An import stopped halfway: the administrator sees it with its size and discards it, which
// gives the teacher's bytes back at once.
TEST_F(Dashboard, UnfinishedImportsAreListedAndDiscarded) {
    LoginTeacher();
    std::string imp = Parse(TemplateXlsx({{"L1", "a.mp3"}, {"L2", "b.mp3"}}, dir))["token"];
    std::string stored = Upload(Tokens(imp, 0, 10)[0], kMp3);
    // A second import that is completed. It must not show up in the list, which is why exactly one
    // entry is expected.
    std::string done = Parse(TemplateXlsx({{"Plain", ""}}, dir))["token"];
    ASSERT_EQ(Call("importquestion.import",
                   {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", done}})["status"],
              "ok");

    cookies.clear();
    EXPECT_EQ(Send(Page("dashboard.imports")).status, 401);
    AdminFirstUse();
    json list = Json(Send(Page("dashboard.imports")));
    ASSERT_EQ(list["imports"].size(), 1u) << list.dump();
    const json& i = list["imports"][0];
    EXPECT_EQ(i["token"], imp);
    EXPECT_EQ(i["teacher"], "teacher");
    EXPECT_EQ(i["questions"], 2);
    // Counts the files that have arrived, not those the template names: the second question's file
    // was never sent.
    EXPECT_EQ(i["files"], 1);
    EXPECT_EQ(i["bytes"], static_cast<int64_t>(kMp3.size()));
    // 86000 seconds is 400 short of a day, so a slow run between the upload and this line does not
    // fail the test.
    EXPECT_GT(i["endsIn"].get<int64_t>(), 86000);

    // Takes the form token as a parameter instead of fetching it, so that a wrong one can be tried
    // too.
    auto discard = [&](const std::string& token, const std::string& csrf) {
        site::WebRequest r = Page("dashboard.importdiscard");
        r.method = "POST";
        r.fields = {{"csrf", csrf}, {"token", token}};
        return Send(r);
    };
    // This refusal must leave the import alone; the next call, with the right token, still has to
    // find it.
    EXPECT_EQ(discard(imp, "wrong").status, 403);
    std::string csrf = FormToken();
    site::WebAnswer gone = discard(imp, csrf);
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(Json(gone)["bytes"], static_cast<int64_t>(kMp3.size()));
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"), 0);
    EXPECT_TRUE(Json(Send(Page("dashboard.imports")))["imports"].empty());
    // Discarding twice is answered with not found, and the bytes are not given back a second time.
    EXPECT_EQ(discard(imp, csrf).status, 404);
    // The file waits for the sweep like any other removed one.
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / stored));
    site->Sweep(site::SweepOptions{});
    EXPECT_FALSE(fs::exists(fs::path(config.userDataDir) / stored));
}

// No login comes first: the sample can be had without a session. An xlsx file is a zip archive,
// and those begin with the letters PK.
TEST_F(Dashboard, TemplateDownloadIsTheSampleWorkbook) {
    site::WebAnswer a = Send(Page("importquestion.template"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.substr(0, 2), "PK");
    EXPECT_NE(a.contentType.find("spreadsheetml"), std::string::npos);
}

} // namespace
} // namespace sitetest

namespace sitetest {
namespace {

// The site's answers read by the uploader's own readers: what it sends is what the client takes.
TEST_F(Photos, TheUploaderReadsTheSitesAnswers) {
    // The fixture has already logged in. Without its cookies the logins below start like a newly
    // opened client.
    cookies.clear();
    auto body = [&](const std::string& name, const std::string& password) {
        return Send(Request("clientapi.login", {{"username", name},
                                                {"password", password},
                                                {"token", config.clientToken},
                                                {"ver", "2.0"}}))
            .body;
    };
    struct LoginCase {
        const char *user, *password;
        TNWLoginState state;
    };
    // The order matters: the successful login comes last, so its session is the one that the calls
    // after the loop use.
    for (const auto& c :
         {LoginCase{"reader", "pw2", lsNoRights}, LoginCase{"teacher", "bad", lsFailed},
          LoginCase{"teacher", "pw1", lsSuccess}}) {
        SCOPED_TRACE(c.user);
        vra::LoginAnswer a = vra::InterpretLogin(200, body(c.user, c.password));
        EXPECT_EQ(a.state, c.state) << a.msg;
        if (c.state == lsSuccess) {
            EXPECT_EQ(a.spaceavailable, 1000);
            // Takes the field name as the client's own reader found it, so the later calls also
            // prove that it was read correctly.
            sessionField = a.sessiontoken;
        }
    }

    std::vector<Row> rows;
    // The remainder makes row 300 repeat the title of row 0, giving 301 questions with one
    // duplicate at index 300. One more than a page of 300 also forces a second page.
    for (int i = 0; i < 301; ++i)
        rows.push_back({"T" + std::to_string(i % 300), i == 0 ? "x.mp3" : ""});
    site::WebRequest parse = Request("importquestion.parserfile", {{sessionField, "1"}});
    parse.files.push_back({"questions", "q.xlsx", TemplateXlsx(rows, dir)});
    vra::ParserAnswer p = vra::InterpretParserFile(Send(parse).body);
    ASSERT_EQ(p.result.state, rsSuccess) << p.result.msg;
    EXPECT_EQ(p.parsed.count, 301);
    ASSERT_EQ(p.parsed.duplicates.size(), 1u);
    EXPECT_EQ(p.parsed.duplicates[0].index, 300);

    auto dupPage = [&](int start) {
        return vra::InterpretDuplicatePage(
            Send(Request("importquestion.checkHaveDuplicate", {{"start", std::to_string(start)},
                                                               {"limit", "300"},
                                                               {sessionField, "1"},
                                                               {"token", p.token}}))
                .body);
    };
    // A page starting at 0 covers 300 of the 301 questions, so the reader has to ask on; the one
    // starting at 300 is the last.
    EXPECT_EQ(dupPage(0).step, vra::PageStep::Continue);
    vra::DuplicatePage last = dupPage(300);
    EXPECT_EQ(last.step, vra::PageStep::Done);
    EXPECT_EQ(last.result.state, rsSuccess) << last.result.msg;

    // Question 0 names a media file, and without it the import page below would be refused whole.
    Upload(Tokens(p.token, 0, 10)[0], kMp3);
    vra::ImportPage page =
        vra::InterpretImportPage(Send(Request("importquestion.import", {{"start", "0"},
                                                                        {"limit", "300"},
                                                                        {"eid", "0"},
                                                                        {"token", p.token},
                                                                        {sessionField, "1"},
                                                                        {"ignore", "300"}}))
                                     .body);
    // The ignored question 300 lies on the next page. This one therefore has its full 300
    // questions and still says that more follows.
    EXPECT_EQ(page.step, vra::PageStep::Continue);
    EXPECT_EQ(page.count, 300);

    TNwPhotoColumns columns;
    uploader::TNwPhotoCheckBatch batch = uploader::InterpretPhotoCheck(
        Send(Request("students.uploadPhotoCheckUpload",
                     {{"ids", "abc"}, {sessionField, "1"}, {"token", "v"}}))
            .body,
        columns);
    ASSERT_FALSE(batch.failed) << batch.msg;
    ASSERT_EQ(batch.students.size(), 1u);
    EXPECT_EQ(batch.students[0].loginSfidValue, "Abc");
    // Three columns come from the imported list, the fourth is the one for the photo.
    EXPECT_EQ(columns.Fields.size(), 4u) << "the client adds its photo column";
}

// Two requests for the same page at the same time (a client retrying while the first still
// runs) import it once and both tell the same count.
TEST_F(ClientTasks, SamePageSentTwiceAtOnceImportsOnce) {
    LoginTeacher();
    std::vector<Row> rows;
    for (int i = 0; i < 200; ++i)
        rows.push_back({"C" + std::to_string(i), ""});
    std::string imp = Parse(TemplateXlsx(rows, dir))["token"];
    // The request already holds the cookies and the session field, so both threads can pass it
    // straight to the site. Going through the fixture's own send would have them share its cookie
    // jar.
    site::WebRequest r = Request(
        "importquestion.import",
        {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", imp}, {sessionField, "1"}});
    // Each thread writes its own answer, and both are read only after the joins, so no lock is
    // needed.
    std::optional<site::WebAnswer> a, b;
    std::thread t1([&] { a = site->Handle(r); });
    std::thread t2([&] { b = site->Handle(r); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Json(*a)["count"], 200) << a->body;
    // The request that comes second must report the page's 200 questions too, not 0 for the ones
    // it found already imported.
    EXPECT_EQ(Json(*b)["count"], 200) << b->body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM questions"), 200);
}

} // namespace
} // namespace sitetest

namespace sitetest {
namespace {

// Logins from many addresses, and what a changed password or right ends.
class Access : public Dashboard {
protected:
    // The address source outlives a single test. Without this reset, later tests in the same
    // process would treat the address set here as the computer's own.
    void TearDown() override {
        th::SetLocalAddressSource({});
        Dashboard::TearDown();
    }

    // Keeps the session field only after a success, so a refused login leaves the field of an
    // earlier session in place.
    json LoginFrom(const std::string& name, const std::string& password, const std::string& addr) {
        site::WebRequest r = Request("clientapi.login", {{"username", name},
                                                         {"password", password},
                                                         {"token", config.clientToken},
                                                         {"ver", "2.0"}});
        r.remoteAddr = addr;
        json j = Json(Send(r));
        if (j.value("status", "") == "ok")
            sessionField = j["sessiontoken"];
        return j;
    }
    // As a browser of its own would: without the cookies of an earlier session.
    int AdminLoginFrom(const std::string& password, const std::string& addr) {
        // With the old cookies gone, the address and the password are all the site can judge by.
        // Only the login itself is sent from the given address; the form is fetched before that.
        cookies.clear();
        std::string token = FormToken();
        site::WebRequest r = Page("dashboard.login");
        r.method = "POST";
        r.fields = {{"csrf", token}, {"username", "admin"}, {"password", password}};
        r.remoteAddr = addr;
        return Send(r).status;
    }
    // A call of the dashboard with the session's form token.
    int DashPost(const std::string& task, Fields fields) {
        // Fetched for each call with the cookies held now, so the post acts for whichever session
        // the test has put in place.
        fields.emplace_back("csrf", FormToken());
        site::WebRequest r = Page(task);
        r.method = "POST";
        r.fields = std::move(fields);
        return Send(r).status;
    }
    std::string TeacherId() {
        // Count returns the first column as a number, so it serves to read an id as well. The
        // dashboard's tasks expect it as text.
        return std::to_string(Count("SELECT id FROM users WHERE name = 'teacher'"));
    }
    static bool Waits(const json& answer) {
        return answer.value("error", "").find("秒后再试") != std::string::npos;
    }
};

// Sent at once from one address, wrong passwords get no more hash checks than the free tries;
// the others are told to wait without one. Both logins, each from an address of its own.
TEST_F(Access, ParallelWrongPasswordsFromOneAddressCheckOnlyTheFreeTries) {
    // Fetched once before any thread starts; the requests of all the clients share it.
    const std::string preToken = FormToken(); // the dashboard form's cookie and field
    enum Verdict { kWrong, kWait, kOther };
    struct Case {
        const char* name;
        std::function<site::WebRequest()> request;
        std::function<Verdict(const site::WebAnswer&)> verdict;
    };
    const Case cases[] = {
        {"uploader",
         [&] {
             site::WebRequest r = Request("clientapi.login", {{"username", "teacher"},
                                                              {"password", "guess"},
                                                              {"token", config.clientToken},
                                                              {"ver", "2.0"}});
             r.remoteAddr = "10.3.0.1";
             return r;
         },
         [](const site::WebAnswer& a) {
             json j = json::parse(a.body, nullptr, false);
             if (j.value("error", "") == "用户名或密码错误")
                 return kWrong;
             return Waits(j) ? kWait : kOther;
         }},
        {"dashboard",
         [&] {
             site::WebRequest r = Page("dashboard.login");
             r.method = "POST";
             r.fields = {{"csrf", preToken}, {"username", "admin"}, {"password", "guess"}};
             r.remoteAddr = "10.3.0.2";
             return r;
         },
         [](const site::WebAnswer& a) {
             // The dashboard tells the two refusals apart by status: 403 for a password that was
             // checked and found wrong, 429 for one told to wait.
             return a.status == 403 ? kWrong : a.status == 429 ? kWait : kOther;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kClients = 40;
        const site::WebRequest request = c.request();
        // The counter runs on for the whole process, so only the difference counts. It shows that
        // waiting clients were turned away before the costly hash and not after it.
        const uint64_t checksBefore = site::PasswordChecks();
        std::atomic<int> verdicts[3] = {0, 0, 0};
        // Holds the threads until the last of the 40 has arrived and then lets them go together.
        // Started one by one, the early ones might finish before the late ones begin, and the race
        // would not be tested.
        std::latch start(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                start.arrive_and_wait();
                // Calls the site directly, because the fixture's cookie jar is not meant for
                // several threads.
                auto a = site->Handle(request);
                ++verdicts[a ? c.verdict(*a) : kOther];
            });
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(verdicts[kOther], 0);
        EXPECT_GE(verdicts[kWrong], 1);
        EXPECT_LE(verdicts[kWrong], 3);
        // For example, 3 wrong and 37 waiting make 40. At least one must be wrong, or the site
        // would have made the address wait without any try.
        EXPECT_EQ(verdicts[kWrong] + verdicts[kWait], kClients);
        EXPECT_LE(site::PasswordChecks() - checksBefore, 3u);
    }
}

// Guesses at one account from many addresses make every address that never logged in as it
// wait, also with the right password; the account's own addresses, this computer and other
// accounts go on.
TEST_F(Access, WrongPasswordsForOneAccountFromManyAddressesMakeStrangersWait) {
    // This success makes the address known for the account, which is what lets it through later.
    ASSERT_EQ(LoginFrom("teacher", "pw1", "10.4.1.1")["status"], "ok");
    // One guess from each of ten addresses stays below the three tries an address has, so no
    // address is blocked for its own sake. What builds up is the count for the account.
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(LoginFrom("teacher", "guess", "10.4.0." + std::to_string(i))["error"],
                  "用户名或密码错误")
            << i;
    EXPECT_TRUE(Waits(LoginFrom("teacher", "pw1", "10.4.0.11")));
    EXPECT_TRUE(Waits(LoginFrom("TEACHER", "pw1", "10.4.0.12"))) << "the same account";
    // The answer norights means that the password was checked and found right, so this account was
    // not made to wait.
    EXPECT_EQ(LoginFrom("reader", "pw2", "10.4.0.13")["error"], "norights") << "another account";
    EXPECT_EQ(LoginFrom("teacher", "pw1", "10.4.1.1")["status"], "ok");
    EXPECT_EQ(LoginFrom("teacher", "pw1", "127.0.0.1")["status"], "ok");
    // Declares another address to be this computer's own, to show that the exception covers more
    // than the loopback address.
    th::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.7"}; });
    EXPECT_EQ(LoginFrom("teacher", "pw1", "192.0.2.7")["status"], "ok") << "this computer";
}

// The dashboard's counterpart of the test before: strangers use up the tries for the
// administrator's account, and the right password from a new address gets 429, while the known
// desk and the computer itself still get in.
TEST_F(Access, StrangersWrongPasswordsDoNotLockTheAdministratorOut) {
    AdminFirstUse();
    ASSERT_EQ(AdminLoginFrom("new-admin-pw1", "10.5.1.1"), 303); // the administrator's desk
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(AdminLoginFrom("guess-" + std::to_string(i), "10.5.0." + std::to_string(i)), 403);
    EXPECT_EQ(AdminLoginFrom("new-admin-pw1", "10.5.0.11"), 429);
    EXPECT_EQ(AdminLoginFrom("new-admin-pw1", "10.5.1.1"), 303);
    EXPECT_EQ(AdminLoginFrom("new-admin-pw1", "127.0.0.1"), 303);
    th::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.7"}; });
    EXPECT_EQ(AdminLoginFrom("new-admin-pw1", "192.0.2.7"), 303);
}

// Someone holding the old password may also hold a session or unused upload tokens. After a reset
// by the administrator neither may work, while a login with the new password starts afresh.
TEST_F(Access, APasswordResetEndsTheTeachersSessionsAndUploadTokens) {
    LoginTeacher();
    auto tokens = Tokens(ThreeQuestions(), 0, 10);
    // The administrator needs a jar of his own, so the teacher's cookies are set aside and put
    // back to show that the old session is dead.
    const Fields teacher = cookies;
    cookies.clear();
    AdminFirstUse();
    ASSERT_EQ(
        DashPost("dashboard.teacherpassword", {{"id", TeacherId()}, {"password", "reset-pass-1"}}),
        200);
    cookies = teacher;
    EXPECT_EQ(Call("clientapi.ticket")["error"], "invalid-session");
    EXPECT_FALSE(site->Claim(tokens[0]));
    EXPECT_EQ(Login("teacher", "reset-pass-1")["status"], "ok");
    EXPECT_EQ(Call("clientapi.ticket")["status"], "ok");
}

// The session that makes the change goes on; the account's others end, on the dashboard and in the
// uploader alike.
TEST_F(Access, TheAdministratorsNewPasswordEndsHisOtherSessionsOnly) {
    AdminFirstUse();
    const Fields here = cookies;
    cookies.clear();
    ASSERT_EQ(AdminLogin("admin", "new-admin-pw1").status, 303);
    ASSERT_EQ(Login("admin", "new-admin-pw1")["status"], "ok"); // and the uploader
    // Holds two sessions, from the second dashboard login and from the uploader, so one jar serves
    // both checks at the end.
    const Fields elsewhere = cookies;
    cookies = here;
    ASSERT_EQ(DashPost("dashboard.password", {{"current", "new-admin-pw1"},
                                              {"password", "newer-admin-pw2"},
                                              {"repeat", "newer-admin-pw2"}}),
              200);
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 200) << "the changing session stays";
    cookies = elsewhere;
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 401);
    EXPECT_EQ(Call("clientapi.ticket")["error"], "invalid-session");
}

// A session whose account had a new password since is refused and ended when the request's head
// arrives, before any body byte is read: the uploader's template upload and ticket, the
// dashboard's calls.
TEST_F(Access, AStaleSessionIsEndedWhenTheHeadArrives) {
    LoginTeacher();
    const Fields teacher = cookies;
    cookies.clear();
    AdminFirstUse();
    const Fields admin = cookies;
    cookies.clear();
    ASSERT_EQ(AdminLogin("admin", "new-admin-pw1").status, 303);
    const Fields otherAdmin = cookies;
    // Names the cookies to send, which of them holds the session id, and the prefix of its key in
    // Redis. The jars are pointed to, not copied, so they must outlive the table.
    struct Case {
        const char* task;
        const char* method;
        const Fields* cookies;
        const char* cookie;
        const char* keyPrefix;
    };
    const Case cases[] = {
        {"importquestion.parserfile", "POST", &teacher, "THSESSID", "sess:"},
        {"clientapi.ticket", "POST", &teacher, "THSESSID", "sess:"},
        {"dashboard.teachers", "GET", &otherAdmin, "THDASH", "dash:"},
        {"dashboard.teacheradd", "POST", &otherAdmin, "THDASH", "dash:"},
    };
    // Heads only: no form fields, no session field, no form token.
    auto admit = [&](const Case& c) {
        // Does what a server can do once it has the head alone: Match finds the route, and Admit
        // returns either an answer that refuses or nothing, which lets the request go on.
        site::WebRequest head = Request(c.task, {}, c.method);
        head.cookies = *c.cookies;
        const site::Route* route = site->Match(head);
        EXPECT_TRUE(route) << c.task;
        return route ? site->Admit(*route, head) : std::nullopt;
    };
    // Before the passwords change, the same heads must pass. Otherwise the refusals below could
    // just as well come from the missing form fields.
    for (const auto& c : cases)
        EXPECT_FALSE(admit(c)) << c.task << ": a live session passes the head";

    cookies = admin;
    // Ends the teacher's session; the change of the administrator's own password after it ends his
    // second one. Both are sent with the first administrator's cookies.
    ASSERT_EQ(
        DashPost("dashboard.teacherpassword", {{"id", TeacherId()}, {"password", "reset-pass-1"}}),
        200);
    ASSERT_EQ(DashPost("dashboard.password", {{"current", "new-admin-pw1"},
                                              {"password", "newer-admin-pw2"},
                                              {"repeat", "newer-admin-pw2"}}),
              200);
    site::Cache cache(site::CacheOptions{config.redisHost, config.redisPort, config.redisPassword});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        auto refused = admit(c);
        ASSERT_TRUE(refused);
        // The uploader reads its refusals from the JSON text, the dashboard from the status, so
        // each side is checked in its own form.
        if (std::string(c.cookie) == "THSESSID")
            EXPECT_EQ(Json(*refused)["error"], "invalid-session");
        else
            EXPECT_EQ(refused->status, 401);
        std::string sid;
        for (const auto& [n, v] : *c.cookies)
            if (n == c.cookie)
                sid = v;
        // Two cases share each jar. The first finds a stale session and ends it, the second is
        // refused with the key already gone.
        EXPECT_FALSE(cache.Get(c.keyPrefix + sid)) << "the session is ended, not only refused";
    }
    cookies = admin;
    EXPECT_EQ(Send(Page("dashboard.teachers")).status, 200) << "the changing session stays";
}

// Upload tokens stop at once when the right goes, at each step of a transfer; giving the right
// back does not bring back what was granted before.
TEST_F(Access, TakingTheUploadRightAwayEndsItsTokensAtOnce) {
    LoginTeacher();
    std::string imp = ThreeQuestions();
    auto tokens = Tokens(imp, 0, 10);
    // Prepares three uploads at different steps: this one gets its size reserved, tokens[1] is
    // claimed without a size, and tokens[0] stays unclaimed. Each is tried again once the right is
    // gone.
    auto sized = site->Claim(Tokens(imp, 2, 10)[0]);
    ASSERT_TRUE(sized);
    std::string why;
    ASSERT_TRUE(site->AcceptSize(*sized, 5, why)) << why;
    auto claimed = site->Claim(tokens[1]);
    ASSERT_TRUE(claimed);
    const Fields teacher = cookies;
    cookies.clear();
    AdminFirstUse();
    // From here each step must fail by itself: claiming, accepting a size, and committing a
    // transfer that had already been allowed.
    ASSERT_EQ(DashPost("dashboard.teacherset", {{"id", TeacherId()}, {"upload", "0"}}), 200);

    EXPECT_FALSE(site->Claim(tokens[0]));
    EXPECT_FALSE(site->AcceptSize(*claimed, 5, why));
    EXPECT_NE(why.find("taken away"), std::string::npos) << why;
    // Lies in the granted directory with the announced five bytes, so the lost right is the only
    // reason for the commit to fail.
    std::string temp = sized->directory + "/upload.tmp";
    std::ofstream(temp, std::ios::binary) << "12345";
    EXPECT_THROW(site->Commit(*sized, temp, 5), site::SiteError);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM import_files WHERE stored_path IS NOT NULL"), 0);
    // No Abort is called for the upload that had its size accepted, yet its reservation must be
    // gone as well.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_reservations"), 0);
    EXPECT_EQ(Count("SELECT space_used FROM users WHERE name = 'teacher'"), 0);

    ASSERT_EQ(DashPost("dashboard.teacherset", {{"id", TeacherId()}, {"upload", "1"}}), 200);
    cookies = teacher;
    // The old session stays dead although the right is back; the teacher has to log in again,
    // which the next line shows to work.
    EXPECT_EQ(Call("clientapi.ticket")["error"], "invalid-session");
    EXPECT_EQ(LoginFrom("teacher", "pw1", "127.0.0.1")["status"], "ok");
}

} // namespace
} // namespace sitetest
