#include "site/core/ExamRoom.h"

#include "site/core/StaffCalls.h"

#include "site/core/Access.h"
#include "site/core/Accounts.h"
#include "site/core/ClientTasks.h"
#include "site/core/SiteError.h"
#include "site/core/Sitting.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>

namespace site {
namespace {

using json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t kMaxMinutes = 24 * 60; // more time, or a reopened attempt's time, at once
constexpr int kLogShown = 200;           // entries of the audit log on the page
constexpr size_t kMaxVersion = 64;

using Refusal = CallRefusal;

WebAnswer Json(json j, int status = 200) {
    return StaffJson(std::move(j), status);
}

int64_t Int(const DbRow& row, size_t i) {
    return row.at(i) ? std::stoll(*row.at(i)) : 0;
}

std::optional<int64_t> OptInt(const DbRow& row, size_t i) {
    if (!row.at(i))
        return std::nullopt;
    return std::stoll(*row.at(i));
}

json MaybeInt(const std::optional<int64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

std::string Text(const DbRow& row, size_t i) {
    return row.at(i).value_or("");
}

// A whole number in 1..max from the form or the query.
int64_t Required(const Pairs& list, const char* name, int64_t max = INT64_MAX / 2) {
    const std::string* v = FindValue(list, name);
    if (v && !v->empty() && v->size() <= 18 &&
        v->find_first_not_of("0123456789") == std::string::npos) {
        const int64_t n = std::stoll(*v);
        if (n >= 1 && n <= max)
            return n;
    }
    throw Refusal("request",
                  std::string("A whole number from 1 to ") + std::to_string(max) +
                      " is needed for " + name + ".",
                  400);
}

// ---- who asks, which paper

struct Invigilator {
    int64_t user = 0;
    std::string name;
    bool admin = false;
};

Invigilator InvigilatorOf(DbConnection& c, const WebRequest& r) {
    auto u = UserById(c, r.caller.user);
    if (!u)
        throw Refusal("login", "Log in first.", 401);
    return {u->id, u->name, u->isAdmin};
}

struct RoomPaper {
    int64_t id = 0;
    std::string title, state;
    int64_t timeLimitS = 0;
    std::optional<int64_t> opensAt, closesAt;
    bool released = false;
};

// The paper as the caller may see it: a teacher his own only; another's is not there for him.
RoomPaper PaperOf(DbConnection& c, const Invigilator& who, int64_t id) {
    auto row = c.QueryOne("SELECT id, owner_id, title, state, time_limit_s, opens_at, closes_at,"
                          " results_released FROM papers WHERE id = ?",
                          {id});
    if (!row || (!who.admin && Int(*row, 1) != who.user))
        throw Refusal("not-found", "There is no such paper.", 404);
    return {Int(*row, 0),    Text(*row, 2),   Text(*row, 3),    Int(*row, 4),
            OptInt(*row, 5), OptInt(*row, 6), Int(*row, 7) != 0};
}

// An attempt of the paper, its row locked for the caller's transaction.
struct LockedAttempt {
    int64_t id = 0, examinee = 0, startedAt = 0, deadline = 0, extensionS = 0;
    std::string state;
    bool OpenAt(int64_t now) const { return state == "open" && now <= deadline + kSaveGraceMs; }
};

constexpr const char* kLockedColumns =
    "SELECT id, examinee_id, started_at, deadline, extension_s, state FROM attempts";

LockedAttempt Locked(const DbRow& row) {
    return {Int(row, 0), Int(row, 1), Int(row, 2), Int(row, 3), Int(row, 4), Text(row, 5)};
}

LockedAttempt LockAttempt(DbConnection& c, int64_t paper, int64_t attempt) {
    auto row = c.QueryOne(std::string(kLockedColumns) + " WHERE id = ? AND paper_id = ? FOR UPDATE",
                          {attempt, paper});
    if (!row)
        throw Refusal("not-found", "There is no such attempt of this paper.", 404);
    return Locked(*row);
}

// One line of the audit log, in the caller's transaction: the action stands or falls with it.
void Audit(DbConnection& c, const Invigilator& who, int64_t now, const char* action, int64_t paper,
           std::optional<int64_t> examinee, std::optional<int64_t> attempt, const json& detail) {
    c.Exec("INSERT INTO audit_log (at, user_id, user_name, action, paper_id, examinee_id,"
           " attempt_id, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           {now, who.user, who.name, std::string(action), paper,
            examinee ? DbValue(*examinee) : DbValue(nullptr),
            attempt ? DbValue(*attempt) : DbValue(nullptr), detail.dump()});
}

// ---- the invigilation page's data

// What the page shows of an attempt at `now`; lastContact is the page's last call.
std::string SeatState(const std::string& state, int64_t deadline, int64_t lastContact,
                      int64_t now) {
    if (state == "submitted")
        return "handedin";
    if (state == "expired")
        return "timeup";
    if (state != "open")
        return state; // "ended"
    if (now > deadline)
        return "timeup";
    return now - lastContact > kLostAfterMs ? "lost" : "inprogress";
}

std::string Version(const json& j) {
    const std::string text = j.dump();
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : hash) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

json Examinee(const DbRow& row, size_t at) {
    return {{"examineeId", Int(row, at)},
            {"login", Text(row, at + 1)},
            {"name", Text(row, at + 2)},
            {"className", Text(row, at + 3)},
            {"photo", Int(row, at + 4) != 0},
            {"state", "notstarted"},
            {"attemptId", nullptr}};
}

// Every examinee of the paper's classes, and whoever else has an attempt of it (moved to
// another class since), with the state of the attempt; the counts per state; the latest
// entries of the audit log. Its version changes exactly when something the page shows does.
json Snapshot(SiteContext& ctx, const RoomPaper& p, DbConnection& c, int64_t now) {
    std::map<int64_t, json> seats;
    for (const auto& row : c.Query("SELECT e.id, e.login, e.name, e.class_name,"
                                   " e.photo_path IS NOT NULL FROM examinees e"
                                   " JOIN paper_classes k ON k.class_name = e.class_name"
                                   " WHERE k.paper_id = ?",
                                   {p.id}))
        seats.emplace(Int(row, 0), Examinee(row, 0));
    struct Open {
        int64_t examinee, attempt, deadline, fallback;
    };
    std::vector<Open> open;
    for (const auto& row :
         c.Query("SELECT a.examinee_id, COALESCE(e.login, ''), COALESCE(e.name, ''),"
                 " COALESCE(e.class_name, ''), e.photo_path IS NOT NULL,"
                 " a.id, a.state, a.started_at, a.deadline, a.closed_at, a.extension_s,"
                 " COALESCE(JSON_LENGTH(a.layout), 0), COALESCE(w.answered, 0), w.last_saved"
                 " FROM attempts a LEFT JOIN examinees e ON e.id = a.examinee_id"
                 " LEFT JOIN (SELECT s.attempt_id, COUNT(NULLIF(s.value, '')) AS answered,"
                 "  MAX(s.saved_at) AS last_saved FROM answers s JOIN attempts t"
                 "  ON t.id = s.attempt_id WHERE t.paper_id = ? GROUP BY s.attempt_id) w"
                 " ON w.attempt_id = a.id WHERE a.paper_id = ?",
                 {p.id, p.id})) {
        const int64_t examinee = Int(row, 0);
        json& seat = seats.try_emplace(examinee, Examinee(row, 0)).first->second;
        const std::string state = Text(row, 6);
        const int64_t startedAt = Int(row, 7), deadline = Int(row, 8);
        seat["attemptId"] = Int(row, 5);
        seat["attemptState"] = state;
        seat["startedAt"] = startedAt;
        seat["deadline"] = deadline;
        seat["closedAt"] = MaybeInt(OptInt(row, 9));
        seat["extensionS"] = Int(row, 10);
        seat["total"] = Int(row, 11);
        seat["answered"] = Int(row, 12);
        seat["state"] = SeatState(state, deadline, now, now);
        if (state == "open")
            open.push_back({examinee, Int(row, 5), deadline,
                            std::max(startedAt, OptInt(row, 13).value_or(0))});
    }
    // The page's last contact; before the first (or with the cache emptied), its start or
    // its latest save.
    std::vector<std::string> keys;
    for (const Open& o : open)
        keys.push_back(PresenceKey(o.attempt));
    const auto contacts = ctx.cache.MGet(keys);
    for (size_t i = 0; i < open.size(); ++i) {
        int64_t last = open[i].fallback;
        if (contacts[i] && !contacts[i]->empty() &&
            contacts[i]->find_first_not_of("0123456789") == std::string::npos &&
            contacts[i]->size() <= 18)
            last = std::max<int64_t>(last, std::stoll(*contacts[i]));
        json& seat = seats[open[i].examinee];
        seat["state"] = SeatState("open", open[i].deadline, last, now);
        if (seat["state"] == "lost")
            seat["lostSince"] = last;
    }
    std::vector<json> ordered;
    for (auto& [id, seat] : seats)
        ordered.push_back(std::move(seat));
    std::sort(ordered.begin(), ordered.end(), [](const json& a, const json& b) {
        return std::tie(a["className"].get_ref<const std::string&>(),
                        a["login"].get_ref<const std::string&>()) <
               std::tie(b["className"].get_ref<const std::string&>(),
                        b["login"].get_ref<const std::string&>());
    });
    json counts = {{"all", ordered.size()}, {"notstarted", 0}, {"inprogress", 0}, {"lost", 0},
                   {"handedin", 0},         {"timeup", 0},     {"ended", 0}};
    std::set<std::string> classes;
    for (const json& s : ordered) {
        const std::string& state = s["state"].get_ref<const std::string&>();
        counts[state] = counts.value(state, 0) + 1;
        classes.insert(s["className"].get<std::string>());
    }
    json log = json::array();
    for (const auto& row : c.Query("SELECT l.id, l.at, l.user_name, l.action, l.examinee_id,"
                                   " COALESCE(e.login, ''), COALESCE(e.name, ''), l.attempt_id,"
                                   " l.detail FROM audit_log l"
                                   " LEFT JOIN examinees e ON e.id = l.examinee_id"
                                   " WHERE l.paper_id = ? ORDER BY l.id DESC LIMIT " +
                                       std::to_string(kLogShown),
                                   {p.id})) {
        json detail = json::parse(Text(row, 8), nullptr, false);
        log.push_back({{"id", Int(row, 0)},
                       {"at", Int(row, 1)},
                       {"by", Text(row, 2)},
                       {"action", Text(row, 3)},
                       {"examineeId", MaybeInt(OptInt(row, 4))},
                       {"login", Text(row, 5)},
                       {"name", Text(row, 6)},
                       {"attemptId", MaybeInt(OptInt(row, 7))},
                       {"detail", detail.is_discarded() ? json::object() : detail}});
    }
    json out{{"paper",
              {{"id", p.id},
               {"title", p.title},
               {"state", p.state},
               {"timeLimitS", p.timeLimitS},
               {"opensAt", MaybeInt(p.opensAt)},
               {"closesAt", MaybeInt(p.closesAt)},
               {"resultsReleased", p.released}}},
             {"seats", ordered},
             {"counts", counts},
             {"classes", classes},
             {"log", log}};
    out["version"] = Version(out);
    return out;
}

// GET dashboard.room&id=&since=: the room now; when it is still the version the page has, the
// request waits (held by the server between looks) until it changes or the hold ends.
WebAnswer Room(SiteContext& ctx, const WebRequest& r) {
    const int64_t id = Required(r.query, "id");
    const std::string* since = FindValue(r.query, "since");
    const int64_t now = NowMs(ctx.config);
    json room;
    {
        auto c = ctx.db.Acquire();
        room = Snapshot(ctx, PaperOf(*c, InvigilatorOf(*c, r), id), *c, now);
    }
    if (since && since->size() <= kMaxVersion && *since == room["version"]) {
        WebAnswer a =
            Json({{"ok", true}, {"unchanged", true}, {"version", *since}, {"serverTime", now}});
        if (r.heldMs < kRoomHoldMs)
            a.againAfterMs = kRoomCheckMs;
        return a;
    }
    room["ok"] = true;
    room["serverTime"] = now;
    return Json(std::move(room));
}

// ---- the invigilator's actions

// What an action has at hand: its transaction, who acts, on which paper, when.
struct Act {
    DbConnection& c;
    const Invigilator& who;
    const RoomPaper& paper;
    int64_t now;
    // Its line of the audit log.
    void Log(const char* action, std::optional<int64_t> examinee, std::optional<int64_t> attempt,
             const json& detail) {
        Audit(c, who, now, action, paper.id, examinee, attempt, detail);
    }
};

// An action on the paper of the form's id, in one transaction (the paper's row locked when
// asked).
template <typename F>
WebAnswer OnPaper(SiteContext& ctx, const WebRequest& r, bool lockPaper, F action) {
    const int64_t id = Required(r.fields, "id");
    const int64_t now = NowMs(ctx.config);
    return ctx.db.Transaction([&](DbConnection& c) {
        const Invigilator who = InvigilatorOf(c, r);
        if (lockPaper && !c.QueryOne("SELECT id FROM papers WHERE id = ? FOR UPDATE", {id}))
            throw Refusal("not-found", "There is no such paper.", 404);
        const RoomPaper p = PaperOf(c, who, id);
        Act act{c, who, p, now};
        return action(act);
    });
}

// POST dashboard.roomextend: id, minutes, attempt or all=1 (every attempt open now).
WebAnswer Extend(SiteContext& ctx, const WebRequest& r) {
    const int64_t minutes = Required(r.fields, "minutes", kMaxMinutes);
    const std::string* allField = FindValue(r.fields, "all");
    const bool all = allField && *allField == "1";
    const int64_t one = all ? 0 : Required(r.fields, "attempt"); // 0: every open attempt
    return OnPaper(ctx, r, false, [&](Act& act) {
        std::vector<LockedAttempt> targets;
        if (one) {
            LockedAttempt a = LockAttempt(act.c, act.paper.id, one);
            if (!a.OpenAt(act.now))
                throw Refusal("closed",
                              "This attempt is closed; reopen it to give the examinee time again.",
                              409);
            targets.push_back(a);
        } else {
            for (const auto& row :
                 act.c.Query(std::string(kLockedColumns) + " WHERE paper_id = ? AND state = 'open'"
                                                           " AND deadline >= ? FOR UPDATE",
                             {act.paper.id, act.now - kSaveGraceMs}))
                targets.push_back(Locked(row));
        }
        json extended = json::array();
        for (const LockedAttempt& a : targets)
            if (auto deadline = ExtendAttempt(act.c, a.id, minutes * 60))
                extended.push_back(
                    {{"attemptId", a.id}, {"examineeId", a.examinee}, {"deadline", *deadline}});
        json detail{{"minutes", minutes}, {"attempts", extended.size()}};
        std::optional<int64_t> examinee, attempt;
        if (one) {
            examinee = targets[0].examinee;
            attempt = one;
            if (!extended.empty())
                detail["deadline"] = extended[0]["deadline"];
        }
        act.Log("extend", examinee, attempt, detail);
        return Json({{"ok", true}, {"extended", extended}});
    });
}

// POST dashboard.roomend: id, attempt. Closed now and graded ("ended"); one whose time and
// grace had passed closes as the sweep would have closed it.
WebAnswer End(SiteContext& ctx, const WebRequest& r) {
    const int64_t attempt = Required(r.fields, "attempt");
    return OnPaper(ctx, r, false, [&](Act& act) {
        const LockedAttempt a = LockAttempt(act.c, act.paper.id, attempt);
        if (a.state != "open")
            throw Refusal("closed", "This attempt is closed already.", 409);
        const bool late = !a.OpenAt(act.now);
        const std::string state = late ? "expired" : "ended";
        const int64_t closedAt = late ? a.deadline : act.now;
        CloseAttempt(act.c, a.id, state, closedAt);
        act.Log("end", a.examinee, a.id, {{"state", state}, {"closedAt", closedAt}});
        return Json({{"ok", true}, {"state", state}, {"closedAt", closedAt}});
    });
}

// POST dashboard.roomreopen: id, attempt, minutes (the time it has from now). Only while the
// paper's results are not released; its grades go until it closes again.
WebAnswer Reopen(SiteContext& ctx, const WebRequest& r) {
    const int64_t attempt = Required(r.fields, "attempt");
    const int64_t minutes = Required(r.fields, "minutes", kMaxMinutes);
    return OnPaper(ctx, r, true, [&](Act& act) {
        const RoomPaper& p = act.paper;
        if (p.released)
            throw Refusal("released",
                          "The results of this paper are released; its attempts stay closed.", 409);
        const LockedAttempt a = LockAttempt(act.c, p.id, attempt);
        if (a.OpenAt(act.now))
            throw Refusal("open", "This attempt is still open; give it more time instead.", 409);
        // The extension that puts the deadline where it is asked, so that later extensions
        // count from there; rounded up to whole seconds (the division rounds toward zero).
        const int64_t base = AttemptDeadline(a.startedAt, p.timeLimitS, p.closesAt, 0);
        const int64_t gap = act.now + minutes * 60000 - base;
        const int64_t extension =
            base >= kNoDeadline ? a.extensionS : gap / 1000 + (gap % 1000 > 0 ? 1 : 0);
        const int64_t deadline = AttemptDeadline(a.startedAt, p.timeLimitS, p.closesAt, extension);
        act.c.Exec("UPDATE attempts SET state = 'open', closed_at = NULL, score = NULL,"
                   " graded = 0, extension_s = ?, deadline = ? WHERE id = ?",
                   {extension, deadline, a.id});
        act.Log("reopen", a.examinee, a.id,
                {{"previousState", a.state}, {"minutes", minutes}, {"deadline", deadline}});
        return Json({{"ok", true}, {"deadline", deadline}});
    });
}

// KEYS: the examinee's live session name. ARGV: the sessions' key prefix, the record that
// tells the old page why it stopped, its lifetime. 1 when a session was ended.
constexpr const char* kEndLiveScript = R"(
local sid = redis.call('GET', KEYS[1])
if not sid then return 0 end
local k = ARGV[1] .. sid
local ended = 0
if redis.call('EXISTS', k) == 1 then
  redis.call('SET', k, ARGV[2], 'EX', ARGV[3])
  ended = 1
end
redis.call('DEL', KEYS[1])
return ended
)";

// POST dashboard.roomresume: id, examinee. The examinee's page on the old computer stops (it
// says that the exam was opened on another computer); the examinee logs in on the new one with
// the same code and continues the same attempt.
WebAnswer Resume(SiteContext& ctx, const WebRequest& r) {
    const int64_t examinee = Required(r.fields, "examinee");
    return OnPaper(ctx, r, false, [&](Act& act) {
        const int64_t paper = act.paper.id;
        auto seat = act.c.QueryOne(
            "SELECT e.id, a.id FROM examinees e LEFT JOIN attempts a ON a.paper_id = ?"
            " AND a.examinee_id = e.id WHERE e.id = ? AND (a.id IS NOT NULL OR e.class_name IN"
            " (SELECT class_name FROM paper_classes WHERE paper_id = ?))",
            {paper, examinee, paper});
        if (!seat)
            throw Refusal("not-found", "This examinee does not sit this paper.", 404);
        // Logged first: the session never ends without its line.
        act.Log("resume", examinee, OptInt(*seat, 1), json::object());
        const auto entry = static_cast<int64_t>(act.c.LastInsertId());
        const bool ended = ctx.cache.Eval(kEndLiveScript, {ExamineeLiveKey(examinee)},
                                          {SessionKeyOf(Access::Examinee, ""),
                                           json{{"user", examinee}, {"replaced", true}}.dump(),
                                           std::to_string(kExamineeSessionSeconds)}) == 1;
        act.c.Exec("UPDATE audit_log SET detail = ? WHERE id = ?",
                   {json{{"sessionEnded", ended}}.dump(), entry});
        return Json({{"ok", true}, {"sessionEnded", ended}});
    });
}

} // namespace

void AddExamRoomRoutes(RouteTable& t) {
    AddStaffRoutes(t,
                   {{"GET", "dashboard.room", &StaffCall<&Room>},
                    {"POST", "dashboard.roomextend", &StaffCall<&Extend>},
                    {"POST", "dashboard.roomend", &StaffCall<&End>},
                    {"POST", "dashboard.roomreopen", &StaffCall<&Reopen>},
                    {"POST", "dashboard.roomresume", &StaffCall<&Resume>}},
                   64u << 10);
}

} // namespace site
