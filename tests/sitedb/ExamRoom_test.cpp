// The exam room against a real MariaDB and Redis, on an injected clock: what the invigilation
// page shows of each examinee (every state, a connection lost since its last contact), its long
// poll, and the invigilator's actions with their audit log, seen from both sides: the
// dashboard's calls and the examinee's.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Access.h"
#include "site/core/Cache.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/ExamRoom.h"
#include "site/core/Papers.h"
#include "site/core/Sitting.h"

#include <atomic>

namespace sitetest {
namespace {

constexpr int64_t kT0 = 1767225600000; // 2026-01-01 00:00:00 UTC
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;

// One browser: its cookies and its session's form token.
struct Computer {
    Fields cookies;
    std::string csrf;
};

class ExamRoom : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        config.clock = [this] { return now.load(); };
        site = std::make_unique<site::ExamSite>(config);
        db = std::make_unique<site::Database>(
            site::DbOptions{"127.0.0.1", config.dbPort, "root", "", config.dbName});
        cache = std::make_unique<site::Cache>(
            site::CacheOptions{"127.0.0.1", config.redisPort, config.redisPassword});
        AddUser("t1", "teacher-one-pw");
        AddUser("t2", "teacher-two-pw");
        t1 = UserId("t1");
        t2 = UserId("t2");
        admin = UserId("admin");
    }

    int64_t UserId(const std::string& name) {
        auto row = db->Acquire()->QueryOne("SELECT id FROM users WHERE name = ?", {name});
        return row ? std::stoll(*(*row)[0]) : 0;
    }

    std::string Value(const std::string& sql, const std::vector<site::DbValue>& params = {}) {
        auto row = db->Acquire()->QueryOne(sql, params);
        return row && (*row)[0] ? *(*row)[0] : std::string("<none>");
    }

    // A published paper of t1 for class C1: one true/false and one short question, an hour.
    int64_t AddPaper(int64_t owner, int64_t timeLimitS = 3600) {
        auto c = db->Acquire();
        c->Exec("INSERT INTO papers (owner_id, title, state, time_limit_s, opens_at, closes_at,"
                " created_at, updated_at) VALUES (?, 'Room paper', 'published', ?, ?, ?, 0, 0)",
                {owner, timeLimitS, kT0 - 24 * 60 * kMinute, kT0 + 24 * 60 * kMinute});
        const auto paper = static_cast<int64_t>(c->LastInsertId());
        c->Exec("INSERT INTO paper_classes (paper_id, class_name) VALUES (?, 'C1')", {paper});
        int64_t position = 0;
        for (const char* kind : {"truefalse", "short"})
            c->Exec("INSERT INTO paper_questions (paper_id, position, kind, title, options,"
                    " answer_key, analysis, points, media) VALUES (?, ?, ?, 'Q', '[]', 'T', '',"
                    " 1000, '[]')",
                    {paper, ++position, std::string(kind)});
        return paper;
    }

    // An examinee with the code "CODE" + login for the paper.
    int64_t AddExaminee(int64_t paper, const std::string& login, const std::string& cls = "C1") {
        auto c = db->Acquire();
        c->Exec("INSERT INTO examinees (login, name, class_name) VALUES (?, ?, ?)",
                {login, "Name " + login, cls});
        const auto id = static_cast<int64_t>(c->LastInsertId());
        c->Exec("INSERT INTO access_codes (paper_id, examinee_id, code_hash, created_at)"
                " VALUES (?, ?, ?, 0)",
                {paper, id, site::AccessCodeHash(*c, "CODE" + login)});
        return id;
    }

    site::WebAnswer On(Computer& pc, site::WebRequest r) {
        std::swap(cookies, pc.cookies);
        r.cookies = cookies;
        site::WebAnswer a = Send(r);
        std::swap(cookies, pc.cookies);
        return a;
    }

    // An examinee's call from this computer.
    json Exam(Computer& pc, const std::string& method, const std::string& path, Fields fields = {},
              int status = 200) {
        site::WebRequest r;
        r.method = method;
        r.path = "/exam/api/" + path;
        if (method == "POST" && !pc.csrf.empty())
            fields.emplace_back("csrf", pc.csrf);
        (method == "GET" ? r.query : r.fields) = std::move(fields);
        r.remoteAddr = "127.0.0.1";
        site::WebAnswer a = On(pc, r);
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        json j = Json(a);
        if (path == "login" && j.value("ok", false))
            pc.csrf = j["csrf"];
        return j;
    }

    // Logged in and started on a computer of its own: the attempt's id.
    int64_t Starts(Computer& pc, int64_t paper, const std::string& login) {
        EXPECT_EQ(Exam(pc, "POST", "login", {{"login", login}, {"code", "CODE" + login}})["ok"],
                  true);
        json s = Exam(pc, "POST", "start", {{"paper", std::to_string(paper)}});
        return s["attempt"].value("id", int64_t{0});
    }

    int64_t QuestionOf(Computer& pc, int64_t attempt, const std::string& kind) {
        json a = Exam(pc, "GET", "attempt", {{"attempt", std::to_string(attempt)}});
        for (const auto& q : a["questions"])
            if (q["kind"] == kind)
                return q["id"];
        return 0;
    }

    json Save(Computer& pc, int64_t attempt, int64_t question, int64_t seq,
              const std::string& value, int status = 200) {
        return Exam(pc, "POST", "save",
                    {{"attempt", std::to_string(attempt)},
                     {"question", std::to_string(question)},
                     {"seq", std::to_string(seq)},
                     {"value", value}},
                    status);
    }

    // The page's heartbeat: the clock's reading with the attempt.
    json Heartbeat(Computer& pc, int64_t attempt, int status = 200) {
        return Exam(pc, "GET", "time", {{"attempt", std::to_string(attempt)}}, status);
    }

    // The dashboard, as `user`'s session (written as the login writes it).
    void Staff(int64_t user) {
        auto row =
            db->Acquire()->QueryOne("SELECT auth_generation FROM users WHERE id = ?", {user});
        ASSERT_TRUE(row);
        const std::string sid = site::RandomToken(32);
        dash.csrf = site::RandomToken(32);
        cache->SetEx("dash:" + sid,
                     json{{"user", user},
                          {"csrf", dash.csrf},
                          {"mustChange", false},
                          {"generation", std::stoll(*(*row)[0])}}
                         .dump(),
                     3600);
        dash.cookies = {{site::kDashCookie, sid}};
    }

    site::WebAnswer DashRaw(const std::string& task, Fields values, const std::string& method,
                            int64_t heldMs = 0) {
        site::WebRequest r = Request(task, {}, method);
        r.query = {{"option", "com_exams"}, {"task", "dashboard." + task}};
        if (method == "GET") {
            r.query.insert(r.query.end(), values.begin(), values.end());
        } else {
            r.fields = std::move(values);
            r.fields.emplace_back("csrf", dash.csrf);
        }
        r.heldMs = heldMs;
        return On(dash, r);
    }

    json Room(int64_t paper, int status = 200) {
        site::WebAnswer a = DashRaw("room", {{"id", std::to_string(paper)}}, "GET");
        EXPECT_EQ(a.status, status) << a.body;
        return Json(a);
    }

    json Act(const std::string& task, Fields fields, int status = 200) {
        site::WebAnswer a = DashRaw(task, std::move(fields), "POST");
        EXPECT_EQ(a.status, status) << task << ": " << a.body;
        return Json(a);
    }

    static const json& Seat(const json& room, const std::string& login) {
        for (const auto& s : room["seats"])
            if (s["login"] == login)
                return s;
        static const json none;
        ADD_FAILURE() << "no seat of " << login << " in " << room.dump();
        return none;
    }

    std::atomic<int64_t> now{kT0};
    std::unique_ptr<site::Database> db;
    std::unique_ptr<site::Cache> cache;
    int64_t t1 = 0, t2 = 0, admin = 0;
    Computer dash;
};

// Every state the page tells apart, at one moment of the clock, with the counts; examinees of
// other classes stay out unless they have an attempt (moved to another class after starting).
TEST_F(ExamRoom, TheRoomShowsEachExamineesStateAtTheMoment) {
    const int64_t paper = AddPaper(t1);
    for (const char* login : {"ann", "bob", "cat", "dan", "eve", "gus"})
        AddExaminee(paper, login);
    AddExaminee(paper, "fay", "C2");
    Computer bob, cat, dan, eve, gus;
    now = kT0 - 50 * kMinute;
    const int64_t eveAttempt = Starts(eve, paper, "eve"); // her hour ends at kT0 + 10 min
    now = kT0;
    const int64_t bobAttempt = Starts(bob, paper, "bob");
    const int64_t catAttempt = Starts(cat, paper, "cat");
    const int64_t danAttempt = Starts(dan, paper, "dan");
    const int64_t gusAttempt = Starts(gus, paper, "gus");
    db->Acquire()->Exec("UPDATE examinees SET class_name = 'C9' WHERE login = 'gus'");
    now = kT0 + 30 * kSecond;
    Heartbeat(cat, catAttempt); // cat's page is heard from for the last time
    now = kT0 + kMinute;
    Exam(dan, "POST", "handin", {{"attempt", std::to_string(danAttempt)}});
    now = kT0 + 11 * kMinute;
    Save(bob, bobAttempt, QuestionOf(bob, bobAttempt, "truefalse"), 1, "T");
    Heartbeat(gus, gusAttempt);

    Staff(t1);
    json room = Room(paper);
    EXPECT_EQ(room["ok"], true);
    EXPECT_EQ(room["serverTime"], now.load());
    EXPECT_EQ(room["paper"]["title"], "Room paper");
    struct Want {
        const char* login;
        const char* state;
        int64_t answered;
    };
    for (const Want& w : std::vector<Want>{{"ann", "notstarted", 0},
                                           {"bob", "inprogress", 1},
                                           {"cat", "lost", 0},
                                           {"dan", "handedin", 0},
                                           {"eve", "timeup", 0},
                                           {"gus", "inprogress", 0}}) {
        const json& s = Seat(room, w.login);
        EXPECT_EQ(s["state"], w.state) << w.login;
        EXPECT_EQ(s["name"], std::string("Name ") + w.login);
        if (std::string(w.state) != "notstarted") {
            EXPECT_EQ(s["answered"], w.answered) << w.login;
            EXPECT_EQ(s["total"], 2) << w.login;
        } else {
            EXPECT_TRUE(s["attemptId"].is_null());
        }
    }
    EXPECT_EQ(Seat(room, "cat")["lostSince"], kT0 + 30 * kSecond);
    EXPECT_FALSE(Seat(room, "bob").contains("lostSince"));
    EXPECT_EQ(Seat(room, "bob")["deadline"], kT0 + 60 * kMinute);
    EXPECT_EQ(Seat(room, "dan")["closedAt"], kT0 + kMinute);
    EXPECT_EQ(Seat(room, "eve")["attemptId"], eveAttempt);
    EXPECT_EQ(Seat(room, "gus")["className"], "C9");
    EXPECT_EQ(room["counts"], json({{"all", 6},
                                    {"notstarted", 1},
                                    {"inprogress", 2},
                                    {"lost", 1},
                                    {"handedin", 1},
                                    {"timeup", 1},
                                    {"ended", 0}}));
    EXPECT_EQ(room["classes"], json({"C1", "C9"}));
    for (const auto& s : room["seats"])
        EXPECT_NE(s["login"], "fay");

    // Bob falls silent too: lost since his save, exactly when the limit has passed. Without
    // any page contact in the cache (emptied), the latest save still tells since when.
    now = kT0 + 11 * kMinute + site::kLostAfterMs;
    EXPECT_EQ(Seat(Room(paper), "bob")["state"], "inprogress");
    now += 1;
    EXPECT_EQ(Seat(Room(paper), "bob")["state"], "lost");
    cache->Del(site::PresenceKey(bobAttempt));
    EXPECT_EQ(Seat(Room(paper), "bob")["lostSince"], kT0 + 11 * kMinute);
    // The page's contact outlives the old two minutes: a long silence still has its start.
    now = kT0 + 40 * kMinute;
    EXPECT_EQ(Seat(Room(paper), "cat")["lostSince"], kT0 + 30 * kSecond);
}

// The page asks with the version it shows: the same version waits (run again by the server,
// no worker held) until something it shows changes, also by the clock alone, or the hold ends.
TEST_F(ExamRoom, TheLongPollWaitsForAChangeAndEndsItsHold) {
    const int64_t paper = AddPaper(t1);
    AddExaminee(paper, "ann");
    Computer ann;
    const int64_t attempt = Starts(ann, paper, "ann");
    Staff(t1);
    const std::string version = Room(paper)["version"];
    const Fields since = {{"id", std::to_string(paper)}, {"since", version}};

    site::WebAnswer same = DashRaw("room", since, "GET");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.againAfterMs, site::kRoomCheckMs);
    EXPECT_EQ(
        Json(same),
        json(
            {{"ok", true}, {"unchanged", true}, {"version", version}, {"serverTime", now.load()}}));
    // The hold is over: the same answer, now sent.
    site::WebAnswer last = DashRaw("room", since, "GET", site::kRoomHoldMs);
    EXPECT_EQ(last.againAfterMs, 0);
    EXPECT_EQ(Json(last)["unchanged"], true);
    // A heartbeat alone changes nothing the page shows; an answer does.
    now += 5 * kSecond;
    Heartbeat(ann, attempt);
    EXPECT_EQ(DashRaw("room", since, "GET").againAfterMs, site::kRoomCheckMs);
    Save(ann, attempt, QuestionOf(ann, attempt, "short"), 1, "text");
    json changed = Json(DashRaw("room", since, "GET"));
    EXPECT_FALSE(changed.contains("unchanged"));
    EXPECT_NE(changed["version"], version);
    EXPECT_EQ(Seat(changed, "ann")["answered"], 1);
    // The silence grows into a lost connection: a change by the clock alone.
    const Fields after = {{"id", std::to_string(paper)}, {"since", changed["version"]}};
    now += site::kLostAfterMs + 1;
    json lost = Json(DashRaw("room", after, "GET"));
    EXPECT_EQ(Seat(lost, "ann")["state"], "lost");
}

// More time for one and for all, ending now and reopening: each on the attempts as the
// examinee's page sees them, each in the audit log with who, when, what and for whom.
TEST_F(ExamRoom, ActionsChangeTheAttemptsAndAreLogged) {
    const int64_t paper = AddPaper(t1);
    for (const char* login : {"ann", "bob", "cat"})
        AddExaminee(paper, login);
    Computer ann, bob, cat;
    const int64_t a = Starts(ann, paper, "ann"), b = Starts(bob, paper, "bob"),
                  c = Starts(cat, paper, "cat");
    Exam(cat, "POST", "handin", {{"attempt", std::to_string(c)}});
    const int64_t deadline = kT0 + 60 * kMinute;
    Staff(t1);
    const std::string id = std::to_string(paper);

    // Ten minutes for ann: her page's clock call tells the new deadline.
    now = kT0 + 5 * kMinute;
    json one = Act("roomextend", {{"id", id}, {"attempt", std::to_string(a)}, {"minutes", "10"}});
    ASSERT_EQ(one["extended"].size(), 1u);
    EXPECT_EQ(one["extended"][0]["attemptId"], a);
    EXPECT_EQ(one["extended"][0]["deadline"], deadline + 10 * kMinute);
    EXPECT_EQ(Heartbeat(ann, a)["attempt"]["deadline"], deadline + 10 * kMinute);
    EXPECT_EQ(Value("SELECT extension_s FROM attempts WHERE id = ?", {a}), "600");
    // Five for all: the open attempts only, cat's handed-in one stays as it was.
    json all = Act("roomextend", {{"id", id}, {"all", "1"}, {"minutes", "5"}});
    EXPECT_EQ(all["extended"].size(), 2u);
    EXPECT_EQ(Heartbeat(ann, a)["attempt"]["deadline"], deadline + 15 * kMinute);
    EXPECT_EQ(Heartbeat(bob, b)["attempt"]["deadline"], deadline + 5 * kMinute);
    EXPECT_EQ(Value("SELECT deadline FROM attempts WHERE id = ?", {c}), std::to_string(deadline));

    // Bob's attempt ends now: graded, and his page can no longer save.
    const int64_t q = QuestionOf(bob, b, "truefalse");
    Save(bob, b, q, 1, "T");
    now = kT0 + 6 * kMinute;
    json ended = Act("roomend", {{"id", id}, {"attempt", std::to_string(b)}});
    EXPECT_EQ(ended["state"], "ended");
    EXPECT_EQ(ended["closedAt"], now.load());
    EXPECT_EQ(
        Value("SELECT CONCAT(state, ' ', score, ' ', graded) FROM attempts WHERE id = ?", {b}),
        "ended 1000 1");
    EXPECT_EQ(Heartbeat(bob, b)["attempt"]["state"], "ended");
    Save(bob, b, q, 2, "F", 409);
    EXPECT_EQ(Seat(Room(paper), "bob")["state"], "ended");
    // It was a mistake: reopened with 20 minutes from now, bob goes on where he was.
    now = kT0 + 7 * kMinute;
    json reopened =
        Act("roomreopen", {{"id", id}, {"attempt", std::to_string(b)}, {"minutes", "20"}});
    EXPECT_EQ(reopened["deadline"], now + 20 * kMinute);
    EXPECT_EQ(Heartbeat(bob, b)["attempt"],
              json({{"id", b}, {"deadline", now + 20 * kMinute}, {"state", "open"}}));
    EXPECT_EQ(Save(bob, b, q, 2, "F")["seq"], 2);
    EXPECT_EQ(Value("SELECT CONCAT(state, ' ', COALESCE(score, '-'), ' ', graded) FROM attempts"
                    " WHERE id = ?",
                    {b}),
              "open - 0");
    // Later extensions count from the reopened deadline.
    Act("roomextend", {{"id", id}, {"attempt", std::to_string(b)}, {"minutes", "1"}});
    EXPECT_EQ(Heartbeat(bob, b)["attempt"]["deadline"], now + 21 * kMinute);

    // The log, newest first, as the page shows it and as the table keeps it.
    json log = Room(paper)["log"];
    ASSERT_EQ(log.size(), 5u) << log.dump();
    const std::vector<std::string> actions = {"extend", "reopen", "end", "extend", "extend"};
    for (size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(log[i]["action"], actions[i]) << i;
        EXPECT_EQ(log[i]["by"], "t1") << i;
    }
    EXPECT_EQ(log[1]["login"], "bob");
    EXPECT_EQ(
        log[1]["detail"],
        json({{"previousState", "ended"}, {"minutes", 20}, {"deadline", now + 20 * kMinute}}));
    EXPECT_EQ(log[2]["at"], kT0 + 6 * kMinute);
    EXPECT_TRUE(log[3]["examineeId"].is_null()); // for everybody
    EXPECT_EQ(log[3]["detail"], json({{"minutes", 5}, {"attempts", 2}}));
    EXPECT_EQ(log[4]["login"], "ann");
    EXPECT_EQ(
        Value("SELECT COUNT(*) FROM audit_log WHERE paper_id = ? AND user_id = ?", {paper, t1}),
        "5");
}

// What the actions refuse, and that a refused one changes nothing and logs nothing.
TEST_F(ExamRoom, RefusedActionsChangeNothing) {
    const int64_t paper = AddPaper(t1);
    AddExaminee(paper, "ann");
    AddExaminee(paper, "bob");
    Computer ann, bob;
    const int64_t a = Starts(ann, paper, "ann"), b = Starts(bob, paper, "bob");
    Exam(bob, "POST", "handin", {{"attempt", std::to_string(b)}});
    const int64_t other = AddPaper(t2);
    const std::string id = std::to_string(paper), sa = std::to_string(a), sb = std::to_string(b);
    struct Case {
        const char* what;
        int64_t user;
        const char* task;
        Fields fields;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another teacher's paper",
         t2,
         "roomextend",
         {{"id", id}, {"attempt", sa}, {"minutes", "5"}},
         404,
         "not-found"},
        {"an attempt of another paper",
         t2,
         "roomend",
         {{"id", std::to_string(other)}, {"attempt", sa}},
         404,
         "not-found"},
        {"no minutes",
         t1,
         "roomextend",
         {{"id", id}, {"attempt", sa}, {"minutes", "0"}},
         400,
         "request"},
        {"too many minutes",
         t1,
         "roomextend",
         {{"id", id}, {"attempt", sa}, {"minutes", "100000"}},
         400,
         "request"},
        {"no attempt", t1, "roomend", {{"id", id}}, 400, "request"},
        {"more time for a closed attempt",
         t1,
         "roomextend",
         {{"id", id}, {"attempt", sb}, {"minutes", "5"}},
         409,
         "closed"},
        {"ending a closed attempt", t1, "roomend", {{"id", id}, {"attempt", sb}}, 409, "closed"},
        {"reopening an open attempt",
         t1,
         "roomreopen",
         {{"id", id}, {"attempt", sa}, {"minutes", "5"}},
         409,
         "open"},
        {"another teacher sends a computer away",
         t2,
         "roomresume",
         {{"id", id}, {"examinee", Value("SELECT id FROM examinees WHERE login = 'ann'")}},
         404,
         "not-found"},
    };
    for (const Case& k : cases) {
        Staff(k.user);
        json j = Act(k.task, k.fields, k.status);
        EXPECT_EQ(j["error"], k.error) << k.what;
        EXPECT_TRUE(j["message"].is_string()) << k.what;
    }
    // Results released: the handed-in attempt can no longer be reopened.
    db->Acquire()->Exec("UPDATE papers SET results_released = 1 WHERE id = ?", {paper});
    Staff(admin);
    EXPECT_EQ(Act("roomreopen", {{"id", id}, {"attempt", sb}, {"minutes", "5"}}, 409)["error"],
              "released");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM audit_log"), "0");
    EXPECT_EQ(Value("SELECT CONCAT(state, ' ', extension_s) FROM attempts WHERE id = ?", {a}),
              "open 0");
    EXPECT_EQ(Value("SELECT state FROM attempts WHERE id = ?", {b}), "submitted");
    // The administrator sees every teacher's room; a teacher only his own.
    EXPECT_EQ(Room(paper)["counts"]["all"], 2);
    Staff(t2);
    EXPECT_EQ(Room(paper, 404)["error"], "not-found");
}

// Another computer for an examinee: the old page stops with the reason a newer login gives,
// the examinee logs in again with the same code and goes on with the same attempt.
TEST_F(ExamRoom, AnExamineeContinuesOnAnotherComputer) {
    const int64_t paper = AddPaper(t1);
    const int64_t ann = AddExaminee(paper, "ann");
    Computer first, second;
    const int64_t attempt = Starts(first, paper, "ann");
    const int64_t q = QuestionOf(first, attempt, "short");
    Save(first, attempt, q, 1, "begun on the first");
    Staff(t1);
    json r = Act("roomresume", {{"id", std::to_string(paper)}, {"examinee", std::to_string(ann)}});
    EXPECT_EQ(r["sessionEnded"], true);
    EXPECT_EQ(Heartbeat(first, attempt, 401)["error"], "replaced");
    EXPECT_EQ(Save(first, attempt, q, 2, "late", 401)["error"], "replaced");
    EXPECT_EQ(Starts(second, paper, "ann"), attempt);
    json page = Exam(second, "GET", "attempt", {{"attempt", std::to_string(attempt)}});
    EXPECT_EQ(page["answers"][std::to_string(q)]["value"], "begun on the first");
    EXPECT_EQ(Save(second, attempt, q, 2, "finished on the second")["seq"], 2);
    // Asked again with nobody logged in elsewhere: no session to end, still logged.
    Exam(second, "POST", "logout");
    EXPECT_EQ(Act("roomresume", {{"id", std::to_string(paper)},
                                 {"examinee", std::to_string(ann)}})["sessionEnded"],
              false);
    json log = Room(paper)["log"];
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["detail"], json({{"sessionEnded", false}}));
    EXPECT_EQ(log[1]["detail"], json({{"sessionEnded", true}}));
    EXPECT_EQ(log[1]["action"], "resume");
    EXPECT_EQ(log[1]["attemptId"], attempt);
}

} // namespace
} // namespace sitetest
