// An examinee sitting a paper, against a real MariaDB and Redis: login with an access code and
// its limits, one live session, saves that keep the highest sequence, the deadline and its
// grace, closing and grading, media plays by ticket, recordings. No answer of the examinee's
// calls may carry a key or an explanation: every body a test receives is checked.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Cache.h"
#include "site/core/Database.h"
#include "site/core/Papers.h"
#include "site/core/Sitting.h"
#include "site/core/Sweep.h"
#include "site/core/WebServer.h"

#include "common/Text.h"

#include <atomic>
#include <filesystem>
#include <httplib.h>
#include <latch>
#include <mutex>
#include <thread>

namespace sitetest {
namespace {
namespace fs = std::filesystem;

constexpr int64_t kT0 = 1767225600000; // 2026-01-01 00:00:00 UTC
// Times in these tests are in milliseconds, while a paper's time limit and an extension are given
// in seconds.
constexpr int64_t kMinute = 60000;

// Texts that only a key or an explanation holds.
const char* const kSecrets[] = {"ANALYSIS-SECRET", "kiwi-secret",  "REFERENCE-SECRET",
                                "answer_key",      "\"analysis\"", "\"answer\""};

// One question of the published copy.
struct Q {
    const char* kind;
    const char* options; // JSON: [{"letter","text"}] as published
    const char* key;     // normalised
    // In thousandths of a point: 2000 reaches the examinee's page as 2.0.
    int points;
    const char* media = "[]";
};

// The order matters, as tests pick questions by index. The key's form follows the kind: letters
// for the choices, T for truefalse, and for fill a JSON list with one list of accepted texts per
// blank. The points add up to 18000, the max_score that the grading test expects.
const std::vector<Q> kSixKinds = {
    {"single",
     R"([{"letter":"A","text":"one"},{"letter":"B","text":"two"},)"
     R"({"letter":"C","text":"three"}])",
     "B", 2000, R"([{"path":"media/t/clip.mp3","mime":"audio/mpeg","size":16}])"},
    {"multiple", R"(["A. a","B. b","C. c","D. d"])", "AC", 3000}, // the bank's form
    {"truefalse", "[]", "T", 1000},
    {"fill", "[]", R"([["kiwi-secret","KIWI2"],["plum"]])", 2000},
    {"short", "[]", "REFERENCE-SECRET text", 5000},
    {"spoken", "[]", "", 5000},
};

struct PaperSpec {
    // By default the paper opened a minute before kT0, closes a day after it and gives an hour. A
    // time limit of 0 means none, and an empty opensAt or closesAt is stored as NULL, an open end.
    int64_t timeLimitS = 3600;
    std::optional<int64_t> opensAt = kT0 - kMinute;
    std::optional<int64_t> closesAt = kT0 + 24 * 60 * kMinute;
    int playLimit = 0;
    bool partialCredit = false;
    bool shuffleOptions = false;
    const char* state = "published";
    const char* className = "C1";
};

// A webm recording's first bytes, then some payload.
const std::string kWebm = std::string("\x1a\x45\xdf\xa3", 4) + "opus-recording";

// The site reads its time from now, so a test reaches a deadline by setting a number and nothing
// sleeps. Papers, examinees and codes are written straight to the database; what the examinee does
// goes through the site. The examinee's answers pass through Checked, which collects leaks for
// TearDown to report.
class Sitting : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        // The base set-up has already made a site without this clock, so the site is made again
        // with it. The database stays the same one, already migrated.
        config.clock = [this] { return now.load(); };
        site = std::make_unique<site::ExamSite>(config);
        db = std::make_unique<site::Database>(
            site::DbOptions{"127.0.0.1", config.dbPort, "root", "", config.dbName});
        cache = std::make_unique<site::Cache>(
            site::CacheOptions{"127.0.0.1", config.redisPort, config.redisPassword});
        // The 16 bytes agree with the size the first of kSixKinds gives for this path. Each
        // character differs from the others, so a wrong range shows in the body.
        fs::create_directories(fs::path(config.userDataDir) / "media/t");
        std::ofstream(fs::path(config.userDataDir) / "media/t/clip.mp3", std::ios::binary)
            << "0123456789abcdef";
    }

    // Leaks are reported once at the end, so a test that provokes several shows them together.
    void TearDown() override { EXPECT_TRUE(leaks.empty()) << leaks; }

    uint64_t Exec(const std::string& sql, const std::vector<site::DbValue>& params = {}) {
        auto c = db->Acquire();
        return c->Exec(sql, params);
    }

    // The default class is the one AddPaper publishes for. An examinee of another class does not
    // see such a paper, even with a code for it.
    int64_t AddExaminee(const std::string& login, const std::string& cls = "C1",
                        const std::string& photo = "") {
        auto c = db->Acquire();
        c->Exec("INSERT INTO examinees (login, name, class_name, photo_path) VALUES (?, ?, ?, ?)",
                {login, "Name " + login, cls,
                 photo.empty() ? site::DbValue(nullptr) : site::DbValue(photo)});
        // The last id belongs to the connection, so it has to be read from the one that made the
        // insert, before that goes back to the pool.
        return static_cast<int64_t>(c->LastInsertId());
    }

    // A published paper of these questions for class C1 (or the spec's).
    int64_t AddPaper(const PaperSpec& p = {}, const std::vector<Q>& questions = kSixKinds) {
        // Writes the published state directly, without the dashboard's steps, so a test can have a
        // draft, a closed paper or odd times by naming them in the spec.
        auto c = db->Acquire();
        auto opt = [](std::optional<int64_t> v) {
            return v ? site::DbValue(*v) : site::DbValue(nullptr);
        };
        c->Exec("INSERT INTO papers (owner_id, title, state, time_limit_s, opens_at, closes_at,"
                " play_limit, shuffle_options, partial_credit, created_at, updated_at)"
                " VALUES (1, 'Paper', ?, ?, ?, ?, ?, ?, ?, 0, 0)",
                {std::string(p.state), p.timeLimitS, opt(p.opensAt), opt(p.closesAt),
                 int64_t{p.playLimit}, int64_t{p.shuffleOptions}, int64_t{p.partialCredit}});
        const auto paper = static_cast<int64_t>(c->LastInsertId());
        c->Exec("INSERT INTO paper_classes (paper_id, class_name) VALUES (?, ?)",
                {paper, std::string(p.className)});
        int64_t position = 0;
        for (const Q& q : questions) {
            // The files a question names are listed for the paper as well. IGNORE lets two
            // questions name the same file without an error.
            for (const auto& m : json::parse(q.media))
                c->Exec("INSERT IGNORE INTO paper_media (paper_id, stored_path) VALUES (?, ?)",
                        {paper, m["path"].get<std::string>()});
            // Positions count from 1 in the order of the list. Each question gets an analysis with
            // the marker text, so a leak from a single question is enough to fail the test.
            c->Exec("INSERT INTO paper_questions (paper_id, position, kind, title, options,"
                    " answer_key, analysis, points, media) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {paper, ++position, std::string(q.kind), "Title " + std::string(q.kind),
                     std::string(q.options), std::string(q.key),
                     "ANALYSIS-SECRET " + std::string(q.kind), int64_t{q.points},
                     std::string(q.media)});
        }
        return paper;
    }

    void AddCode(int64_t paper, int64_t examinee, const std::string& code) {
        auto c = db->Acquire();
        // Only the hash is stored: a test has to keep the plain code it wants to log in with. The
        // same code may be given for several papers or examinees.
        c->Exec("INSERT INTO access_codes (paper_id, examinee_id, code_hash, created_at)"
                " VALUES (?, ?, ?, 0)",
                {paper, examinee, site::AccessCodeHash(*c, code)});
    }

    // A request of the examinee's page with this browser's cookies.
    site::WebRequest ExamRequest(const std::string& method, const std::string& path,
                                 Fields fields = {}) {
        site::WebRequest r;
        r.method = method;
        r.path = "/exam/api/" + path;
        // A GET carries its values in the query, a POST in the form.
        if (method == "GET")
            r.query = std::move(fields);
        else
            r.fields = std::move(fields);
        // A token the test passes itself is left alone, which is how a wrong one can be sent.
        // Before the first login there is none to add.
        if (method == "POST" && !csrf.empty() && !FindField(r.fields, "csrf"))
            r.fields.emplace_back("csrf", csrf);
        r.cookies = cookies;
        r.remoteAddr = "127.0.0.1";
        return r;
    }

    static bool FindField(const Fields& f, const std::string& name) {
        return std::any_of(f.begin(), f.end(), [&](const auto& p) { return p.first == name; });
    }

    // Every answer passes here: none may carry a key or an explanation.
    site::WebAnswer Checked(site::WebAnswer a) {
        // Some tests answer requests on twelve threads, and each of them may add to leaks.
        std::lock_guard lock(leakMutex);
        // This is a plain text search in the whole body. The quotes around "answer" are part of
        // the searched text, so the page's own "answers" field does not match. The report keeps
        // the first 400 characters of the body.
        for (const char* s : kSecrets)
            if (a.body.find(s) != std::string::npos)
                leaks += std::string("\"") + s + "\" in " + a.body.substr(0, 400) + "\n";
        return a;
    }

    // For the test's own thread, because Send changes the cookies.
    site::WebAnswer Raw(const site::WebRequest& r) { return Checked(Send(r)); }

    // The expected status is part of the call, 200 unless the test says otherwise. The body has to
    // be a JSON object; for a file, as from media or photo, use Raw.
    json Api(const std::string& method, const std::string& path, Fields fields = {},
             int status = 200) {
        site::WebAnswer a = Raw(ExamRequest(method, path, std::move(fields)));
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        return Json(a);
    }

    // Logs in this browser; the session's form token is kept for the POSTs.
    json LoginAs(const std::string& login, const std::string& code, int status = 200,
                 const std::string& addr = "127.0.0.1") {
        // An address can be given because wrong codes are counted per address: a test that tries
        // several needs to keep them apart.
        site::WebRequest r = ExamRequest("POST", "login", {{"login", login}, {"code", code}});
        r.remoteAddr = addr;
        site::WebAnswer a = Raw(r);
        EXPECT_EQ(a.status, status) << a.body;
        json j = Json(a);
        // A refused login keeps the token and the cookies of the session before it.
        if (j.value("ok", false))
            csrf = j["csrf"];
        return j;
    }

    // Logged in, started: the attempt's id.
    int64_t StartAs(const std::string& login, const std::string& code, int64_t paper) {
        // Needs a paper that is open at the current time of the clock, and a code for it.
        EXPECT_EQ(LoginAs(login, code)["ok"], true);
        json s = Api("POST", "start", {{"paper", std::to_string(paper)}});
        EXPECT_EQ(s["ok"], true) << s.dump();
        // A missing id gives 0, so a failed start shows in the check above and the test goes on.
        return s["attempt"].value("id", int64_t{0});
    }

    // Ann, of class C1, has started a paper of her own: the paper and the attempt.
    std::pair<int64_t, int64_t> AnnStarts(const PaperSpec& spec = {}) {
        // The spec has to keep the class C1 and leave the paper open, or the start is refused.
        const int64_t paper = AddPaper(spec);
        AddCode(paper, AddExaminee("ann"), "ABCD2345");
        return {paper, StartAs("ann", "ABCD2345", paper)};
    }

    // The question ids of the attempt, by kind.
    std::map<std::string, int64_t> QuestionIds(int64_t attempt) {
        // Holds one id per kind: of two questions of the same kind the later one would stay. The
        // ids come from the examinee's own call, so this also checks that answer for leaks.
        json a = Api("GET", "attempt", {{"attempt", std::to_string(attempt)}});
        std::map<std::string, int64_t> out;
        for (const auto& q : a["questions"])
            out[q["kind"]] = q["id"];
        return out;
    }

    // The test chooses seq itself, so it can send saves late, twice or out of order.
    json SaveAnswer(int64_t attempt, int64_t question, int64_t seq, const std::string& value,
                    int status = 200) {
        return Api("POST", "save",
                   {{"attempt", std::to_string(attempt)},
                    {"question", std::to_string(question)},
                    {"seq", std::to_string(seq)},
                    {"value", value}},
                   status);
    }

    json Record(int64_t attempt, int64_t question, int64_t seq, const std::string& content,
                int status = 200) {
        site::WebRequest r = ExamRequest("POST", "record",
                                         {{"attempt", std::to_string(attempt)},
                                          {"question", std::to_string(question)},
                                          {"seq", std::to_string(seq)}});
        // The name says webm whatever the content is. A test that sends Ogg data still expects a
        // path ending in .ogg, so the kind is taken from the bytes.
        r.files.push_back({"file", "answer.webm", content});
        site::WebAnswer a = Raw(r);
        EXPECT_EQ(a.status, status) << a.body;
        return Json(a);
    }

    std::string Stored(int64_t attempt, int64_t question, const std::string& column) {
        auto c = db->Acquire();
        auto row = c->QueryOne("SELECT " + column +
                                   " FROM answers WHERE attempt_id = ? AND question_id = ?",
                               {attempt, question});
        return row && (*row)[0] ? *(*row)[0] : "<none>";
    }

    // NULL and a missing attempt both give "<null>".
    std::string AttemptColumn(int64_t attempt, const std::string& column) {
        auto c = db->Acquire();
        auto row = c->QueryOne("SELECT " + column + " FROM attempts WHERE id = ?", {attempt});
        return row && (*row)[0] ? *(*row)[0] : "<null>";
    }

    site::WebRequest DashboardRequest(const std::string& method, const std::string& task,
                                      Fields fields = {}) {
        site::WebRequest r = Request(task, std::move(fields), method);
        // Leaves out the format=raw that Request adds. The task is given in full, as
        // "dashboard.papersave".
        r.query = {{"option", "com_exams"}, {"task", task}};
        return r;
    }

    // The form token of the dashboard's page.
    std::string FormToken() {
        // The GET also brings the page's cookie, which Send keeps: token and cookie belong
        // together.
        std::string body = Send(DashboardRequest("GET", "dashboard.opn")).body;
        const std::string mark = "name=\"csrf\" content=\"";
        size_t at = body.find(mark);
        // Takes the 32 characters after the mark. An empty result means that the page had no
        // token, so callers check the length.
        return at == std::string::npos ? std::string() : body.substr(at + mark.size(), 32);
    }

    // A dashboard session of the administrator, the initial password replaced.
    std::string AdminSession() {
        // FormToken runs as an argument, before DashboardRequest copies the cookies, so the cookie
        // of the page it read goes out with the form.
        site::WebAnswer a = Send(DashboardRequest("POST", "dashboard.firstuse",
                                                  {{"csrf", FormToken()},
                                                   {"username", "admin"},
                                                   {"current", "admin"},
                                                   {"password", "new-admin-pw1"},
                                                   {"repeat", "new-admin-pw1"}}));
        EXPECT_EQ(a.status, 303) << a.body;
        // The token is read again from the page of the new session, and the dashboard calls after
        // this use that one.
        return FormToken();
    }

    // A dashboard call of the logged-in administrator.
    json Dashboard(const std::string& task, Fields fields, const std::string& formToken) {
        // Uses Send and not Raw, because the check for keys is meant for the examinee's answers
        // and a teacher may see them.
        fields.emplace_back("csrf", formToken);
        site::WebAnswer a = Send(DashboardRequest("POST", task, std::move(fields)));
        EXPECT_EQ(a.status, 200) << task << ": " << a.body;
        return Json(a);
    }

    // Atomic because the site reads it from other threads too, those of the tests and those of the
    // web server.
    std::atomic<int64_t> now{kT0};
    std::unique_ptr<site::Database> db;
    std::unique_ptr<site::Cache> cache;
    std::string csrf;
    // Guards leaks, and nothing else in the fixture.
    std::mutex leakMutex;
    std::string leaks;
};

// ---- from the dashboard to the examinee

TEST_F(Sitting, APaperBuiltInTheDashboardIsSatWithItsCodes) {
    // Has to come before the other dashboard calls, as they need its session and token.
    const std::string formToken = AdminSession();
    ASSERT_EQ(formToken.size(), 32u);
    struct Bank {
        const char *type, *options, *answer;
    };
    // Types and answers are in the bank's own form. In the fill question, "；" parts the blanks and
    // "|" the accepted texts of one blank: two blanks, the first with two texts.
    const Bank bank[] = {
        {"单选题", R"(["A. one","B. two","C. three"])", "B"},
        {"多选", R"(["A. a","B. b","C. c"])", "A,C"},
        {"判断", "[]", "对"},
        {"填空", "[]", "kiwi-secret|KIWI2；plum"},
        {"简答", "[]", "REFERENCE-SECRET"},
    };
    json picks = json::array();
    for (const auto& b : bank) {
        Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer, analysis)"
             " VALUES (1, ?, ?, ?, ?, ?, 'ANALYSIS-SECRET')",
             {std::string("Bank ") + b.type, std::string(64, '0'), std::string(b.type),
              std::string(b.options), std::string(b.answer)});
        // The newest id is that of the row just inserted, as nothing else writes here. Points are
        // in whole points in this call: 2 is stored as 2000.
        picks.push_back({{"questionId", Count("SELECT MAX(id) FROM questions")}, {"points", 2}});
    }
    // Ann is in C9 and the paper is saved for C9, so the link between them comes from the
    // dashboard's own data.
    const int64_t ann = AddExaminee("ann", "C9");
    // The id 0 makes a new paper. This time limit is in minutes, unlike the seconds of the papers
    // table.
    json saved = Dashboard("dashboard.papersave",
                           {{"id", "0"},
                            {"title", "Dashboard paper"},
                            {"timeLimitMin", "10"},
                            {"classes", "C9"},
                            {"shuffleOptions", "1"},
                            {"picks", picks.dump()},
                            {"draws", "[]"}},
                           formToken);
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const std::string paper = std::to_string(saved["id"].get<int64_t>());
    json published =
        Dashboard("dashboard.paperstate", {{"id", paper}, {"state", "published"}}, formToken);
    ASSERT_EQ(published["ok"], true) << published.dump();
    json codes = Dashboard("dashboard.papercodes", {{"id", paper}}, formToken);
    // One code, as ann is the only examinee of that class.
    ASSERT_EQ(codes["codes"].size(), 1u) << codes.dump();
    EXPECT_EQ(codes["codes"][0]["examineeId"], ann);
    std::string code = codes["codes"][0]["code"];

    // Typed in lower case with a dash, as examinees do.
    code = th::Lower(code.substr(0, 4) + "-" + code.substr(4));
    const int64_t attempt = StartAs("ann", code, std::stoll(paper));
    json a = Api("GET", "attempt", {{"attempt", std::to_string(attempt)}});
    ASSERT_EQ(a["questions"].size(), 5u);
    std::map<std::string, int64_t> ids;
    for (const auto& q : a["questions"]) {
        ids[q["kind"]] = q["id"];
        // Both choice questions have three options in the bank, and shuffling must not lose one.
        if (q["kind"] == "single" || q["kind"] == "multiple") {
            EXPECT_EQ(q["options"].size(), 3u) << q.dump();
        }
        // The page learns the number of blanks, which it needs to draw them, and not the texts.
        if (q["kind"] == "fill") {
            EXPECT_EQ(q["blanks"], 2);
        }
    }
    // The options are shuffled for this paper, but an answer names the original letter, so B is
    // right wherever it is shown.
    SaveAnswer(attempt, ids.at("single"), 1, "B");
    SaveAnswer(attempt, ids.at("multiple"), 1, "CA");
    // The bank's "对" has become the key T.
    SaveAnswer(attempt, ids.at("truefalse"), 1, "T");
    // Matching ignores case. The text is KIWI2 and not the first accepted one, which Checked would
    // take for a leak if an answer repeated it.
    SaveAnswer(attempt, ids.at("fill"), 1, R"(["kiwi2","PLUM"])");
    EXPECT_EQ(Api("POST", "handin", {{"attempt", std::to_string(attempt)}})["state"], "submitted");
    // Four right answers of 2000 each make 8000. The short question has no answer, but its 2000
    // count towards the maximum of 10000.
    EXPECT_EQ(AttemptColumn(attempt, "score"), "8000");
    EXPECT_EQ(AttemptColumn(attempt, "max_score"), "10000");
}

// ---- login and the session

TEST_F(Sitting, LoginAcceptsTheCodeAsTypedAndRefusesEverythingElse) {
    const int64_t paper = AddPaper();
    // Ann gets a code for a draft too. It is refused like a wrong one, so a code opens nothing
    // before its paper is published.
    const int64_t draft = AddPaper(PaperSpec{.state = "draft"});
    const int64_t ann = AddExaminee("ann", "C1", "photos/ann.png");
    // Bob exists but has no code, so the case with ann's code shows that a code works only with
    // its own login.
    AddExaminee("bob");
    AddCode(paper, ann, "ABCD2345");
    AddCode(draft, ann, "DRAFT234");
    struct Case {
        const char *login, *code;
        bool ok;
    };
    // The accepted cases differ in upper and lower case, dashes and spaces. Login and code are
    // both normalised before they are compared. The last case holds quotes and SQL, which have to
    // be taken as plain text.
    const Case cases[] = {
        {"ann", "ABCD2345", true},
        {"ann", "abcd-2345", true},
        {" ann ", "ab cd 23 45", true},
        {"ANN", "ABCD2345", true},
        {"ann", "ABCD2346", false},
        {"bob", "ABCD2345", false},
        {"nobody", "ABCD2345", false},
        {"ann", "", false},
        {"", "ABCD2345", false},
        {"ann", "DRAFT234", false},
        {"ann' OR '1'='1", "x' OR '1'='1", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.login) + " / " + c.code);
        // An address of its own each: the wrong ones must not make the next case wait.
        json j = LoginAs(c.login, c.code, c.ok ? 200 : 401, "10.1.0." + std::to_string(++n));
        EXPECT_EQ(j["ok"], c.ok);
        if (c.ok) {
            EXPECT_EQ(j["examinee"]["login"], "ann");
            EXPECT_EQ(j["examinee"]["className"], "C1");
            // True from the path in the row alone: this test writes no photo file.
            EXPECT_EQ(j["examinee"]["photo"], true);
            EXPECT_EQ(j["serverTime"], kT0);
            EXPECT_EQ(j["csrf"].get<std::string>().size(), 32u);
        } else {
            // The error and the message are the same for an unknown login, a wrong code and an
            // empty field, so the answer does not tell which logins exist.
            EXPECT_EQ(j["error"], "wrong");
            EXPECT_EQ(j["message"], "Wrong login or access code.");
            EXPECT_FALSE(j.value("message_zh", "").empty());
        }
    }
    // The cookie is the examinee's own, scoped to the exam's paths.
    site::WebAnswer a = Raw(ExamRequest("POST", "login", {{"login", "ann"}, {"code", "ABCD2345"}}));
    bool cookie = false;
    for (const auto& [k, v] : a.headers)
        if (k == "Set-Cookie" && v.rfind("THEXAM=", 0) == 0) {
            cookie = true;
            // With this path a browser does not send the cookie to the dashboard's /index.php.
            EXPECT_NE(v.find("Path=/exam/; HttpOnly; SameSite=Strict"), std::string::npos) << v;
        }
    EXPECT_TRUE(cookie);
}

TEST_F(Sitting, WrongCodesWaitPerAddressAndPerExamineeButRightOnesNeverWaitForOthers) {
    const int64_t paper = AddPaper();
    std::vector<int64_t> ids;
    // Twelve examinees: e0 for the limit per examinee, e2 to e11 for the ten wrong tries of one
    // address, e1 as the one who is not affected. Their codes run from RIGHT100 to RIGHT111.
    for (int i = 0; i < 12; ++i) {
        ids.push_back(AddExaminee("e" + std::to_string(i)));
        AddCode(paper, ids.back(), "RIGHT" + std::to_string(100 + i));
    }
    // Per examinee: five wrong codes from five addresses, then even the right one waits.
    for (int i = 0; i < 5; ++i)
        LoginAs("e0", "WRONG", 401, "10.2.0." + std::to_string(i + 1));
    // The address is new, so the wait can come only from the five wrong tries for e0, each made
    // from another address.
    json wait = LoginAs("e0", "RIGHT100", 429, "10.2.1.1");
    EXPECT_EQ(wait["error"], "wait");
    EXPECT_GT(wait["seconds"].get<int>(), 0);
    EXPECT_FALSE(wait.value("message_zh", "").empty());
    // ... while the other examinees log in.
    LoginAs("e1", "RIGHT101", 200, "10.2.1.1");
    // Per address: ten wrong codes of different examinees from one address, then it waits.
    for (int i = 2; i < 12; ++i)
        LoginAs("e" + std::to_string(i), "WRONG", 401, "10.3.0.1");
    // e2 has a single wrong try, well below five, so here the address is what waits. The next line
    // shows it: the same login and code pass from another address.
    EXPECT_EQ(LoginAs("e2", "RIGHT102", 429, "10.3.0.1")["error"], "wait");
    LoginAs("e2", "RIGHT102", 200, "10.3.0.2");

    // A room behind one address logging in at once: right codes are never held up.
    EmptyCache();
    // Counts the successful logins of all threads.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Holds the threads until the twelfth has arrived, so that the logins really overlap.
    std::latch go(12);
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            // Built by hand and given to Handle directly: LoginAs would change cookies and csrf
            // from twelve threads at once.
            site::WebRequest r;
            r.method = "POST";
            r.path = "/exam/api/login";
            r.fields = {{"login", "e" + std::to_string(i)},
                        {"code", "RIGHT" + std::to_string(100 + i)}};
            r.remoteAddr = "10.4.0.1";
            go.arrive_and_wait();
            // Each examinee logs in three times, so the address makes 36 logins, far more than the
            // ten wrong ones it may have. Any counting of right codes would show.
            for (int k = 0; k < 3; ++k)
                if (Checked(*site->Handle(r)).status == 200)
                    ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 36);
}

TEST_F(Sitting, ANewerLoginReplacesTheOlderSessionAndLogoutEndsIt) {
    const int64_t paper = AddPaper();
    const int64_t ann = AddExaminee("ann");
    AddCode(paper, ann, "ABCD2345");
    LoginAs("ann", "ABCD2345");
    // Cookies and token are saved together: the test plays two browsers by putting one pair or the
    // other back.
    const Fields first = cookies;
    const std::string firstCsrf = csrf;
    const int64_t attempt =
        Api("POST", "start", {{"paper", std::to_string(paper)}})["attempt"]["id"];
    // The second login has to come from a browser without the first one's cookie.
    cookies.clear();
    LoginAs("ann", "ABCD2345"); // another computer
    const Fields second = cookies;
    // Without two different sessions the rest of the test would prove nothing.
    ASSERT_NE(first, second);

    // The first computer's page: every call says why, also its saves.
    cookies = first;
    // With its own token the old session is refused because it was replaced, and not because of
    // the token.
    csrf = firstCsrf;
    json replaced = Api("GET", "me", {}, 401);
    // A different error from "login": the page can tell the examinee where the exam goes on and
    // need not show the login form.
    EXPECT_EQ(replaced["error"], "replaced");
    EXPECT_EQ(replaced["message"], "This exam was opened on another computer. This page no "
                                   "longer saves; continue there.");
    EXPECT_FALSE(replaced.value("message_zh", "").empty());
    const int64_t question = 1; // any: the session is refused before the request is looked at
    EXPECT_EQ(SaveAnswer(attempt, question, 1, "B", 401)["error"], "replaced");

    // The second one goes on with the same attempt.
    cookies = second;
    // The second session's token was overwritten above by the first one's, so it is fetched again.
    json me = Api("GET", "me");
    csrf = me["csrf"];
    ASSERT_EQ(me["papers"].size(), 1u);
    // The attempt belongs to the examinee and not to the session, so the work goes on after a
    // change of computer.
    EXPECT_EQ(me["papers"][0]["attempt"]["id"], attempt);
    EXPECT_EQ(me["papers"][0]["status"], "in_progress");

    // A POST without the session's form token is refused; logging out ends the session.
    EXPECT_EQ(Api("POST", "logout", {{"csrf", "x"}}, 403)["error"], "csrf");
    Api("POST", "logout");
    // Puts the cookie back in case the logout deleted it. The refusal then shows that the session
    // itself has ended, and not just that the browser forgot it.
    cookies = second;
    EXPECT_EQ(Api("GET", "me", {}, 401)["error"], "login");
    // Now without a cookie: the same error as for an ended session.
    cookies.clear();
    EXPECT_EQ(Api("GET", "time", {}, 401)["error"], "login");
}

// ---- papers, attempts and their deadlines

TEST_F(Sitting, MeListsThePapersOfTheCodeAndTheExamineesClassWithTheirStatus) {
    // The photo's path and its file are made separately: the row holds the path below the user
    // data folder, and the file is written next.
    const int64_t ann = AddExaminee("ann", "C1", "photos/ann.png");
    fs::create_directories(fs::path(config.userDataDir) / "photos");
    std::ofstream(fs::path(config.userDataDir) / "photos/ann.png", std::ios::binary) << kPng;
    struct Case {
        const char* name;
        PaperSpec spec;
        bool listed;
        const char* status;
    };
    // The clock stands at kT0. A window that ends exactly then is already over, so closesAt itself
    // no longer belongs to it. The paper of C2 has a code for ann and is still not listed: code
    // and class both have to fit.
    const Case cases[] = {
        {"open", {}, true, "open"},
        {"waiting", PaperSpec{.opensAt = kT0 + kMinute}, true, "waiting"},
        {"window over", PaperSpec{.closesAt = kT0}, true, "closed"},
        {"closed by the teacher", PaperSpec{.state = "closed"}, true, "closed"},
        {"another class", PaperSpec{.className = "C2"}, false, ""},
    };
    // Finds the case for a paper in the answer, whose order the test does not rely on.
    std::map<int64_t, const Case*> byId;
    for (const auto& c : cases) {
        int64_t p = AddPaper(c.spec);
        AddCode(p, ann, "SAME2345"); // one code may open several papers
        byId[p] = &c;
    }
    LoginAs("ann", "SAME2345");
    json me = Api("GET", "me");
    EXPECT_EQ(me["examinee"]["name"], "Name ann");
    EXPECT_EQ(me["csrf"], csrf);
    std::set<std::string> listed;
    for (const auto& p : me["papers"]) {
        const Case& c = *byId.at(p["id"].get<int64_t>());
        SCOPED_TRACE(c.name);
        listed.insert(c.name);
        EXPECT_EQ(p["status"], c.status);
        EXPECT_EQ(p["questionCount"], 6);
        // No paper has been started yet.
        EXPECT_TRUE(p["attempt"].is_null());
    }
    // Looks at the list from the other side: a paper that should be listed and is missing would
    // not show in the loop above.
    for (const auto& c : cases)
        EXPECT_EQ(listed.count(c.name), c.listed ? 1u : 0u) << c.name;

    // Raw, because the body is the image and not JSON.
    site::WebAnswer photo = Raw(ExamRequest("GET", "photo"));
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.body, kPng);
    // Ann is the only examinee, so no condition is needed. The session stays the same, so the 404
    // shows that the path is read anew for the call.
    Exec("UPDATE examinees SET photo_path = NULL");
    EXPECT_EQ(Api("GET", "photo", {}, 404)["error"], "photo");
}

TEST_F(Sitting, StartSetsTheDeadlineFromLimitWindowAndExtension) {
    const int64_t ann = AddExaminee("ann");
    struct Case {
        const char* name;
        PaperSpec spec;
        int64_t deadline; // 0: refused with error
        const char* error;
    };
    // The deadline is the earlier of the start plus the limit and the window's end. 1800 s give 30
    // minutes, long before the day is over; an hour against a window of 10 minutes gives 10.
    // Without either, kNoDeadline is stored. One millisecond before opensAt is still too early.
    const Case cases[] = {
        {"time limit", PaperSpec{.timeLimitS = 1800}, kT0 + 30 * kMinute, nullptr},
        {"window ends first", PaperSpec{.timeLimitS = 3600, .closesAt = kT0 + 10 * kMinute},
         kT0 + 10 * kMinute, nullptr},
        {"no limit: the window's end", PaperSpec{.timeLimitS = 0}, kT0 + 24 * 60 * kMinute,
         nullptr},
        {"neither", PaperSpec{.timeLimitS = 0, .closesAt = std::nullopt}, site::kNoDeadline,
         nullptr},
        {"not open yet", PaperSpec{.opensAt = kT0 + 1}, 0, "notyet"},
        {"window over", PaperSpec{.closesAt = kT0}, 0, "closed"},
        {"closed by the teacher", PaperSpec{.state = "closed"}, 0, "closed"},
    };
    std::vector<std::pair<const Case*, int64_t>> papers;
    // The codes are all made before the login, which opens the papers that have this code.
    for (const auto& c : cases) {
        papers.emplace_back(&c, AddPaper(c.spec));
        AddCode(papers.back().second, ann, "SAME2345");
    }
    LoginAs("ann", "SAME2345");
    for (const auto& [c, paper] : papers) {
        SCOPED_TRACE(c->name);
        // A refused start answers 409, and the error tells too early from too late.
        json s = Api("POST", "start", {{"paper", std::to_string(paper)}}, c->error ? 409 : 200);
        if (c->error) {
            EXPECT_EQ(s["error"], c->error);
            continue;
        }
        EXPECT_EQ(s["attempt"]["deadline"], c->deadline);
        EXPECT_EQ(s["attempt"]["state"], "open");
        // Started again (a reload, a second tab): the same attempt, the same time.
        now += kMinute;
        // The whole attempt is compared, so neither its id nor its deadline may move, though a
        // minute has passed since the first start.
        json again = Api("POST", "start", {{"paper", std::to_string(paper)}});
        EXPECT_EQ(again["attempt"], s["attempt"]);
        // The deadlines of the table count from kT0, so the clock goes back for the next paper.
        now -= kMinute;
        // An extension moves the deadline; none for an attempt without one.
        const int64_t id = s["attempt"]["id"];
        // 300 seconds add 300000 to the deadline. It may pass the window's end: in the second case
        // it moves from 10 to 15 minutes after kT0, while the window closes at 10. kNoDeadline
        // stays as it is.
        EXPECT_TRUE(site::ExtendAttempt(*db, id, 300));
        EXPECT_EQ(std::stoll(AttemptColumn(id, "deadline")),
                  c->deadline == site::kNoDeadline ? c->deadline : c->deadline + 300000);
    }
    // A paper the code did not open.
    const int64_t other = AddPaper();
    // The paper is published for ann's class and open, but she has no code for it, and the answer
    // is the same 404 as for something that does not exist.
    EXPECT_EQ(Api("POST", "start", {{"paper", std::to_string(other)}}, 404)["error"], "paper");
}

TEST_F(Sitting, TheAttemptShowsTheQuestionsInItsLayoutWithoutKeys) {
    const auto [paper, attempt] = AnnStarts(PaperSpec{.playLimit = 2, .shuffleOptions = true});
    json a = Api("GET", "attempt", {{"attempt", std::to_string(attempt)}});
    EXPECT_EQ(a["attempt"]["paperId"], paper);
    EXPECT_EQ(a["attempt"]["startedAt"], kT0);
    // An ASSERT, because the loop below uses the position in this list.
    ASSERT_EQ(a["questions"].size(), kSixKinds.size());
    // The options in the layout's order, each with its original letter.
    json layout = json::parse(AttemptColumn(attempt, "layout"));
    // Each entry of the layout has the question's id in q and the order of its options in o, as
    // indexes into the original list.
    for (size_t i = 0; i < layout.size(); ++i) {
        const json& q = a["questions"][i];
        EXPECT_EQ(q["id"], layout[i]["q"]);
        EXPECT_EQ(q["n"], i + 1);
        std::string shown, expected;
        for (const auto& o : q["options"])
            shown += o["letter"].get<std::string>();
        // An index becomes its letter: an order of 2, 0, 1 has to be shown as "CAB". Both texts
        // are empty for a question without options.
        for (const auto& o : layout[i]["o"])
            expected += static_cast<char>('A' + o.get<int>());
        EXPECT_EQ(shown, expected) << q.dump();
    }
    const auto ids = QuestionIds(attempt);
    for (const auto& q : a["questions"]) {
        if (q["kind"] == "fill") {
            EXPECT_EQ(q["blanks"], 2);
        }
        if (q["kind"] == "single") {
            EXPECT_EQ(q["points"], 2.0);
            ASSERT_EQ(q["media"].size(), 1u);
            EXPECT_EQ(q["media"][0]["mime"], "audio/mpeg");
            // The paper allows two plays and none has been used.
            EXPECT_EQ(q["media"][0]["playsLeft"], 2);
            // The page asks for a file by question and index, so the stored path stays on the
            // server.
            EXPECT_FALSE(q["media"][0].contains("path"));
        }
    }
    // The first blank is not the key's own text. The attempt sends saved answers back, and Checked
    // would take that text for a leak.
    SaveAnswer(attempt, ids.at("fill"), 1, R"(["kiwi","plum"])");
    a = Api("GET", "attempt", {{"attempt", std::to_string(attempt)}});
    EXPECT_EQ(a["answers"][std::to_string(ids.at("fill"))]["value"], R"(["kiwi","plum"])");
}

TEST_F(Sitting, NoCallReachesAnotherExamineesAttempt) {
    const int64_t paper = AddPaper();
    const int64_t ann = AddExaminee("ann"), bob = AddExaminee("bob");
    // Both may sit this paper, so the refusals below come from whose attempt it is and not from
    // the paper.
    AddCode(paper, ann, "ANNA2345");
    AddCode(paper, bob, "BOBB2345");
    const int64_t attempt = StartAs("ann", "ANNA2345", paper);
    const auto ids = QuestionIds(attempt);
    // The ticket has to be taken while ann is logged in; bob tries it later.
    const std::string url = Api("POST", "play",
                                {{"attempt", std::to_string(attempt)},
                                 {"question", std::to_string(ids.at("single"))},
                                 {"media", "0"}})["url"];
    // Bob logs in as another browser would, without ann's cookie.
    cookies.clear();
    LoginAs("bob", "BOBB2345");
    const std::string a = std::to_string(attempt), q = std::to_string(ids.at("single"));
    struct Case {
        const char *method, *path;
        Fields fields;
    };
    // The values are ones that ann could send herself. The answer is 404, so bob does not learn
    // that the attempt exists.
    const Case cases[] = {
        {"GET", "attempt", {{"attempt", a}}},
        {"GET", "time", {{"attempt", a}}},
        {"POST", "save", {{"attempt", a}, {"question", q}, {"seq", "9"}, {"value", "A"}}},
        {"POST", "play", {{"attempt", a}, {"question", q}, {"media", "0"}}},
        {"GET", "recording", {{"attempt", a}, {"question", q}}},
        {"POST", "handin", {{"attempt", a}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each call has to stop at the attempt, before it looks at the question, the media or the
        // recording.
        EXPECT_EQ(Api(c.method, c.path, c.fields, 404)["error"], "attempt");
    }
    // Ann's ticket is hers alone.
    EXPECT_EQ(Api("GET", "media", {{"ticket", url.substr(url.find('=') + 1)}}, 404)["error"],
              "ticket");
    // Bob's save had a high sequence and would have been stored if it had been let through. An
    // open state shows that his hand-in did nothing either.
    EXPECT_EQ(Stored(attempt, ids.at("single"), "value"), "<none>");
    EXPECT_EQ(AttemptColumn(attempt, "state"), "open");
}

// ---- saving

TEST_F(Sitting, TheHighestSequenceWinsAndARepeatChangesNothing) {
    const auto [paper, attempt] = AnnStarts();
    const int64_t single = QuestionIds(attempt).at("single");

    // Starts at 5 so that there is room for an older save below it.
    json s = SaveAnswer(attempt, single, 5, "B");
    EXPECT_EQ(s["seq"], 5);
    EXPECT_EQ(s["savedAt"], kT0);
    EXPECT_EQ(s["question"], single);
    // One second later, so that the time of the last contact differs from that of the first save.
    now += 1000;
    struct Case {
        int64_t seq;
        const char* value;
        int64_t storedSeq;
        const char* storedValue;
    };
    // Each row is sent to what the one before it left. A save with 3 or 5 does not pass the stored
    // 5 and changes nothing; 6 and 7 do. An empty value is an answer taken back: the row stays and
    // keeps its sequence.
    const Case cases[] = {
        {3, "C", 5, "B"}, // an older save arriving late
        {5, "A", 5, "B"}, // the same save sent twice: the first one stands
        {6, "a", 6, "A"}, // normalised
        {7, "", 7, ""},   // withdrawn
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        // A late save is no error: it gets 200 and the stored sequence, from which the page can
        // see that the server has something newer.
        EXPECT_EQ(SaveAnswer(attempt, single, c.seq, c.value)["seq"], c.storedSeq);
        EXPECT_EQ(Stored(attempt, single, "seq"), std::to_string(c.storedSeq));
        EXPECT_EQ(Stored(attempt, single, "value"), c.storedValue);
    }
    // The page's last contact.
    EXPECT_EQ(cache->Get(site::PresenceKey(attempt)).value_or(""), std::to_string(kT0 + 1000));
    EXPECT_LE(cache->Ttl(site::PresenceKey(attempt)), site::kPresenceSeconds);

    // Malformed answers and requests change nothing.
    const auto ids = QuestionIds(attempt);
    struct Bad {
        int64_t question;
        const char* seq;
        const char* value;
        const char* error;
    };
    // The sequence 8 is above the stored 7, so a valid value would be taken and each refusal is
    // due to the value. In the last three rows the value is fine and the sequence is not: it has
    // to be a number above 0. The two faults have different errors.
    const Bad bad[] = {
        {single, "8", "D", "value"},                      // not among the options
        {single, "8", "AB", "value"},                     // two letters for one choice
        {ids.at("multiple"), "8", "AZ", "value"},         //
        {ids.at("truefalse"), "8", "maybe", "value"},     //
        {ids.at("fill"), "8", R"(["one"])", "value"},     // one blank of two
        {ids.at("spoken"), "8", "recordings/x", "value"}, // only a recording sets it
        {single, "0", "A", "request"},                    //
        {single, "-1", "A", "request"},                   //
        {single, "x", "A", "request"},                    //
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.seq) + " " + b.value);
        EXPECT_EQ(Api("POST", "save",
                      {{"attempt", std::to_string(attempt)},
                       {"question", std::to_string(b.question)},
                       {"seq", b.seq},
                       {"value", b.value}},
                      400)["error"],
                  b.error);
    }
    // A question that is not part of the attempt gives 404, not 400.
    EXPECT_EQ(SaveAnswer(attempt, 999999, 9, "A", 404)["error"], "question");
    // None of the refused saves has used up its sequence.
    EXPECT_EQ(Stored(attempt, single, "seq"), "7");
    EXPECT_EQ(Api("POST", "save",
                  {{"attempt", std::to_string(attempt)},
                   {"question", std::to_string(single)},
                   {"seq", "9"},
                   {"value", std::string(30000, 'x')}},
                  400)["error"],
              "value");
}

TEST_F(Sitting, ConcurrentSavesOfOneQuestionKeepTheHighestSequence) {
    const auto [paper, attempt] = AnnStarts();
    const int64_t multiple = QuestionIds(attempt).at("multiple");
    // One value per thread, no two alike, so the stored value tells which save won.
    const char* values[] = {"A", "B", "C", "D", "AB", "AC", "AD", "BC", "BD", "CD", "ABC", "ABD"};
    // The rounds send 1 to 12, 101 to 112 and 201 to 212. The first meets a question without a
    // row, the later ones a row that has to be updated.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        std::latch go(12);
        std::atomic<int> failed{0};
        for (int i = 0; i < 12; ++i)
            threads.emplace_back([&, i] {
                // Built in the thread, which only reads csrf and cookies. Raw would write to the
                // cookies, so the request goes to Handle directly.
                site::WebRequest r = ExamRequest("POST", "save",
                                                 {{"attempt", std::to_string(attempt)},
                                                  {"question", std::to_string(multiple)},
                                                  {"seq", std::to_string(round * 100 + i + 1)},
                                                  {"value", values[i]}});
                go.arrive_and_wait();
                site::WebAnswer a = Checked(*site->Handle(r));
                // No Json here, so that a broken body counts as a failure of this thread instead
                // of being reported from inside it.
                json j = json::parse(a.body, nullptr, false);
                // Each answer names a sequence at least its own: never lower than what it sent.
                if (a.status != 200 || j["seq"].get<int64_t>() < round * 100 + i + 1)
                    ++failed;
            });
        // Join first: the row is final only when the last save has been answered.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failed, 0);
        // The highest of the round has to win in whatever order the threads ran: 12, then 112,
        // then 212.
        EXPECT_EQ(Stored(attempt, multiple, "seq"), std::to_string(round * 100 + 12));
        // Sequence and value have to come from the same save, here the twelfth, "ABD".
        EXPECT_EQ(Stored(attempt, multiple, "value"), values[11]);
    }
}

TEST_F(Sitting, SavesAreTakenUntilTheGraceAfterTheDeadlineThenRefusedWithTheTime) {
    const auto [paper, attempt] = AnnStarts(PaperSpec{.timeLimitS = 600});
    const int64_t single = QuestionIds(attempt).at("single");
    // The limit of 600 s counted from the start at kT0, long before the window's end.
    const int64_t deadline = kT0 + 600000;

    // The last millisecond at which a save is taken; the test then goes one further.
    now = deadline + site::kSaveGraceMs; // a save in flight at the deadline
    EXPECT_EQ(SaveAnswer(attempt, single, 1, "B")["seq"], 1);
    now = deadline + site::kSaveGraceMs + 1;
    json late = SaveAnswer(attempt, single, 2, "C", 409);
    // The same error code as for a paper whose window is over. The message says which it was.
    EXPECT_EQ(late["error"], "closed");
    EXPECT_EQ(
        late["message"], "Time is up: the exam was closed at " + [&] {
            // The message names the deadline and not the end of the grace. The time is written in
            // local time, so the test formats it the same way, from seconds.
            std::time_t t = deadline / 1000;
            char out[16];
            std::strftime(out, sizeof out, "%H:%M:%S", std::localtime(&t));
            return std::string(out);
        }() + "; this answer was not accepted.");
    EXPECT_FALSE(late.value("message_zh", "").empty());
    // A save the server already holds is acknowledged again (the page resends it after a
    // reconnect): it is in.
    EXPECT_EQ(SaveAnswer(attempt, single, 1, "B")["seq"], 1);
    // The refused C of sequence 2 left no trace.
    EXPECT_EQ(Stored(attempt, single, "value"), "B");
    // The page shows the attempt as over before the sweep comes by; start does not reopen it.
    json me = Api("GET", "me");
    // Nothing has closed the attempt in the database yet: the status comes from the clock and the
    // deadline.
    EXPECT_EQ(me["papers"][0]["status"], "closed");
    EXPECT_EQ(me["papers"][0]["attempt"]["state"], "expired");
    EXPECT_EQ(Api("POST", "start", {{"paper", std::to_string(paper)}}, 409)["error"], "closed");
}

// ---- closing and grading

TEST_F(Sitting, HandInGradesTheObjectiveAnswersOnce) {
    struct Case {
        const char* name;
        bool partialCredit;
        const char* multiple;
        int64_t score;
    };
    // The key of the multiple question is AC for 3000, added to the 3000 of the others. A alone is
    // half of it: nothing without partial credit, 1500 with it, which makes 4500. In AB the wrong
    // B takes that half away again. CA is complete in any order and makes 6000.
    const Case cases[] = {
        // single B right (2000), truefalse wrong (0), fill one blank of two (1000)
        {"all or nothing", false, "A", 3000},
        {"partial credit", true, "A", 4500},
        {"partial credit, a wrong letter", true, "AB", 3000},
        {"multiple right", false, "CA", 6000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A paper and an examinee per case, since an attempt can be handed in only once.
        const int64_t paper = AddPaper(PaperSpec{.partialCredit = c.partialCredit});
        const std::string login = "e" + std::to_string(++n);
        AddCode(paper, AddExaminee(login), "CODE2345");
        // Each examinee comes with a new browser, or the login would carry the cookie of the one
        // before.
        cookies.clear();
        const int64_t attempt = StartAs(login, "CODE2345", paper);
        const auto ids = QuestionIds(attempt);
        SaveAnswer(attempt, ids.at("single"), 1, "B");
        SaveAnswer(attempt, ids.at("multiple"), 1, c.multiple);
        SaveAnswer(attempt, ids.at("truefalse"), 1, "F");
        // Full-width letters and a space at the end still match KIWI2. "pear" is not "plum", so
        // one blank of two gives 1000 of the 2000.
        SaveAnswer(attempt, ids.at("fill"), 1, R"(["ＫＩＷＩ２ ","pear"])");
        SaveAnswer(attempt, ids.at("short"), 1, "my essay");
        now += kMinute;
        json h = Api("POST", "handin", {{"attempt", std::to_string(attempt)}});
        EXPECT_EQ(h["state"], "submitted");
        // A hand-in before the deadline closes at its own time.
        EXPECT_EQ(h["closedAt"], now.load());
        EXPECT_EQ(AttemptColumn(attempt, "score"), std::to_string(c.score));
        // The whole paper counts, with the short and the spoken question that no one has graded
        // yet.
        EXPECT_EQ(AttemptColumn(attempt, "max_score"), "18000");
        EXPECT_EQ(AttemptColumn(attempt, "graded"), "0"); // the essay waits for a teacher
        // No points at all rather than 0, so an essay not graded yet can be told from one that
        // earned nothing.
        EXPECT_EQ(Stored(attempt, ids.at("short"), "points"), "<none>");
        EXPECT_EQ(Stored(attempt, ids.at("fill"), "points"), "1000");

        // Handed in: the same answer again, no more saves, no new start.
        now += kMinute;
        // A second hand-in, as from a double click or a repeated request, is no error. It gives
        // the first closing time though the clock has moved on.
        json again = Api("POST", "handin", {{"attempt", std::to_string(attempt)}});
        EXPECT_EQ(again["closedAt"], h["closedAt"]);
        // A newer sequence does not help once the attempt is closed. The time is not up yet, so
        // the message has to name the hand-in.
        json late = SaveAnswer(attempt, ids.at("single"), 2, "A", 409);
        EXPECT_EQ(late["error"], "closed");
        EXPECT_NE(late["message"].get<std::string>().find("handed in"), std::string::npos);
        EXPECT_EQ(Api("POST", "start", {{"paper", std::to_string(paper)}}, 409)["error"],
                  "handedin");
        // Different from the "closed" that an attempt gets when its time ran out.
        EXPECT_EQ(Api("GET", "me")["papers"][0]["status"], "handed_in");
        // Still readable, read-only.
        EXPECT_EQ(Api("GET", "attempt", {{"attempt", std::to_string(attempt)}})["attempt"]["state"],
                  "submitted");
    }
}

TEST_F(Sitting, TheSweepClosesAndGradesAttemptsPastDeadlineAndGrace) {
    // Only kinds that are graded without a teacher, single and truefalse, so the sweep can finish
    // the grading.
    const int64_t paper = AddPaper(PaperSpec{.timeLimitS = 600}, {kSixKinds[0], kSixKinds[2]});
    std::vector<int64_t> attempts;
    for (const char* login : {"ann", "bob", "cid"}) {
        AddCode(paper, AddExaminee(login), "CODE2345");
        cookies.clear();
        // Cid logs in last, so the cookies stay those of cid for the hand-in at the end.
        attempts.push_back(StartAs(login, "CODE2345", paper));
        const auto ids = QuestionIds(attempts.back());
        SaveAnswer(attempts.back(), ids.at("single"), 1, "B");
        SaveAnswer(attempts.back(), ids.at("truefalse"), 1, "T");
    }
    EXPECT_TRUE(site::ExtendAttempt(*db, attempts[1], 120)); // bob has two minutes more
    const int64_t deadline = kT0 + 600000;

    // At exactly the end of the grace a save may still arrive, so nothing is closed yet.
    EXPECT_EQ(site::CloseOverdueAttempts(*db, deadline + site::kSaveGraceMs), 0);
    now = deadline + site::kSaveGraceMs + 1;
    // Ann and cid; bob's time is longer. This call reads the fixture's clock, while the free
    // function is given its time.
    EXPECT_EQ(site->CloseOverdueAttempts(), 2); // the site's own clock
    for (int64_t a : {attempts[0], attempts[2]}) {
        EXPECT_EQ(AttemptColumn(a, "state"), "expired");
        // The attempt ends at its deadline and not when the sweep happened to come by, so the
        // grace does not look like extra time.
        EXPECT_EQ(AttemptColumn(a, "closed_at"), std::to_string(deadline));
        // 2000 for single and 1000 for truefalse.
        EXPECT_EQ(AttemptColumn(a, "score"), "3000");
        EXPECT_EQ(AttemptColumn(a, "graded"), "1");
    }
    EXPECT_EQ(AttemptColumn(attempts[1], "state"), "open");
    // At the same time again, nothing is left to close: those two are done and bob is not yet due.
    EXPECT_EQ(site::CloseOverdueAttempts(*db, now), 0);
    // Bob's deadline is 120000 later and gets its own grace. The time is passed in, and the site's
    // clock does not move.
    EXPECT_EQ(site::CloseOverdueAttempts(*db, deadline + 120000 + site::kSaveGraceMs + 1), 1);
    EXPECT_EQ(AttemptColumn(attempts[1], "closed_at"), std::to_string(deadline + 120000));
    // A hand-in after the sweep reports what the sweep did.
    json h = Api("POST", "handin", {{"attempt", std::to_string(attempts[2])}});
    // No error and no new closing: the state stays expired, so a late hand-in cannot turn into one
    // in time.
    EXPECT_EQ(h["state"], "expired");
    EXPECT_EQ(h["closedAt"], deadline);
}

// ---- media and recordings

TEST_F(Sitting, PlaysAreCountedUpToTheLimitAndTheTicketServesRanges) {
    const auto [paper, attempt] = AnnStarts(PaperSpec{.timeLimitS = 600, .playLimit = 2});
    const auto ids = QuestionIds(attempt);
    // Used for the three calls that count, so they all mean the same file.
    const Fields play = {{"attempt", std::to_string(attempt)},
                         {"question", std::to_string(ids.at("single"))},
                         {"media", "0"}};
    // Kept because its ticket is used below, when the plays are used up.
    json first = Api("POST", "play", play);
    EXPECT_EQ(first["playsLeft"], 1);
    EXPECT_EQ(Api("POST", "play", play)["playsLeft"], 0);
    // The third call is refused and not counted: the number in the database stays at 2.
    EXPECT_EQ(Api("POST", "play", play, 409)["error"], "plays");
    EXPECT_EQ(Count("SELECT plays FROM media_plays"), 2);
    // The page sees the same rest after a reload, so a reload does not give the plays back.
    json a = Api("GET", "attempt", {{"attempt", std::to_string(attempt)}});
    for (const auto& q : a["questions"])
        if (q["kind"] == "single") {
            EXPECT_EQ(q["media"][0]["playsLeft"], 0);
        }
    // The question has one file, with index 0. An index beyond that is not found, which is another
    // error than a play too many.
    EXPECT_EQ(Api("POST", "play",
                  {{"attempt", std::to_string(attempt)},
                   {"question", std::to_string(ids.at("single"))},
                   {"media", "1"}},
                  404)["error"],
              "media");

    // The first ticket still serves the file, whole and by ranges, as often as asked.
    const std::string url = first["url"];
    ASSERT_EQ(url.rfind("/exam/api/media?ticket=", 0), 0u);
    // The examinee's own ticket, cut out of the address.
    const Fields ticket = {{"ticket", url.substr(url.find('=') + 1)}};
    struct Case {
        const char* range;
        int status;
        const char* body;
    };
    // The file has 16 bytes. Both ends of a range count, so 2-5 gives four characters; -3 means
    // the last three; 99 lies beyond the end and gives 416 with an empty body.
    const Case cases[] = {
        {"", 200, "0123456789abcdef"},
        {"bytes=2-5", 206, "2345"},
        {"bytes=-3", 206, "def"},
        {"bytes=99-", 416, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // A request per range, with the same ticket: asking for parts, as a player does, takes no
        // further play.
        site::WebRequest r = ExamRequest("GET", "media", ticket);
        r.range = c.range;
        site::WebAnswer m = Raw(r);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.body, c.body);
        if (c.status != 416) {
            EXPECT_EQ(m.contentType, "audio/mpeg");
        }
    }
    // A ticket of the usual length that was not given out.
    EXPECT_EQ(Api("GET", "media", {{"ticket", std::string(32, 'a')}}, 404)["error"], "ticket");
    // Once the attempt is closed, the ticket serves nothing.
    Api("POST", "handin", {{"attempt", std::to_string(attempt)}});
    // The ticket depends on the attempt being open and not on its own age alone.
    EXPECT_EQ(Api("GET", "media", ticket, 404)["error"], "ticket");
}

TEST_F(Sitting, ARecordingIsStoredKeptByTheSweepAndReplacedOnesGo) {
    const auto [paper, attempt] = AnnStarts();
    const auto ids = QuestionIds(attempt);
    const int64_t spoken = ids.at("spoken");
    // Each attempt has its own folder, so the test can count the files it left.
    const fs::path folder = fs::path(config.userDataDir) / "recordings" / std::to_string(attempt);

    json r = Record(attempt, spoken, 3, kWebm);
    // The path is made of the attempt, the question, the sequence and the kind. With the sequence
    // in it, a new recording does not overwrite the one before.
    const std::string first =
        "recordings/" + std::to_string(attempt) + "/" + std::to_string(spoken) + "-3.webm";
    EXPECT_EQ(r["value"], first);
    EXPECT_EQ(r["seq"], 3);
    EXPECT_EQ(Stored(attempt, spoken, "value"), first);
    // Read from disk, since the row alone would not show that the file arrived whole.
    EXPECT_EQ(testsupport::ReadFile(config.userDataDir + "/" + first), kWebm);
    site::WebRequest get =
        ExamRequest("GET", "recording",
                    {{"attempt", std::to_string(attempt)}, {"question", std::to_string(spoken)}});
    // The first four bytes, with both ends counted.
    get.range = "bytes=0-3";
    site::WebAnswer part = Raw(get);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, kWebm.substr(0, 4));
    EXPECT_EQ(part.contentType, "audio/webm");

    // Refused: older or repeated (nothing written), not audio, not a spoken question.
    EXPECT_EQ(Record(attempt, spoken, 3, "OggS other")["value"], first);
    EXPECT_EQ(Record(attempt, spoken, 2, "OggS other")["seq"], 3);
    // Refused for its content. It does not use up the sequence: the second take below is sent with
    // 4 and is taken.
    EXPECT_EQ(Record(attempt, spoken, 4, "<html>", 400)["error"], "file");
    // A recording for a question that takes text is a wrong value, though the file itself is fine.
    EXPECT_EQ(Record(attempt, ids.at("short"), 4, kWebm, 400)["error"], "value");
    // Still the first file alone: the four calls left nothing behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // A new recording replaces the answer; the sweep removes the old one, keeps the new.
    const std::string ogg = "OggS second take";
    const std::string second =
        "recordings/" + std::to_string(attempt) + "/" + std::to_string(spoken) + "-4.ogg";
    // The answer changes its path at once, while the old file stays until the sweep.
    EXPECT_EQ(Record(attempt, spoken, 4, ogg)["value"], second);
    // A file no answer names (a crash between the file and its row) goes too.
    std::ofstream(folder / "999-1.webm", std::ios::binary) << kWebm;
    // With 0, files written just now are removed as well, as the counts show.
    site::SweepReport swept = site->Sweep(site::SweepOptions{0});
    // Two files go, one under each count: the recording that was replaced and the one that no
    // answer names.
    EXPECT_EQ(swept.filesRemoved, 1);
    EXPECT_EQ(swept.orphansRemoved, 1);
    EXPECT_FALSE(fs::exists(fs::path(config.userDataDir) / first));
    EXPECT_EQ(testsupport::ReadFile(config.userDataDir + "/" + second), ogg);

    // Too late: refused, nothing left behind.
    now = kT0 + 3600000 + site::kSaveGraceMs + 1;
    // One millisecond after the grace of the one-hour limit.
    EXPECT_EQ(Record(attempt, spoken, 5, kWebm, 409)["error"], "closed");
    // The second take only.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // Closes the attempt, so the next sweep runs against an ended exam.
    site->CloseOverdueAttempts();
    EXPECT_EQ(Stored(attempt, spoken, "points"), "<none>"); // a teacher grades it
    // The recording has to outlive the attempt, because the teacher still needs to hear it.
    EXPECT_EQ(site->Sweep(site::SweepOptions{0}).filesRemoved, 0);
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / second));
}

// Over the site's web server: a recording arrives as multipart up to its limit, the other
// forms are small.
TEST_F(Sitting, BodiesAreBoundedPerCallOverHttp) {
    const auto [paper, attempt] = AnnStarts();
    const int64_t spoken = QuestionIds(attempt).at("spoken");
    const int64_t single = QuestionIds(attempt).at("single");
    // The other tests call Handle directly. The limits on a body belong to the web server, so this
    // one goes through a real socket.
    site::WebServerOptions w;
    w.address = "127.0.0.1";
    // With 0 the system picks a free port, which server.Port() gives after the start.
    w.port = 0;
    w.upstreamPort = 1; // nothing is forwarded here
    w.log = [](const std::string&) {};
    site::WebServer server(*site, w);
    server.Start();
    httplib::Client http("127.0.0.1", server.Port());
    http.set_read_timeout(30, 0);
    // The client keeps no cookies, so the session's is copied from the fixture, where the login
    // put it.
    httplib::Headers cookie;
    for (const auto& [k, v] : cookies)
        if (k == "THEXAM")
            cookie.emplace("Cookie", k + "=" + v);
    const std::string a = std::to_string(attempt);

    // Sends a recording of exactly this size, its first bytes included. The size is also the
    // sequence: a larger one would win if it were taken, so the stored sequence tells which was.
    auto record = [&](size_t size) {
        std::string audio = kWebm + std::string(size - kWebm.size(), 'x');
        httplib::MultipartFormDataItems items = {{"csrf", csrf, "", ""},
                                                 {"attempt", a, "", ""},
                                                 {"question", std::to_string(spoken), "", ""},
                                                 {"seq", std::to_string(size), "", ""},
                                                 {"file", audio, "a.webm", "audio/webm"}};
        return http.Post("/exam/api/record", cookie, items);
    };
    // 8 MiB, that is 8388608 bytes of audio, still pass; the rest of the form comes on top of
    // them.
    auto full = record(8u << 20);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200) << full->body;
    EXPECT_EQ(fs::file_size(fs::path(config.userDataDir) /
                            json::parse(full->body)["value"].get<std::string>()),
              8u << 20);
    // Refused from its head: the server may close before the client has sent it all.
    auto over = record((8u << 20) + (64u << 10));
    // Without an answer there is no status to check. The stored sequence and the number of files
    // below then have to show the refusal.
    if (over) {
        EXPECT_EQ(over->status, 413);
    }
    EXPECT_EQ(Stored(attempt, spoken, "seq"), std::to_string(8u << 20));
    // Nothing of the refused recording is left in the folder, not even a part.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(config.userDataDir) / "recordings" / a),
                            fs::directory_iterator()),
              1);

    auto save = [&](const std::string& value) {
        return http.Post("/exam/api/save", cookie,
                         httplib::Params{{"csrf", csrf},
                                         {"attempt", a},
                                         {"question", std::to_string(single)},
                                         {"seq", "1"},
                                         {"value", value}});
    };
    auto small = save("B");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
    // 66560 bytes, far less than the recording that passed: the bound depends on the call and not
    // on the server as a whole.
    auto large = save(std::string(65u << 10, 'B'));
    if (large) {
        EXPECT_EQ(large->status, 413);
    }
    EXPECT_EQ(Stored(attempt, single, "value"), "B");
    // The server works on *site, so it is stopped while the fixture still holds it.
    server.Stop();
}

} // namespace
} // namespace sitetest
