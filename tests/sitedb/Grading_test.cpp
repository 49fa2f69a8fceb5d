// After the exam, against a real MariaDB and Redis: grading by hand with comments, overrides
// of automatic grades with a reason, when the scores are final, their release to the
// examinees (whose every answer before it is read for keys and explanations), the statistics
// of a fixture computed by hand, and the exports read back by a reader of their own.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/Papers.h"
#include "site/core/Sitting.h"
#include "tests/support/ChildRun.h"

#include <atomic>
#include <filesystem>

namespace sitetest {
namespace {
namespace fs = std::filesystem;

// Times here are milliseconds since the Unix epoch, UTC. AddAttempt starts its attempts at kT0, so
// a closing of kT0 + n * kMinute means n minutes were used, and the tests state their expected
// durations that way.
constexpr int64_t kT0 = 1767225600000; // 2026-01-01 00:00:00 UTC
constexpr int64_t kMinute = 60000;

// Texts that only a key or an explanation holds.
const char* const kSecrets[] = {"ANALYSIS-SECRET", "REFERENCE-SECRET", "\"analysis\"", "\"key\""};

// One row for AddPaper to insert into paper_questions. points counts thousandths of a point, as
// the database does: 2000 is 2 points, while the JSON replies and the exports speak in whole
// points.
struct Q {
    const char* kind;
    const char* options; // as published: [{"letter","text"}]
    const char* key;
    int64_t points;
};

// The default paper: 2 + 2 + 4 = 8 points, two kinds graded automatically and one by a teacher.
// The reference answer of the short question starts with a text from kSecrets, so a reply that
// carries it is noticed by the scan in Exam.
const std::vector<Q> kThree = {
    {"single",
     R"([{"letter":"A","text":"甲"},{"letter":"B","text":"乙"},{"letter":"C","text":"丙"}])", "B",
     2000},
    {"multiple",
     R"([{"letter":"A","text":"a"},{"letter":"B","text":"b"},{"letter":"C","text":"c"},)"
     R"({"letter":"D","text":"d"}])",
     "AC", 2000},
    {"short", "[]", "REFERENCE-SECRET 参考答案", 4000},
};

// Fixture of the tests below. It writes papers, examinees and most attempts straight into the
// database and then talks to the site through Handle or Send, keeping a teacher's session
// (dashCookie, dashCsrf) apart from the examinee's (cookies, examCsrf), so both can be logged in
// at once.
class Grading : public SiteTest {
protected:
    // The clock is put into config before the site is built from it, so the site's time is the now
    // member. The ids are read last because the accounts t1 and t2 must exist first.
    void SetUp() override {
        SiteTest::SetUp();
        config.clock = [this] { return now.load(); };
        site = std::make_unique<site::ExamSite>(config);
        AddUser("t1", "teacher-one-pw");
        AddUser("t2", "teacher-two-pw");
        db = std::make_unique<site::Database>(
            site::DbOptions{"127.0.0.1", config.dbPort, "root", "", config.dbName});
        cache = std::make_unique<site::Cache>(
            site::CacheOptions{"127.0.0.1", config.redisPort, config.redisPassword});
        t1 = UserId("t1");
        t2 = UserId("t2");
        admin = UserId("admin");
    }
    // Exam merely collects what it finds in leaks; the failure is raised here, once per test, with
    // the call and the start of the body for each find. A test that leaves checkLeaks off passes
    // this trivially.
    void TearDown() override { EXPECT_TRUE(leaks.empty()) << leaks; }

    // Gives 0 for an unknown name. AddPaper reads an owner of 0 as "t1", so a missing account
    // would not show up there as an error. The double dereference unwraps the optional row first,
    // then the nullable column.
    int64_t UserId(const std::string& name) {
        auto row = db->Acquire()->QueryOne("SELECT id FROM users WHERE name = ?", {name});
        return row ? std::stoll(*(*row)[0]) : 0;
    }

    // A dashboard session of the account, as the login writes it.
    void LogIn(int64_t user) {
        // The session carries the account's current auth_generation, read fresh on each call, so
        // that it matches the row in users.
        auto row =
            db->Acquire()->QueryOne("SELECT auth_generation FROM users WHERE id = ?", {user});
        // An ASSERT leaves just this function, not the calling test: after a failure here the
        // previous dashCookie and dashCsrf stay in force.
        ASSERT_TRUE(row);
        const std::string sid = site::RandomToken(32);
        dashCsrf = site::RandomToken(32);
        // The session lives in the cache for 3600 seconds under the token that becomes the
        // cookie's value. A second LogIn replaces dashCookie and dashCsrf, so later calls through
        // DashRaw act as the account that logged in last.
        cache->SetEx("dash:" + sid,
                     json{{"user", user},
                          {"csrf", dashCsrf},
                          {"mustChange", false},
                          {"generation", std::stoll(*(*row)[0])}}
                         .dump(),
                     3600);
        dashCookie = {site::kDashCookie, sid};
    }

    // Sends one dashboard call as the account of the last LogIn. The task travels in the query for
    // both methods; the values go to the query for GET and to the form otherwise, together with
    // the session's csrf token.
    site::WebAnswer DashRaw(const std::string& method, const std::string& task, Fields values,
                            const std::string& range = "") {
        site::WebRequest r;
        r.method = method;
        r.path = "/index.php";
        r.query = {{"option", "com_exams"}, {"task", "dashboard." + task}};
        if (method == "GET") {
            r.query.insert(r.query.end(), values.begin(), values.end());
        } else {
            r.fields = std::move(values);
            r.fields.emplace_back("csrf", dashCsrf);
        }
        r.cookies = {dashCookie};
        r.remoteAddr = "127.0.0.1";
        r.range = range;
        auto a = site->Handle(r);
        // An empty result means the site did not take the request at all, which is different from
        // an error status. It throws, since a test could not go on with no answer.
        if (!a)
            throw std::runtime_error("the site did not take " + task);
        // Kept in a member so that tests can check the status after Get, Post or GradeOne, which
        // return just the JSON. It holds the last dashboard call's status, so check it before
        // making the next one.
        status = a->status;
        return *a;
    }
    json Get(const std::string& task, Fields query) {
        return Json(DashRaw("GET", task, std::move(query)));
    }
    json Post(const std::string& task, Fields fields) {
        return Json(DashRaw("POST", task, std::move(fields)));
    }
    // Points are passed as text so that malformed numbers such as "1,5" can be sent too. Comment
    // and reason are sent even when empty, so an empty reason has to count as none given.
    json GradeOne(int64_t attempt, int64_t question, const std::string& points,
                  const std::string& comment = "", const std::string& reason = "") {
        return Post("grade", {{"attempt", std::to_string(attempt)},
                              {"question", std::to_string(question)},
                              {"points", points},
                              {"comment", comment},
                              {"reason", reason}});
    }

    // Insert and LastInsertId use the same connection, because the last insert id is kept per
    // connection; a second Acquire could answer with another one's id.
    int64_t AddExaminee(const std::string& login, const std::string& name, const std::string& cls) {
        auto c = db->Acquire();
        c->Exec("INSERT INTO examinees (login, name, class_name) VALUES (?, ?, ?)",
                {login, name, cls});
        return static_cast<int64_t>(c->LastInsertId());
    }

    // A published paper of t1 (or owner) for class cls; its question ids in order.
    int64_t AddPaper(std::vector<int64_t>& questions, const std::vector<Q>& qs = kThree,
                     int64_t owner = 0, const std::string& cls = "一班") {
        auto c = db->Acquire();
        c->Exec("INSERT INTO papers (owner_id, title, state, created_at, updated_at)"
                " VALUES (?, '期中考试', 'published', 0, 0)",
                {owner ? owner : t1});
        const auto paper = static_cast<int64_t>(c->LastInsertId());
        // The paper is open to cls and to 二班, which the statistics fixture needs for its two
        // classes. IGNORE covers the case that cls is 二班 itself and the loop gives the same pair
        // twice.
        for (const std::string& k : {cls, std::string("二班")})
            c->Exec("INSERT IGNORE INTO paper_classes (paper_id, class_name) VALUES (?, ?)",
                    {paper, k});
        // Positions count from 1 in the order of qs, and questions is emptied first, so
        // questions[i] is the id of qs[i]. The analysis of each question contains a text from
        // kSecrets for the scan in Exam.
        int64_t position = 0;
        questions.clear();
        for (const Q& q : qs) {
            c->Exec("INSERT INTO paper_questions (paper_id, position, kind, title, options,"
                    " answer_key, analysis, points, media) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]')",
                    {paper, ++position, std::string(q.kind), "题目 " + std::string(q.kind),
                     std::string(q.options), std::string(q.key),
                     "ANALYSIS-SECRET " + std::string(q.kind), q.points});
            questions.push_back(static_cast<int64_t>(c->LastInsertId()));
        }
        return paper;
    }

    // An attempt of all the paper's questions with these answers (question -> value; a
    // missing question has no answer row), closed (and graded automatically) unless state is
    // "open".
    int64_t AddAttempt(int64_t paper, int64_t examinee, const std::vector<int64_t>& questions,
                       const std::map<int64_t, std::string>& answers, int64_t closedAt,
                       const std::string& state = "submitted") {
        // The layout lists the questions in paper order with an empty option order, and max adds
        // up their points: 8000 for kThree. Both are stored with the attempt.
        json layout = json::array();
        int64_t max = 0;
        auto c = db->Acquire();
        for (int64_t q : questions) {
            layout.push_back({{"q", q}, {"o", json::array()}});
            auto p = c->QueryOne("SELECT points FROM paper_questions WHERE id = ?", {q});
            max += std::stoll(*(*p)[0]);
        }
        c->Exec("INSERT INTO attempts (paper_id, examinee_id, seed, layout, started_at, deadline,"
                " max_score) VALUES (?, ?, 1, ?, ?, ?, ?)",
                {paper, examinee, layout.dump(), kT0, site::kNoDeadline, max});
        const auto attempt = static_cast<int64_t>(c->LastInsertId());
        // The answers go in before the attempt is closed, since closing grades what is there. A
        // question left out of the map gets no row, which differs from a row with an empty value,
        // an answer that was withdrawn.
        for (const auto& [q, value] : answers)
            c->Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at)"
                    " VALUES (?, ?, 1, ?, ?)",
                    {attempt, q, value, kT0 + kMinute});
        // Closing goes through the site's own CloseAttempt, so the automatic grades in these tests
        // come from the real code and not from the fixture. For an open attempt closedAt is not
        // used.
        if (state != "open")
            db->Transaction(
                [&](site::DbConnection& t) { site::CloseAttempt(t, attempt, state, closedAt); });
        return attempt;
    }

    // Sets the state directly in the table, without a dashboard call, so it needs no login and
    // checks nothing about attempts that are still open.
    void ClosePaper(int64_t paper) {
        db->Acquire()->Exec("UPDATE papers SET state = 'closed' WHERE id = ?", {paper});
    }

    // A single value as text. A missing row and a NULL column both read as "<null>", so the
    // expected number in a test is the column's stored form, such as "7000" for 7 points.
    std::string Column(const std::string& sql, const std::vector<site::DbValue>& params) {
        auto row = db->Acquire()->QueryOne(sql, params);
        return row && (*row)[0] ? *(*row)[0] : "<null>";
    }

    // ---- the examinee's side

    site::WebAnswer Exam(const std::string& method, const std::string& path, Fields fields = {}) {
        site::WebRequest r;
        r.method = method;
        r.path = "/exam/api/" + path;
        if (method == "GET")
            r.query = std::move(fields);
        else
            r.fields = std::move(fields);
        // Before the first login there is no token to send. Later ones come from the login reply,
        // which the test stores in examCsrf.
        if (method == "POST" && !examCsrf.empty())
            r.fields.emplace_back("csrf", examCsrf);
        r.cookies = cookies;
        r.remoteAddr = "127.0.0.1";
        site::WebAnswer a = Send(r);
        // With checkLeaks on, each examinee reply is searched, error replies included. The quoted
        // entries of kSecrets match JSON member names, so even an empty "key" or "analysis" field
        // counts as a find.
        if (checkLeaks)
            for (const char* s : kSecrets)
                if (a.body.find(s) != std::string::npos)
                    leaks += std::string("\"") + s + "\" in " + path + ": " +
                             a.body.substr(0, 400) + "\n";
        return a;
    }
    // Checks the status as well, against 200 unless the test expects a refusal, and names the path
    // and body on a mismatch. It continues after a mismatch, so the caller still gets the reply.
    json ExamJson(const std::string& method, const std::string& path, Fields fields = {},
                  int want = 200) {
        site::WebAnswer a = Exam(method, path, std::move(fields));
        EXPECT_EQ(a.status, want) << path << ": " << a.body;
        return Json(a);
    }

    // The stats fixture: eight examinees, two auto-graded questions and a short answer graded
    // by hand (see StatisticsOfAFixtureComputedByHand for the figures).
    struct Fixture {
        int64_t paper = 0;
        std::vector<int64_t> q;
        std::map<std::string, int64_t> attempts; // login -> attempt
    };
    // Builds the whole paper in the order the site requires: attempts are created and closed with
    // their automatic grades, the paper is closed, and then t1 grades the eight short answers
    // through the dashboard. It leaves t1 logged in.
    Fixture StatsFixture() {
        Fixture f;
        f.paper = AddPaper(f.q);
        struct Row {
            const char* login;
            const char* name;
            const char* single;   // nullptr: no answer row
            const char* multiple; // "" : withdrawn
            const char* shortPoints;
        };
        // Answers and hand-given points of e1 to e8; the expected figures in kStats and kScores
        // are worked out from these rows, so a change here must be followed there. e7's empty
        // multiple answer and e8's missing single answer are the two ways of being unanswered.
        const Row rows[] = {
            {"e1", "考生一", "B", "AC", "4"}, {"e2", "考生二", "A", "AC", "4"},
            {"e3", "考生三", "B", "A", "4"},  {"e4", "考生四", "B", "AC", "2"},
            {"e5", "考生五", "B", "AB", "2"}, {"e6", "考生六", "C", "AC", "1"},
            {"e7", "考生七", "A", "", "4"},   {"e8", "考生八", nullptr, "AC", "0"},
        };
        int i = 0;
        for (const Row& r : rows) {
            ++i;
            // e1 to e4 are in 一班 and e5 to e8 in 二班.
            const int64_t e = AddExaminee(r.login, r.name, i <= 4 ? "一班" : "二班");
            std::map<int64_t, std::string> answers = {{f.q[1], r.multiple},
                                                      {f.q[2], std::string("答案 ") + r.login}};
            if (r.single)
                answers[f.q[0]] = r.single;
            // The closings lie one minute apart, from 11 minutes after the start for e1 to 18 for
            // e8, so each examinee has a time of his own. e8 ends as "expired" to have one attempt
            // that was not handed in.
            f.attempts[r.login] = AddAttempt(f.paper, e, f.q, answers, kT0 + (10 + i) * kMinute,
                                             i == 8 ? "expired" : "submitted");
        }
        ClosePaper(f.paper);
        LogIn(t1);
        for (const Row& r : rows) {
            json g = GradeOne(f.attempts[r.login], f.q[2], r.shortPoints,
                              "评语 " + std::string(r.login));
            EXPECT_EQ(status, 200) << g.dump();
        }
        return f;
    }

    // The site's time, 30 minutes after kT0, so the closings in the statistics fixture at 11 to 18
    // minutes are already past. It is atomic so that the clock may be read from another thread
    // while a test sets it.
    std::atomic<int64_t> now{kT0 + 30 * kMinute};
    std::unique_ptr<site::Database> db;
    std::unique_ptr<site::Cache> cache;
    int64_t t1 = 0, t2 = 0, admin = 0;
    std::string dashCsrf, examCsrf;
    std::pair<std::string, std::string> dashCookie;
    int status = 0;
    bool checkLeaks = false;
    std::string leaks;
};

TEST_F(Grading, TeachersGradeByHandWithCommentsAndOverrideAutomaticGradesWithAReason) {
    std::vector<int64_t> q;
    // Points are 2 for the single choice, 4 for the essay and 3 for the recording, 9 in all. The
    // last two kinds wait for a teacher.
    const int64_t paper = AddPaper(q, {kThree[0], kThree[2], {"spoken", "[]", "", 3000}});
    const int64_t single = q[0], essay = q[1], spoken = q[2];
    // The value given for the spoken answer is a placeholder: the real path contains the attempt's
    // id, which exists only after the insert, so the UPDATE below puts it in.
    const int64_t a1 = AddAttempt(
        paper, AddExaminee("a1", "甲", "一班"), q,
        {{single, "B"}, {essay, "第一篇"}, {spoken, "recordings/9/x-1.webm"}}, kT0 + 20 * kMinute);
    // The recording the answer names, where the examinee's call put it.
    db->Acquire()->Exec(
        "UPDATE answers SET value = ? WHERE attempt_id = ? AND question_id = ?",
        {"recordings/" + std::to_string(a1) + "/" + std::to_string(spoken) + "-1.webm", a1,
         spoken});
    const fs::path rec = fs::path(config.userDataDir) / "recordings" / std::to_string(a1) /
                         (std::to_string(spoken) + "-1.webm");
    fs::create_directories(rec.parent_path());
    // The file's first four bytes are what the range request further down must give back; the rest
    // makes the file longer than the range, so a reply with the whole file would fail.
    std::ofstream(rec, std::ios::binary) << std::string("\x1a\x45\xdf\xa3", 4) << "opus-data";
    // This attempt has no answer row for the spoken question. Closing counts that as an automatic
    // 0, so it does not add to the work to be graded.
    const int64_t a2 = AddAttempt(paper, AddExaminee("a2", "乙", "一班"), q,
                                  {{single, "C"}, {essay, "第二篇"}}, kT0 + 25 * kMinute);
    const int64_t a3 =
        AddAttempt(paper, AddExaminee("a3", "丙", "一班"), q, {{essay, "还在写"}}, 0, "open");

    LogIn(t1);
    json overview = Get("grading", {{"id", std::to_string(paper)}});
    ASSERT_EQ(status, 200) << overview.dump();
    // The third attempt is still open and its essay is not counted either; it shows up as sitting
    // instead.
    EXPECT_EQ(overview["progress"], (json{{"graded", 0}, {"total", 3}})); // two essays, a recording
    EXPECT_EQ(overview["sitting"], 1);
    EXPECT_EQ(overview["closed"], 2);
    EXPECT_EQ(overview["questions"][1]["progress"], (json{{"graded", 0}, {"total", 2}}));
    EXPECT_EQ(overview["paper"]["final"], false);

    // One question's answers, one examinee after another; the one still sitting is counted.
    json list =
        Get("gradeanswers", {{"id", std::to_string(paper)}, {"question", std::to_string(essay)}});
    ASSERT_EQ(list["answers"].size(), 2u) << list.dump();
    EXPECT_EQ(list["answers"][0]["login"], "a1");
    EXPECT_EQ(list["answers"][0]["value"], "第一篇");
    // Null points mean not graded yet, as distinct from 0. The automatic grade is null too,
    // because an essay has none.
    EXPECT_EQ(list["answers"][0]["points"], nullptr);
    EXPECT_EQ(list["answers"][0]["automatic"], nullptr);
    EXPECT_EQ(list["answers"][1]["login"], "a2");
    EXPECT_EQ(list["sitting"], 1);
    json voices =
        Get("gradeanswers", {{"id", std::to_string(paper)}, {"question", std::to_string(spoken)}});
    ASSERT_EQ(voices["answers"].size(), 2u);
    const std::string url = voices["answers"][0]["recording"];
    EXPECT_NE(url.find("task=dashboard.recording&attempt=" + std::to_string(a1)),
              std::string::npos);
    EXPECT_EQ(voices["answers"][0]["value"], ""); // the file's name stays the server's
    EXPECT_EQ(voices["answers"][1]["recording"], nullptr);
    EXPECT_EQ(voices["answers"][1]["given"], false);

    // The recording plays in the teacher's page, by byte ranges.
    site::WebAnswer part = DashRaw(
        "GET", "recording", {{"attempt", std::to_string(a1)}, {"question", std::to_string(spoken)}},
        "bytes=0-3");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.contentType, "audio/webm");
    EXPECT_EQ(part.body, std::string("\x1a\x45\xdf\xa3", 4));
    // a2 gave no spoken answer, so there is no recording to play and the call finds nothing.
    DashRaw("GET", "recording",
            {{"attempt", std::to_string(a2)}, {"question", std::to_string(spoken)}});
    EXPECT_EQ(status, 404);

    // Points as a number within the question's; refusals change nothing.
    struct Bad {
        const char* points;
        const char* error;
    };
    // The essay is worth 4 points. 4.001 is over by the smallest step, 1.2345 is finer than a
    // thousandth, and a number needs digits on both sides of its dot, which rules out ".5" and
    // "2.".
    for (const Bad& b : {Bad{"4.001", "points"}, Bad{"5", "points"}, Bad{"-1", "points"},
                         Bad{"1.2345", "points"}, Bad{"abc", "points"}, Bad{"", "points"},
                         Bad{"1,5", "points"}, Bad{".5", "points"}, Bad{"2.", "points"}}) {
        json r = GradeOne(a1, essay, b.points);
        EXPECT_EQ(status, 400) << b.points;
        EXPECT_EQ(r["error"], b.error) << b.points;
    }
    // The points are valid here; the refusal comes from the attempt still being open, and is a
    // conflict (409), not bad input (400).
    EXPECT_EQ(GradeOne(a3, essay, "1")["error"], "open");
    EXPECT_EQ(status, 409);
    // Valid points with a comment one character too long: the call is refused as a whole. The
    // column read next must still be NULL after this and all the refused points above.
    GradeOne(a1, essay, "1", std::string(4001, 'x'));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(
        Column("SELECT points FROM answers WHERE attempt_id = ? AND question_id = ?", {a1, essay}),
        "<null>");

    // The comment is stored without the blanks around it. The score becomes 2 from the automatic
    // single choice plus 2.5, so 4.5, while the attempt stays ungraded until the recording has its
    // points.
    json g = GradeOne(a1, essay, "2.5", "  结构清楚。 ");
    ASSERT_EQ(status, 200) << g.dump();
    EXPECT_EQ(g["answer"]["points"], 2.5);
    EXPECT_EQ(g["answer"]["comment"], "结构清楚。");
    EXPECT_EQ(g["answer"]["byTeacher"], true);
    EXPECT_EQ(g["answer"]["gradedBy"], "t1");
    EXPECT_EQ(g["progress"], (json{{"graded", 1}, {"total", 2}}));
    EXPECT_EQ(g["paperProgress"], (json{{"graded", 1}, {"total", 3}}));
    EXPECT_EQ(g["attempt"]["score"], 4.5);
    EXPECT_EQ(g["attempt"]["graded"], false); // the recording waits
    g = GradeOne(a1, spoken, "3");
    EXPECT_EQ(g["attempt"]["score"], 7.5);
    EXPECT_EQ(g["attempt"]["graded"], true);
    EXPECT_EQ(Column("SELECT graded FROM attempts WHERE id = ?", {a1}), "1");

    // An automatic grade changes only with a reason; back to automatic undoes it.
    g = GradeOne(a1, single, "1");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(g["error"], "reason");
    g = GradeOne(a1, single, "1", "", "选项印刷有误");
    ASSERT_EQ(status, 200) << g.dump();
    EXPECT_EQ(g["answer"]["points"], 1);
    EXPECT_EQ(g["answer"]["automatic"], 2);
    EXPECT_EQ(g["answer"]["reason"], "选项印刷有误");
    EXPECT_EQ(g["attempt"]["score"], 6.5);
    // This call sends no points at all: the automatic flag alone restores the 2, clears the reason
    // and the teacher's mark, and brings the score back to 7.5.
    g = Post("grade", {{"attempt", std::to_string(a1)},
                       {"question", std::to_string(single)},
                       {"automatic", "1"}});
    ASSERT_EQ(status, 200) << g.dump();
    EXPECT_EQ(g["answer"]["points"], 2);
    EXPECT_EQ(g["answer"]["byTeacher"], false);
    EXPECT_EQ(g["answer"]["reason"], "");
    EXPECT_EQ(g["attempt"]["score"], 7.5);
    // An unanswered question's 0 is automatic too; a teacher's points for it need a reason.
    EXPECT_EQ(GradeOne(a2, spoken, "1")["error"], "reason");
    g = GradeOne(a2, spoken, "1", "", "录音设备故障，按口头作答给分");
    EXPECT_EQ(g["answer"]["points"], 1);
    // Back to automatic for a teacher's kind: it waits for a teacher again.
    g = Post("grade", {{"attempt", std::to_string(a1)},
                       {"question", std::to_string(spoken)},
                       {"automatic", "1"}});
    EXPECT_EQ(g["answer"]["points"], nullptr);
    EXPECT_EQ(g["attempt"]["graded"], false);
    EXPECT_EQ(g["attempt"]["score"], 4.5);

    // Another teacher finds nothing of this paper; the administrator finds everything.
    const std::string id = std::to_string(paper);
    struct Call {
        const char* method;
        const char* task;
        Fields fields;
    };
    // One call for each dashboard task about the paper, run first by a stranger and then by the
    // administrator. The release call sends "0", since with an attempt open and grades missing a
    // "1" would be refused even for the administrator.
    const std::vector<Call> calls = {
        {"GET", "grading", {{"id", id}}},
        {"GET", "gradeanswers", {{"id", id}, {"question", std::to_string(essay)}}},
        {"POST",
         "grade",
         {{"attempt", std::to_string(a2)}, {"question", std::to_string(essay)}, {"points", "1"}}},
        {"GET",
         "recording",
         {{"attempt", std::to_string(a1)}, {"question", std::to_string(spoken)}}},
        {"POST", "release", {{"id", id}, {"release", "0"}}},
        {"GET", "results", {{"id", id}}},
        {"GET", "resultsxlsx", {{"id", id}}},
        {"GET", "resultscsv", {{"id", id}}},
        {"GET", "resultsheet", {{"id", id}}},
    };
    // Another teacher gets 404, not 403, so the reply does not tell him that the paper exists.
    LogIn(t2);
    for (const auto& c : calls) {
        DashRaw(c.method, c.task, c.fields);
        EXPECT_EQ(status, 404) << c.task;
    }
    LogIn(admin);
    for (const auto& c : calls) {
        DashRaw(c.method, c.task, c.fields);
        EXPECT_EQ(status, 200) << c.task;
    }
    // a2's essay was graded in the administrator's round, and the row records who actually gave
    // the points, not the paper's owner.
    EXPECT_EQ(Column("SELECT graded_by FROM answers WHERE attempt_id = ? AND question_id = ?",
                     {a2, essay}),
              std::to_string(admin));
}

TEST_F(Grading, ScoresAreFinalOnlyWhenEveryAnswerIsGradedAndNobodySitsThenTheyAreReleased) {
    std::vector<int64_t> q;
    const int64_t paper = AddPaper(q);
    const int64_t a1 = AddAttempt(paper, AddExaminee("a1", "甲", "一班"), q,
                                  {{q[0], "B"}, {q[1], "AC"}, {q[2], "作答"}}, kT0 + 20 * kMinute);
    const int64_t a2 =
        AddAttempt(paper, AddExaminee("a2", "乙", "一班"), q, {{q[2], "作答"}}, 0, "open");
    LogIn(t1);
    // Asks for the release with the answers shown. "0" takes the release back through the same
    // task.
    auto release = [&](const char* on) {
        return Post("release",
                    {{"id", std::to_string(paper)}, {"release", on}, {"showAnswers", "1"}});
    };
    struct Step {
        std::function<void()> before;
        const char* refusal; // nullptr: released
    };
    // The steps build on each other and must run in this order. At the start all the obstacles
    // exist at once, and the message names the first in the order paper open, examinees sitting,
    // answers ungraded; each step removes one, so the next one appears. The texts also cover
    // singular and plural.
    const std::vector<Step> steps = {
        {[] {}, "Close the paper first: while it is open, examinees can still start it."},
        {[&] { ClosePaper(paper); }, "1 examinee is still sitting the paper."},
        {[&] {
             // a2 answered the short question alone. Ending the attempt gives the two missing
             // answers an automatic 0, so what remains are two short answers, one from each
             // examinee.
             db->Transaction([&](site::DbConnection& c) {
                 site::CloseAttempt(c, a2, "ended", kT0 + 40 * kMinute);
             });
         },
         "2 answers are still to be graded."},
        {[&] { GradeOne(a1, q[2], "3"); }, "1 answer is still to be graded."},
        {[&] { GradeOne(a2, q[2], "0", "离题"); }, nullptr},
    };
    for (const auto& s : steps) {
        s.before();
        json r = release("1");
        if (s.refusal) {
            EXPECT_EQ(status, 409) << r.dump();
            EXPECT_EQ(r["error"], "notfinal");
            EXPECT_EQ(r["message"], s.refusal);
            // A refusal must leave the paper as it was, so the stored flag is read as well as the
            // reply.
            EXPECT_EQ(Column("SELECT results_released FROM papers WHERE id = ?", {paper}), "0");
        } else {
            EXPECT_EQ(status, 200) << r.dump();
            EXPECT_EQ(r["resultsReleased"], true);
        }
    }
    json results = Get("results", {{"id", std::to_string(paper)}});
    EXPECT_EQ(results["paper"]["final"], true);
    EXPECT_EQ(results["paper"]["resultsReleased"], true);
    EXPECT_EQ(results["paper"]["showAnswers"], true);
    // Stored in thousandths: 2000 + 2000 + 3000 for a1. a2's only answer was given 0.
    EXPECT_EQ(Column("SELECT score FROM attempts WHERE id = ?", {a1}), "7000");
    EXPECT_EQ(Column("SELECT score FROM attempts WHERE id = ?", {a2}), "0");
    // Taken back, e.g. to mend a grade; a corrected grade stays final.
    EXPECT_EQ(release("0")["resultsReleased"], false);
    // A new mark for a short answer needs no reason, as there is no automatic grade to override.
    // The score moves from 7000 to 8000 and the paper can be released again at once.
    GradeOne(a1, q[2], "4");
    EXPECT_EQ(release("1")["resultsReleased"], true);
    EXPECT_EQ(Column("SELECT score FROM attempts WHERE id = ?", {a1}), "8000");
    // The flag is taken as "1" or "0"; any other word is refused instead of being read as false.
    Post("release", {{"id", std::to_string(paper)}, {"release", "yes"}});
    EXPECT_EQ(status, 400);
}

TEST_F(Grading, TheExamineeSeesNothingOfTheKeyBeforeReleaseThenHisScoreAndWhereShownTheAnswers) {
    std::vector<int64_t> q;
    const int64_t paper = AddPaper(q);
    const int64_t ann = AddExaminee("ann", "安", "一班");
    const int64_t bob = AddExaminee("bob", "博", "一班");
    // Only the hash of a code is stored, so the login below has to send the plain code that was
    // hashed here.
    for (const auto& [who, code] : {std::pair{ann, "ANNCODE2"}, std::pair{bob, "BOBCODE3"}}) {
        auto c = db->Acquire();
        c->Exec("INSERT INTO access_codes (paper_id, examinee_id, code_hash, created_at)"
                " VALUES (?, ?, ?, 0)",
                {paper, who, site::AccessCodeHash(*c, code)});
    }
    // Switched on before the first login, so that all examinee replies up to the release with
    // answers are searched, Bob's included.
    checkLeaks = true;
    // Changes the examinee: the cookies are cleared so that the earlier session is not carried
    // over, and the csrf token is taken from the new reply.
    auto login = [&](const std::string& who, const std::string& code) {
        cookies.clear();
        json j = ExamJson("POST", "login", {{"login", who}, {"code", code}});
        examCsrf = j.value("csrf", "");
    };
    login("ann", "ANNCODE2");
    json started = ExamJson("POST", "start", {{"paper", std::to_string(paper)}});
    const int64_t attempt = started["attempt"]["id"];
    const std::string at = std::to_string(attempt);
    ExamJson("POST", "save",
             {{"attempt", at}, {"question", std::to_string(q[0])}, {"seq", "1"}, {"value", "B"}});
    ExamJson("POST", "save",
             {{"attempt", at}, {"question", std::to_string(q[1])}, {"seq", "1"}, {"value", "A"}});
    ExamJson(
        "POST", "save",
        {{"attempt", at}, {"question", std::to_string(q[2])}, {"seq", "1"}, {"value", "我的回答"}});
    // The result is refused in three states in turn: while the attempt is open, after it is handed
    // in, and below once it is graded and the paper closed.
    ExamJson("GET", "result", {{"attempt", at}}, 409);
    ExamJson("POST", "handin", {{"attempt", at}});
    EXPECT_EQ(ExamJson("GET", "result", {{"attempt", at}}, 409)["error"], "notreleased");
    EXPECT_EQ(ExamJson("GET", "me")["papers"][0]["resultsReleased"], false);
    // Called for the scan in Exam: the examinee's own attempt, read after handing in, must not
    // contain a key or an explanation.
    ExamJson("GET", "attempt", {{"attempt", at}});

    // Graded and closed: still nothing until the release.
    LogIn(t1);
    GradeOne(attempt, q[2], "3.5", "不错");
    ClosePaper(paper);
    ExamJson("GET", "result", {{"attempt", at}}, 409);
    ASSERT_EQ(Post("release", {{"id", std::to_string(paper)},
                               {"release", "1"},
                               {"showAnswers", "0"}})["resultsReleased"],
              true);

    // Released without the answers: the score, each question's points and the comment.
    EXPECT_EQ(ExamJson("GET", "me")["papers"][0]["resultsReleased"], true);
    json r = ExamJson("GET", "result", {{"attempt", at}})["result"];
    EXPECT_EQ(r["score"], 5.5); // B right (2), A of AC wrong (0), 3.5 by hand
    EXPECT_EQ(r["maxScore"], 8);
    EXPECT_EQ(r["showAnswers"], false);
    ASSERT_EQ(r["questions"].size(), 3u);
    EXPECT_EQ(r["questions"][0]["earned"], 2);
    EXPECT_EQ(r["questions"][0]["value"], "B");
    EXPECT_EQ(r["questions"][0]["options"][1]["text"], "乙");
    EXPECT_EQ(r["questions"][1]["earned"], 0);
    EXPECT_EQ(r["questions"][2]["earned"], 3.5);
    EXPECT_EQ(r["questions"][2]["comment"], "不错");
    // Another examinee reads none of it.
    login("bob", "BOBCODE3");
    ExamJson("GET", "result", {{"attempt", at}}, 404);

    // With the answers: the keys and the explanations (the leak check ends here).
    checkLeaks = false;
    // The paper is already released; releasing again changes what is shown without taking the
    // results back first.
    Post("release", {{"id", std::to_string(paper)}, {"release", "1"}, {"showAnswers", "1"}});
    login("ann", "ANNCODE2");
    r = ExamJson("GET", "result", {{"attempt", at}})["result"];
    EXPECT_EQ(r["showAnswers"], true);
    EXPECT_EQ(r["questions"][0]["key"], "B");
    EXPECT_EQ(r["questions"][1]["key"], "AC");
    EXPECT_EQ(r["questions"][2]["key"], "REFERENCE-SECRET 参考答案");
    EXPECT_EQ(r["questions"][2]["analysis"], "ANALYSIS-SECRET short");
    // Taken back: gone again.
    Post("release", {{"id", std::to_string(paper)}, {"release", "0"}});
    EXPECT_EQ(ExamJson("GET", "result", {{"attempt", at}}, 409)["error"], "notreleased");
}

// The figures of StatsFixture, computed by hand:
//   totals e1 8, e2 6, e3 6, e4 6, e5 4, e6 3, e7 4, e8 2 (of 8); 8 examinees, groups of
//   round(0.27 * 8) = 2. Upper: e1 (1) and e2, e3, e4 tied at 6 for the one place left (1/3
//   each); lower: e8 and e6.
//   Q1 (single, B): right e1 e3 e4 e5: share 4/8; upper (1 + 1/3 + 1/3) / 2 = 0.833, lower 0.
//   Q2 (multiple, AC): right e1 e2 e4 e6 e8: 5/8; upper (1 + 1/3 + 1/3) / 2 = 0.833, lower 1,
//   index -0.167. Q3 (short, 4 points): full e1 e2 e3 e7: 4/8; upper 0.833, lower 0.
struct StatRow {
    int n;
    int64_t examinees, answered, correct;
    double correctShare, meanPoints, upper, lower, discrimination;
};
// Shares and means divide by all 8 examinees, not by those who answered. Means: 4 * 2 / 8 = 1, 5 *
// 2 / 8 = 1.25, and (4+4+4+2+2+1+4+0) / 8 = 21 / 8 = 2.625. Seven answered the first question, as
// e8 has no row, and seven the second, as e7 withdrew his answer.
const StatRow kStats[] = {
    {1, 8, 7, 4, 0.5, 1.0, 0.833, 0.0, 0.833},
    {2, 8, 7, 5, 0.625, 1.25, 0.833, 1.0, -0.167},
    {3, 8, 8, 4, 0.5, 2.625, 0.833, 0.0, 0.833},
};
// One examinee's expected results, in whole points and minutes, unlike the thousandths in Q.
struct ScoreRow {
    const char* login;
    const char* name;
    const char* className;
    double score;
    double points[3];
    double minutes;
};
// The order matters: the tests find a row by the digit in the login, so e3 is kScores[2]. A
// multiple choice that is partly right earns 0, as for e3 (A) and e5 (AB) where the key is AC.
const ScoreRow kScores[] = {
    {"e1", "考生一", "一班", 8, {2, 2, 4}, 11}, {"e2", "考生二", "一班", 6, {0, 2, 4}, 12},
    {"e3", "考生三", "一班", 6, {2, 0, 4}, 13}, {"e4", "考生四", "一班", 6, {2, 2, 2}, 14},
    {"e5", "考生五", "二班", 4, {2, 0, 2}, 15}, {"e6", "考生六", "二班", 3, {0, 2, 1}, 16},
    {"e7", "考生七", "二班", 4, {0, 0, 4}, 17}, {"e8", "考生八", "二班", 2, {0, 2, 0}, 18},
};

TEST_F(Grading, StatisticsOfAFixtureComputedByHand) {
    const Fixture f = StatsFixture();
    json r = Get("results", {{"id", std::to_string(f.paper)}});
    ASSERT_EQ(status, 200) << r.dump();
    EXPECT_EQ(r["maxPoints"], 8);
    // 27 percent of 8 is 2.16, rounded to groups of 2.
    EXPECT_EQ(r["groups"], (json{{"examinees", 8}, {"size", 2}, {"percent", 27}}));
    ASSERT_EQ(r["questions"].size(), 3u);
    for (const StatRow& s : kStats) {
        const json& q = r["questions"][s.n - 1];
        SCOPED_TRACE("question " + std::to_string(s.n));
        EXPECT_EQ(q["examinees"], s.examinees);
        EXPECT_EQ(q["answered"], s.answered);
        EXPECT_EQ(q["correct"], s.correct);
        EXPECT_DOUBLE_EQ(q["correctShare"].get<double>(), s.correctShare);
        EXPECT_DOUBLE_EQ(q["meanPoints"].get<double>(), s.meanPoints);
        EXPECT_DOUBLE_EQ(q["upperShare"].get<double>(), s.upper);
        EXPECT_DOUBLE_EQ(q["lowerShare"].get<double>(), s.lower);
        EXPECT_DOUBLE_EQ(q["discrimination"].get<double>(), s.discrimination);
    }
    // Turns the option counts into a map by letter, with the unanswered under "-", so that one
    // comparison covers them all.
    auto counts = [](const json& q) {
        std::map<std::string, int64_t> out;
        for (const auto& o : q["options"])
            out[o["letter"]] = o["count"];
        out["-"] = q["unanswered"];
        return out;
    };
    EXPECT_EQ(counts(r["questions"][0]),
              (std::map<std::string, int64_t>{{"A", 2}, {"B", 4}, {"C", 1}, {"-", 1}}));
    // A multiple choice counts once for each letter chosen, so the counts add up to more than 8.
    // D, chosen by nobody, is still listed with 0, and e7's withdrawn answer counts as unanswered.
    EXPECT_EQ(counts(r["questions"][1]),
              (std::map<std::string, int64_t>{{"A", 7}, {"B", 1}, {"C", 5}, {"D", 0}, {"-", 1}}));
    EXPECT_EQ(r["questions"][0]["options"][1]["text"], "乙");
    ASSERT_EQ(r["attempts"].size(), 8u);
    for (const json& a : r["attempts"]) {
        const std::string login = a["login"];
        // Found by login and not by position, so this loop does not depend on the order of the
        // attempts. Points are keyed by the question's id written as text.
        const ScoreRow& s = kScores[login[1] - '1'];
        SCOPED_TRACE(login);
        EXPECT_EQ(a["name"], s.name);
        EXPECT_EQ(a["className"], s.className);
        EXPECT_EQ(a["score"], s.score);
        EXPECT_EQ(a["graded"], true);
        EXPECT_EQ(a["timeUsedS"], s.minutes * 60);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(a["points"][std::to_string(f.q[i])], s.points[i]);
    }
    EXPECT_EQ(r["attempts"][7]["state"], "expired");

    // The printable page of one examinee: his answers, points, comments and the keys.
    json sheet = Get("resultsheet", {{"id", std::to_string(f.paper)},
                                     {"attempt", std::to_string(f.attempts.at("e2"))}});
    ASSERT_EQ(sheet["sheets"].size(), 1u) << sheet.dump();
    const json& e2 = sheet["sheets"][0];
    EXPECT_EQ(e2["name"], "考生二");
    EXPECT_EQ(e2["score"], 6);
    EXPECT_EQ(e2["questions"][0]["value"], "A");
    EXPECT_EQ(e2["questions"][0]["key"], "B");
    EXPECT_EQ(e2["questions"][2]["comment"], "评语 e2");
    json all = Get("resultsheet", {{"id", std::to_string(f.paper)}});
    ASSERT_EQ(all["sheets"].size(), 8u);
    // e8 saved nothing for the first question: it earned nothing, and says so.
    EXPECT_EQ(all["sheets"][7]["login"], "e8");
    EXPECT_EQ(all["sheets"][7]["questions"][0]["earned"], 0);
    EXPECT_EQ(all["sheets"][7]["questions"][0]["given"], false);
}

// The cells of a workbook as the reader of its own (Python's zipfile and ElementTree) sees them.
json ReadXlsx(const std::string& bytes, const testsupport::TempDir& dir) {
    const std::string book = dir / "results.xlsx", cells = dir / "cells.json";
    std::ofstream(book, std::ios::binary) << bytes;
    th::test::StartAndAwait(
        {"python3", std::string(TH_SOURCE_DIR) + "/tests/sitedb/xlsx_cells.py", book, cells},
        dir / "reader.log", "", 60000);
    std::ifstream in(cells);
    return json::parse(in);
}

TEST_F(Grading, TheXlsxExportReadsBackWithTheFiguresComputedByHand) {
    const Fixture f = StatsFixture();
    site::WebAnswer a =
        DashRaw("GET", "resultsxlsx", {{"id", std::to_string(f.paper)}, {"lang", "zh"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    json book = ReadXlsx(a.body, dir);
    ASSERT_EQ(book["sheets"].size(), 3u);
    EXPECT_EQ(book["sheets"][0]["name"], "成绩");
    EXPECT_EQ(book["sheets"][1]["name"], "试题统计");
    EXPECT_EQ(book["sheets"][2]["name"], "选项统计");

    // Both helpers check the cell's type, so a number exported as text fails even if it looks
    // right. For an empty cell they return -1 or an empty string, which lets the test go on and
    // report the other cells.
    auto number = [](const json& cell) {
        EXPECT_TRUE(cell.is_object() && cell["t"] == "n") << cell.dump();
        return cell.is_object() ? cell.value("v", -1.0) : -1.0;
    };
    auto text = [](const json& cell) {
        EXPECT_TRUE(cell.is_object() && cell["t"] == "s") << cell.dump();
        return cell.is_object() ? cell.value("v", std::string()) : std::string();
    };
    const json& scores = book["sheets"][0]["rows"];
    // A heading row and eight examinees. Columns 10 to 12 hold the points of the three questions.
    ASSERT_EQ(scores.size(), 9u);
    EXPECT_EQ(text(scores[0][0]), "登录名");
    EXPECT_EQ(text(scores[0][10]), "第1题");
    for (size_t r = 1; r < scores.size(); ++r) {
        const json& row = scores[r];
        const std::string login = text(row[0]);
        const ScoreRow& s = kScores[login[1] - '1'];
        SCOPED_TRACE(login);
        EXPECT_EQ(text(row[1]), s.name);
        EXPECT_EQ(text(row[2]), s.className);
        EXPECT_EQ(text(row[3]), login == "e8" ? "时间到" : "已交卷");
        EXPECT_EQ(number(row[4]), s.score);
        EXPECT_EQ(number(row[5]), 8);
        EXPECT_EQ(text(row[6]), "是");
        EXPECT_EQ(number(row[7]), s.minutes);
        // Times are dates (days since 1900) in a date format, not texts.
        EXPECT_GT(number(row[8]), 46000);
        EXPECT_EQ(row[8].value("f", ""), "yyyy-mm-dd hh:mm:ss");
        // The difference between end and start is a fraction of a day: 11 minutes are 11 / 1440.
        // The tolerance of 1e-6 days is under a tenth of a second.
        EXPECT_NEAR(number(row[9]) - number(row[8]), s.minutes / (24 * 60), 1e-6);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(number(row[10 + i]), s.points[i]);
    }
    const json& stats = book["sheets"][1]["rows"];
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(text(stats[0][11]), "区分度");
    for (const StatRow& s : kStats) {
        // Row 0 holds the headings, so the question's number is also its row.
        const json& row = stats[s.n];
        SCOPED_TRACE("question " + std::to_string(s.n));
        EXPECT_EQ(number(row[0]), s.n);
        EXPECT_EQ(number(row[4]), s.examinees);
        EXPECT_EQ(number(row[5]), s.answered);
        EXPECT_EQ(number(row[6]), s.correct);
        EXPECT_DOUBLE_EQ(number(row[7]), s.correctShare);
        EXPECT_DOUBLE_EQ(number(row[8]), s.meanPoints);
        EXPECT_DOUBLE_EQ(number(row[9]), s.upper);
        EXPECT_DOUBLE_EQ(number(row[10]), s.lower);
        EXPECT_DOUBLE_EQ(number(row[11]), s.discrimination);
    }
    EXPECT_EQ(text(stats[1][1]), "单选");
    EXPECT_EQ(text(stats[1][2]), "题目 single");
    EXPECT_EQ(text(stats[1][12]), "A: 2, B: 4, C: 1, 未作答: 1");
    const json& options = book["sheets"][2]["rows"];
    // Q1: A B C and none, Q2: A B C D and none; the short answer has no options.
    ASSERT_EQ(options.size(), 1u + 4 + 5);
    EXPECT_EQ(text(options[2][1]), "B");
    EXPECT_EQ(text(options[2][2]), "乙");
    EXPECT_EQ(number(options[2][3]), 4);
    EXPECT_DOUBLE_EQ(number(options[2][4]), 0.5);
    EXPECT_EQ(text(options[9][1]), "未作答");
    EXPECT_EQ(number(options[9][3]), 1);
}

TEST_F(Grading, TheCsvExportOpensInSpreadsheetsAndRunsNoFormulas) {
    std::vector<int64_t> q;
    const int64_t paper = AddPaper(q, {kThree[0]});
    // Login, name and class begin with characters that a spreadsheet may take for the start of a
    // formula. The attempt is inserted directly, so the class does not have to be one the paper is
    // open to.
    AddAttempt(paper, AddExaminee("=cmd", "=HYPERLINK(\"x\")", "@班"), q, {{q[0], "B"}},
               kT0 + 5 * kMinute);
    LogIn(t1);
    site::WebAnswer a = DashRaw("GET", "resultscsv", {{"id", std::to_string(paper)}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "text/csv; charset=utf-8");
    bool attachment = false;
    for (const auto& [k, v] : a.headers)
        attachment |= k == "Content-Disposition" && v.rfind("attachment;", 0) == 0;
    EXPECT_TRUE(attachment);
    // The file starts with the UTF-8 byte order mark, by which spreadsheets recognise the
    // encoding. Without a lang value the headings are English.
    EXPECT_EQ(a.body.rfind("\xEF\xBB\xBF\"Login\",\"Name\",\"Class\",", 0), 0u) << a.body;
    const std::string row = a.body.substr(a.body.find("\r\n") + 2);
    // The three texts get a leading apostrophe, which keeps them from being read as formulas, and
    // quotes inside a text are doubled. Numbers stay unquoted: score 2 of 2, and 5 minutes used.
    EXPECT_EQ(
        row.rfind("\"'=cmd\",\"'=HYPERLINK(\"\"x\"\")\",\"'@班\",\"handed in\",2,2,\"yes\",5,\"",
                  0),
        0u)
        << row;
    // The last column is the points of the only question, and the line ends with CR LF, as the one
    // after the headings does.
    EXPECT_EQ(row.substr(row.size() - 4), ",2\r\n");
    a = DashRaw("GET", "resultscsv",
                {{"id", std::to_string(paper)}, {"table", "questions"}, {"lang", "zh"}});
    EXPECT_EQ(a.body.rfind("\xEF\xBB\xBF\"题号\",\"题型\",\"试题\"", 0), 0u) << a.body;
    // An unknown table name is refused; it does not fall back to the default table.
    DashRaw("GET", "resultscsv", {{"id", std::to_string(paper)}, {"table", "other"}});
    EXPECT_EQ(status, 400);
}

} // namespace
} // namespace sitetest
