// The examinee's calls: login with an access code, the papers open to the examinee, starting
// an attempt, the paper without its keys, saves that keep the highest sequence, recordings,
// counted media plays served by ticket, hand-in. Every call answers JSON with a sentence in
// English and in Chinese when it refuses.
#include "site/core/Access.h"
#include "site/core/Dashboard.h"
#include "site/core/Grading.h"
#include "site/core/Papers.h"
#include "site/core/QuestionKinds.h"
#include "site/core/SiteError.h"
#include "site/core/Sitting.h"
#include "site/core/Sweep.h"
#include "site/core/TryLimit.h"

#include "common/Files.h"
#include "common/Text.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>

namespace site {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kExamForm = 64u << 10;    // every form of the page but a recording
constexpr size_t kRecordingMax = 8u << 20; // one recording
constexpr size_t kRecordBody = kRecordingMax + (64u << 10);
constexpr size_t kMaxLogin = 128;
constexpr size_t kMaxCode = 64;
constexpr size_t kMaxText = 20000; // a short answer, in bytes
constexpr int kMaxTicketSeconds = 12 * 3600;

// Wrong access codes: per address (a room's computers each have their own), and per examinee
// (guesses from elsewhere keep an examinee out for a minute at most). The codes are random
// and long, so these only keep guessing slow; a right code never waits for other tries.
constexpr TryRule kAddressRule{10, 2, 60, 900};
constexpr TryRule kExamineeRule{5, 10, 60, 900};

// ---- answers

struct Sentence {
    int status;
    const char* error;
    const char* en;
    const char* zh;
};

constexpr Sentence kWrong{401, "wrong", "Wrong login or access code.", "登录名或考试码错误。"};
constexpr Sentence kRequest{400, "request", "The request is incomplete; reload the page.",
                            "请求不完整，请刷新页面。"};
constexpr Sentence kNoPaper{404, "paper", "This exam is not open to you.",
                            "这场考试没有向你开放。"};
constexpr Sentence kNotYet{409, "notyet", "This exam has not opened yet.", "考试还没有开始。"};
constexpr Sentence kPaperClosed{409, "closed", "This exam is closed.", "考试已经结束。"};
constexpr Sentence kHandedIn{409, "handedin", "You have handed in this exam already.",
                             "你已经交卷了。"};
constexpr Sentence kNoAttempt{404, "attempt", "There is no such exam of yours.",
                              "没有你的这场考试。"};
constexpr Sentence kNoQuestion{404, "question", "This question is not part of your exam.",
                               "这道题不在你的试卷中。"};
constexpr Sentence kBadValue{400, "value", "This answer does not fit the question.",
                             "答案的格式与题目不符。"};
constexpr Sentence kNoMedia{404, "media", "There is no such media.", "没有这个媒体文件。"};
constexpr Sentence kNoPlays{409, "plays", "No plays of this media are left.",
                            "这个媒体的播放次数已用完。"};
constexpr Sentence kTicket{404, "ticket", "This media link has expired; press play again.",
                           "媒体链接已失效，请重新播放。"};
constexpr Sentence kNoPhoto{404, "photo", "There is no photo.", "没有照片。"};
constexpr Sentence kNoRecording{404, "recording", "There is no recording.", "没有录音。"};
constexpr Sentence kBadAudio{400, "file", "The recording must be audio in WebM or Ogg.",
                             "录音必须是 WebM 或 Ogg 格式的音频。"};
constexpr Sentence kTooLarge{413, "size", "The recording is larger than 8 MiB.",
                             "录音超过了 8 MiB。"};
constexpr Sentence kMissing{404, "missing", "The file is missing on the server.",
                            "服务器上缺少这个文件。"};
constexpr Sentence kNotReleased{409, "notreleased",
                                "The results of this exam are not released yet.",
                                "这场考试的成绩还没有公布。"};

WebAnswer Refuse(const Sentence& s) {
    return ExamineeError(s.status, s.error, s.en, s.zh);
}

WebAnswer Ok(json j) {
    j["ok"] = true;
    WebAnswer a = JsonAnswer(std::move(j));
    a.headers.emplace_back("Cache-Control", "no-store");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return a;
}

// "10:45:00" in the server's local time, as the room's clock shows it.
std::string ClockText(int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%H:%M:%S", &tm);
    return out;
}

// A save that came too late, with the time the attempt closed.
WebAnswer TooLate(bool handedIn, int64_t closedAt) {
    const std::string at = ClockText(closedAt);
    if (handedIn)
        return ExamineeError(409, "closed",
                             "This exam was handed in at " + at + "; this answer was not accepted.",
                             "本场考试已于 " + at + " 交卷，这个答案没有被接受。");
    return ExamineeError(409, "closed",
                         "Time is up: the exam was closed at " + at +
                             "; this answer was not accepted.",
                         "时间到：考试已于 " + at + " 结束，这个答案没有被接受。");
}

// ---- the request

int64_t Int(const std::optional<std::string>& v) {
    return v ? std::stoll(*v) : 0;
}

std::optional<int64_t> OptInt(const std::optional<std::string>& v) {
    if (!v)
        return std::nullopt;
    return std::stoll(*v);
}

// A positive whole number of at most 15 digits (a page's Date.now()-based counter fits).
std::optional<int64_t> Positive(const std::string* v, bool zero = false) {
    if (!v || v->empty() || v->size() > 15 ||
        v->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int64_t n = std::stoll(*v);
    if (n == 0 && !zero)
        return std::nullopt;
    return n;
}

std::optional<int64_t> FieldId(const WebRequest& r, const char* name, bool zero = false) {
    return Positive(FindValue(r.fields, name), zero);
}

std::optional<int64_t> QueryId(const WebRequest& r, const char* name) {
    return Positive(FindValue(r.query, name));
}

// The session the access check admitted: the examinee and the papers its code opened.
struct Sitter {
    int64_t user = 0;
    std::set<int64_t> papers;
};

Sitter SitterOf(const WebRequest& r) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (r.caller.user == 0 || !s.is_object())
        throw SiteError("no examinee session");
    Sitter out{r.caller.user, {}};
    if (s["papers"].is_array())
        for (const auto& p : s["papers"])
            if (p.is_number_integer())
                out.papers.insert(p.get<int64_t>());
    return out;
}

std::string InList(size_t n) {
    std::string out = "(";
    for (size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out + ")";
}

// A file below userdata that one of our rows names; nullopt when the name is not a plain
// relative one.
std::optional<std::string> UserFile(const SiteContext& ctx, const std::string& stored) {
    fs::path rel = fs::path(stored).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || rel.generic_string() != stored)
        return std::nullopt;
    return (fs::path(ctx.config.userDataDir) / rel).string();
}

// The stored file with byte ranges; the refusals of a missing or unreadable file in the
// examinee's form.
WebAnswer FileAnswer(const SiteContext& ctx, const std::string& stored, const std::string& range,
                     const std::string& mime) {
    auto path = UserFile(ctx, stored);
    if (!path)
        return Refuse(kMissing);
    WebAnswer a = RangedFileAnswer(*path, range);
    if (a.status != 200 && a.status != 206 && a.status != 416)
        return Refuse(kMissing);
    if (!mime.empty() && a.status != 416)
        a.contentType = mime;
    return a;
}

// ---- attempts

using Slot = LayoutSlot;

struct Attempt {
    int64_t id = 0, paper = 0, examinee = 0, startedAt = 0, deadline = 0;
    std::string state, layout, title;
    std::optional<int64_t> closedAt;
    int64_t playLimit = 0;
    // Open until the deadline and the grace after it, whether or not the sweep came by.
    bool OpenAt(int64_t now) const { return state == "open" && now <= deadline + kSaveGraceMs; }
    std::string StateAt(int64_t now) const {
        return state == "open" && !OpenAt(now) ? "expired" : state;
    }
    // When it closed (or will have): its deadline unless it was closed before.
    int64_t ClosedAt() const { return state == "open" ? deadline : closedAt.value_or(deadline); }
    json Brief(int64_t now) const {
        json j{{"id", id}, {"deadline", deadline}, {"state", StateAt(now)}};
        if (closedAt)
            j["closedAt"] = *closedAt;
        return j;
    }
};

constexpr const char* kAttemptColumns =
    "SELECT a.id, a.paper_id, a.examinee_id, a.started_at, a.deadline, a.state, a.layout,"
    " a.closed_at, p.title, p.play_limit FROM attempts a JOIN papers p ON p.id = a.paper_id";

Attempt AttemptOf(const DbRow& row) {
    return {Int(row[0]),    Int(row[1]),         Int(row[2]),           Int(row[3]),
            Int(row[4]),    row[5].value_or(""), row[6].value_or("[]"), row[8].value_or(""),
            OptInt(row[7]), Int(row[9])};
}

// Whether the attempt is this examinee's, of a paper this session's code opened.
bool IsOwn(const WebRequest& r, const Attempt& a) {
    const Sitter s = SitterOf(r);
    return a.examinee == s.user && s.papers.count(a.paper);
}

// The attempt when it is this examinee's, of a paper this session's code opened.
std::optional<Attempt> OwnAttempt(DbConnection& c, const WebRequest& r, int64_t id) {
    auto row = c.QueryOne(std::string(kAttemptColumns) + " WHERE a.id = ?", {id});
    if (!row)
        return std::nullopt;
    Attempt a = AttemptOf(*row);
    if (!IsOwn(r, a))
        return std::nullopt;
    return a;
}

struct PaperQuestion {
    int64_t id = 0;
    Kind kind = Kind::Unknown;
    std::string title;
    std::vector<Option> options;
    size_t blanks = 0;
    int64_t points = 0;
    json media = json::array(); // [{"path","mime","size"}]
};

// A question of a paper's copy from the columns id, kind, title, options, answer_key,
// points, media of row, from column `at` on. The key is read only for the number of blanks.
PaperQuestion QuestionOf(const DbRow& row, size_t at) {
    PaperQuestion q;
    q.id = Int(row[at]);
    q.kind = KindFromName(row[at + 1].value_or(""));
    q.title = row[at + 2].value_or("");
    if (q.kind == Kind::Single || q.kind == Kind::Multiple)
        q.options = PublishedOptions(row[at + 3].value_or("[]"));
    if (q.kind == Kind::Fill)
        q.blanks = BlankCount(row[at + 4].value_or(""));
    q.points = Int(row[at + 5]);
    json media = json::parse(row[at + 6].value_or("[]"), nullptr, false);
    if (media.is_array())
        q.media = std::move(media);
    return q;
}

// The questions of a paper's copy by id.
std::map<int64_t, PaperQuestion> QuestionsOf(DbConnection& c, int64_t paper,
                                             std::optional<int64_t> only = std::nullopt) {
    std::string sql = "SELECT id, kind, title, options, answer_key, points, media"
                      " FROM paper_questions WHERE paper_id = ?";
    std::vector<DbValue> params = {paper};
    if (only) {
        sql += " AND id = ?";
        params.push_back(*only);
    }
    std::map<int64_t, PaperQuestion> out;
    for (const auto& row : c.Query(sql, params)) {
        PaperQuestion q = QuestionOf(row, 0);
        out.emplace(q.id, std::move(q));
    }
    return out;
}

// One question of the attempt's layout, nullopt when the layout does not hold it.
std::optional<PaperQuestion> LaidOut(DbConnection& c, const Attempt& a, int64_t question) {
    const auto slots = ParseLayout(a.layout);
    if (std::none_of(slots.begin(), slots.end(),
                     [&](const Slot& s) { return s.question == question; }))
        return std::nullopt;
    auto qs = QuestionsOf(c, a.paper, question);
    if (qs.empty())
        return std::nullopt;
    return std::move(qs.begin()->second);
}

// The points an attempt of this layout can earn (thousandths).
int64_t MaxScore(DbConnection& c, int64_t paper, const std::string& layout) {
    std::set<int64_t> ids;
    for (const Slot& s : ParseLayout(layout))
        ids.insert(s.question);
    int64_t sum = 0;
    for (const auto& row :
         c.Query("SELECT id, points FROM paper_questions WHERE paper_id = ?", {paper}))
        if (ids.count(Int(row[0])))
            sum += Int(row[1]);
    return sum;
}

int64_t NewSeed() {
    uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return static_cast<int64_t>(seed >> 1);
}

void Touch(SiteContext& ctx, int64_t attempt, int64_t now) {
    ctx.cache.SetEx(PresenceKey(attempt), std::to_string(now), kPresenceSeconds);
}

// ---- saving

// Whether an answer's value is a recording made for it: a short answer's text may read like
// any name, and must not reach another examinee's recording.
bool IsRecording(const std::string& value, int64_t attempt, int64_t question) {
    const std::string own =
        "recordings/" + std::to_string(attempt) + "/" + std::to_string(question) + "-";
    return value.rfind(own, 0) == 0;
}

struct Saved {
    bool stored = false; // this save is now the answer
    bool closed = false; // refused: the attempt is closed
    bool handedIn = false;
    int64_t closedAt = 0;
    int64_t seq = 0; // the answer's sequence now
    int64_t savedAt = 0;
    std::string value; // the answer's value now
};

// Keeps value as the answer when seq is higher than the stored one and the attempt is still
// open (its deadline and grace not passed); committed before it returns. A sequence the answer
// already has, or a lower one, changes nothing: the stored answer is reported as it is.
Saved StoreAnswer(Database& db, int64_t attempt, int64_t question, int64_t seq,
                  const std::string& value, int64_t now) {
    return db.Transaction([&](DbConnection& c) {
        // The attempt's row first: saves of one attempt and its closing take turns.
        auto a = c.QueryOne("SELECT state, deadline, closed_at FROM attempts WHERE id = ?"
                            " FOR UPDATE",
                            {attempt});
        if (!a)
            throw SiteError("the attempt is gone");
        Saved s;
        // Every writer of the attempt's answers holds its row, so a plain read is current here
        // (the transaction's snapshot begins with it). A locking read would also lock the gap
        // beside a missing answer, which saves of other attempts share: theirs and this insert
        // would then deadlock.
        auto old = c.QueryOne("SELECT seq, value, saved_at FROM answers WHERE attempt_id = ?"
                              " AND question_id = ?",
                              {attempt, question});
        if (old && Int((*old)[0]) >= seq) {
            s.seq = Int((*old)[0]);
            s.value = (*old)[1].value_or("");
            s.savedAt = Int((*old)[2]);
            return s;
        }
        const std::string state = (*a)[0].value_or("");
        const int64_t deadline = Int((*a)[1]);
        if (state != "open" || now > deadline + kSaveGraceMs) {
            s.closed = true;
            s.handedIn = state == "submitted";
            s.closedAt = state == "open" ? deadline : OptInt((*a)[2]).value_or(deadline);
            if (old) {
                s.seq = Int((*old)[0]);
                s.value = (*old)[1].value_or("");
            }
            return s;
        }
        c.Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at)"
               " VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE seq = VALUES(seq),"
               " value = VALUES(value), saved_at = VALUES(saved_at), points = NULL,"
               " graded_by = NULL, comment = NULL, override_reason = NULL, graded_at = NULL",
               {attempt, question, seq, value, now});
        // A recording the answer no longer names goes with the next sweep.
        if (old && IsRecording((*old)[1].value_or(""), attempt, question) && (*old)[1] != value)
            MarkRemoved(c, *(*old)[1]);
        s.stored = true;
        s.seq = seq;
        s.value = value;
        s.savedAt = now;
        return s;
    });
}

// The same for an answer that never names a recording, in one statement when it is stored:
// the attempt's row, read with a shared lock, must be open and within its grace (so the save
// and the attempt's closing still take turns), and the stored answer changes only for a
// higher sequence (seq is set last, so the other columns compare against the old one). Only
// when nothing changed is the answer read again, to say why.
Saved StoreValue(Database& db, int64_t attempt, int64_t question, int64_t seq,
                 const std::string& value, int64_t now) {
    {
        auto c = db.Acquire();
        const uint64_t changed =
            c->Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at)"
                    " SELECT id, ?, ?, ?, ? FROM attempts WHERE id = ? AND state = 'open'"
                    " AND deadline + ? >= ?"
                    " ON DUPLICATE KEY UPDATE"
                    " value = IF(VALUES(seq) > seq, VALUES(value), value),"
                    " saved_at = IF(VALUES(seq) > seq, VALUES(saved_at), saved_at),"
                    " points = IF(VALUES(seq) > seq, NULL, points),"
                    " graded_by = IF(VALUES(seq) > seq, NULL, graded_by),"
                    " comment = IF(VALUES(seq) > seq, NULL, comment),"
                    " seq = GREATEST(seq, VALUES(seq))",
                    {question, seq, value, now, attempt, kSaveGraceMs, now});
        if (changed > 0)
            return Saved{true, false, false, 0, seq, now, value};
    }
    return StoreAnswer(db, attempt, question, seq, value, now);
}

WebAnswer SavedAnswer(SiteContext& ctx, const Saved& s, int64_t attempt, int64_t question,
                      int64_t now, bool withValue) {
    if (s.closed)
        return TooLate(s.handedIn, s.closedAt);
    Touch(ctx, attempt, now);
    json j{{"question", question}, {"seq", s.seq}, {"savedAt", s.savedAt}, {"serverTime", now}};
    if (withValue)
        j["value"] = s.value;
    return Ok(std::move(j));
}

// ---- sessions

// KEYS: the examinee's live session name, the new session. ARGV: new sid, its record, lifetime,
// the record a replaced session keeps, the sessions' key prefix. The older session is marked
// in the same step, so that two logins at once still leave one live session.
constexpr const char* kLoginScript = R"(
local old = redis.call('GET', KEYS[1])
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3])
if old and old ~= ARGV[1] then
  local k = ARGV[5] .. old
  if redis.call('EXISTS', k) == 1 then redis.call('SET', k, ARGV[4], 'EX', ARGV[3]) end
end
return 1
)";

// KEYS: the examinee's live session name, the session. ARGV: its sid.
constexpr const char* kLogoutScript = R"(
redis.call('DEL', KEYS[2])
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)";

std::string SessionCookie(const std::string& value, bool clear = false) {
    return std::string(kExamineeCookie) + "=" + value + "; Path=/exam/; HttpOnly; SameSite=Strict" +
           (clear ? "; Max-Age=0" : "");
}

json ExamineeJson(const DbRow& row) {
    return {{"login", row[0].value_or("")},
            {"name", row[1].value_or("")},
            {"className", row[2].value_or("")},
            {"photo", Int(row[3]) != 0}};
}

constexpr const char* kExamineeColumns =
    "SELECT login, name, class_name, photo_path IS NOT NULL, id FROM examinees";

// ---- handlers

WebAnswer Login(SiteContext& ctx, const WebRequest& r) {
    const std::string* loginField = FindValue(r.fields, "login");
    const std::string* codeField = FindValue(r.fields, "code");
    const std::string login = th::Trim(loginField ? *loginField : "");
    const std::string code = codeField ? *codeField : "";
    if (login.empty() || code.empty() || login.size() > kMaxLogin || code.size() > kMaxCode)
        return Refuse(kWrong);
    TryLimit perAddress(ctx.cache, kAddressRule);
    TryLimit perExaminee(ctx.cache, kExamineeRule);
    const std::string addressKey = "exam:addr:" + r.remoteAddr;
    // The database finds the examinee under other spellings of the login too (its collation
    // folds case, width and accents), so his tries count by his id, not by what was typed.
    std::optional<DbRow> examinee;
    {
        auto c = ctx.db.Acquire();
        examinee = c->QueryOne(std::string(kExamineeColumns) + " WHERE login = ?", {login});
    }
    const std::string examineeKey =
        examinee ? "exam:examinee:" + *(*examinee)[4] : "exam:login:" + th::Lower(login);
    if (int64_t wait = std::max(perAddress.Waiting(addressKey), perExaminee.Waiting(examineeKey))) {
        WebAnswer a = ExamineeError(429, "wait",
                                    "Too many wrong tries; wait " + std::to_string(wait) +
                                        " seconds and try again.",
                                    "错误次数太多，请等 " + std::to_string(wait) + " 秒后再试。");
        json j = json::parse(a.body);
        j["seconds"] = wait;
        a.body = j.dump();
        a.headers.emplace_back("Retry-After", std::to_string(wait));
        return a;
    }
    std::vector<int64_t> papers;
    {
        auto c = ctx.db.Acquire();
        const std::string hash = AccessCodeHash(*c, code);
        if (examinee)
            for (const auto& row :
                 c->Query("SELECT a.paper_id FROM access_codes a JOIN papers p"
                          " ON p.id = a.paper_id WHERE a.examinee_id = ? AND a.code_hash = ?"
                          " AND p.state <> 'draft' ORDER BY a.paper_id",
                          {Int((*examinee)[4]), hash}))
                papers.push_back(Int(row[0]));
    }
    if (papers.empty()) {
        perAddress.Miss(addressKey);
        perExaminee.Miss(examineeKey);
        return Refuse(kWrong);
    }
    const int64_t user = Int((*examinee)[4]);
    const std::string sid = RandomToken(32);
    const std::string csrf = RandomToken(32);
    const std::string key = SessionKeyOf(Access::Examinee, sid);
    ctx.cache.Eval(kLoginScript, {ExamineeLiveKey(user), key},
                   {sid, json{{"user", user}, {"csrf", csrf}, {"papers", papers}}.dump(),
                    std::to_string(kExamineeSessionSeconds),
                    json{{"user", user}, {"replaced", true}}.dump(),
                    SessionKeyOf(Access::Examinee, "")});
    WebAnswer a = Ok(json{
        {"csrf", csrf}, {"examinee", ExamineeJson(*examinee)}, {"serverTime", NowMs(ctx.config)}});
    a.headers.emplace_back("Set-Cookie", SessionCookie(sid));
    return a;
}

WebAnswer Logout(SiteContext& ctx, const WebRequest& r) {
    ctx.cache.Eval(kLogoutScript,
                   {ExamineeLiveKey(r.caller.user), SessionKeyOf(Access::Examinee, r.caller.sid)},
                   {r.caller.sid});
    WebAnswer a = Ok(json::object());
    a.headers.emplace_back("Set-Cookie", SessionCookie("", true));
    return a;
}

WebAnswer Me(SiteContext& ctx, const WebRequest& r) {
    const Sitter s = SitterOf(r);
    const int64_t now = NowMs(ctx.config);
    auto c = ctx.db.Acquire();
    auto examinee = c->QueryOne(std::string(kExamineeColumns) + " WHERE id = ?", {s.user});
    if (!examinee) {
        ctx.cache.Del(SessionKeyOf(Access::Examinee, r.caller.sid));
        return ExamineeError(401, "login", "Log in first.", "请先登录。");
    }
    json papers = json::array();
    if (!s.papers.empty()) {
        std::vector<DbValue> ids(s.papers.begin(), s.papers.end());
        std::vector<DbValue> mine = {s.user}, params = {(*examinee)[2].value_or("")};
        mine.insert(mine.end(), ids.begin(), ids.end());
        params.insert(params.end(), ids.begin(), ids.end());
        std::map<int64_t, Attempt> attempts;
        for (const auto& row : c->Query(std::string(kAttemptColumns) +
                                            " WHERE a.examinee_id = ?"
                                            " AND a.paper_id IN " +
                                            InList(s.papers.size()),
                                        mine)) {
            Attempt a = AttemptOf(row);
            attempts.emplace(a.paper, std::move(a));
        }
        for (const auto& row : c->Query(
                 "SELECT p.id, p.title, p.time_limit_s, p.opens_at, p.closes_at, p.state,"
                 " (SELECT COUNT(*) FROM paper_questions q WHERE q.paper_id = p.id"
                 "  AND q.draw_group IS NULL) + (SELECT COALESCE(SUM(d.count), 0)"
                 "  FROM paper_draws d WHERE d.paper_id = p.id), p.results_released"
                 " FROM papers p JOIN paper_classes k ON k.paper_id = p.id AND k.class_name = ?"
                 " WHERE p.state IN ('published', 'closed') AND p.id IN " +
                     InList(s.papers.size()) + " ORDER BY p.opens_at, p.id",
                 params)) {
            const int64_t id = Int(row[0]);
            const auto opens = OptInt(row[3]), closes = OptInt(row[4]);
            json attempt = nullptr;
            int64_t count = Int(row[6]);
            std::string status;
            if (auto it = attempts.find(id); it != attempts.end()) {
                const Attempt& a = it->second;
                attempt = a.Brief(now);
                count = static_cast<int64_t>(ParseLayout(a.layout).size());
                status = a.OpenAt(now)            ? "in_progress"
                         : a.state == "submitted" ? "handed_in"
                                                  : "closed";
            } else if (row[5] == "closed" || (closes && now >= *closes)) {
                status = "closed";
            } else if (opens && now < *opens) {
                status = "waiting";
            } else {
                status = "open";
            }
            papers.push_back({{"id", id},
                              {"title", row[1].value_or("")},
                              {"timeLimitS", Int(row[2])},
                              {"opensAt", opens ? json(*opens) : json(nullptr)},
                              {"closesAt", closes ? json(*closes) : json(nullptr)},
                              {"questionCount", count},
                              {"status", status},
                              {"attempt", attempt},
                              {"resultsReleased", Int(row[7]) != 0}});
        }
    }
    json j{{"serverTime", now}, {"examinee", ExamineeJson(*examinee)}, {"papers", papers}};
    json record = json::parse(r.caller.record, nullptr, false);
    j["csrf"] = record.is_object() ? record.value("csrf", "") : "";
    return Ok(std::move(j));
}

WebAnswer Photo(SiteContext& ctx, const WebRequest& r) {
    std::optional<DbRow> row;
    {
        auto c = ctx.db.Acquire();
        row = c->QueryOne("SELECT photo_path FROM examinees WHERE id = ?", {r.caller.user});
    }
    if (!row || !(*row)[0])
        return Refuse(kNoPhoto);
    return FileAnswer(ctx, *(*row)[0], r.range, "");
}

WebAnswer Time(SiteContext& ctx, const WebRequest& r) {
    const int64_t now = NowMs(ctx.config);
    if (auto id = QueryId(r, "attempt")) {
        std::optional<Attempt> a;
        {
            auto c = ctx.db.Acquire();
            a = OwnAttempt(*c, r, *id);
        }
        if (!a)
            return Refuse(kNoAttempt);
        Touch(ctx, a->id, now);
        // The page learns here when the invigilator gave more time or ended the attempt.
        return Ok(json{{"serverTime", now}, {"attempt", a->Brief(now)}});
    }
    return Ok(json{{"serverTime", now}});
}

WebAnswer Start(SiteContext& ctx, const WebRequest& r) {
    auto paper = FieldId(r, "paper");
    if (!paper)
        return Refuse(kRequest);
    const Sitter s = SitterOf(r);
    if (!s.papers.count(*paper))
        return Refuse(kNoPaper);
    const int64_t now = NowMs(ctx.config);
    auto c = ctx.db.Acquire();
    auto p = c->QueryOne("SELECT p.state, p.time_limit_s, p.opens_at, p.closes_at,"
                         " p.shuffle_questions, p.shuffle_options FROM papers p"
                         " JOIN examinees e ON e.id = ? JOIN paper_classes k"
                         " ON k.paper_id = p.id AND k.class_name = e.class_name WHERE p.id = ?",
                         {s.user, *paper});
    if (!p || (*p)[0] == "draft")
        return Refuse(kNoPaper);
    auto existing = [&]() -> std::optional<Attempt> {
        auto row = c->QueryOne(std::string(kAttemptColumns) +
                                   " WHERE a.paper_id = ? AND a.examinee_id = ?",
                               {*paper, s.user});
        if (!row)
            return std::nullopt;
        return AttemptOf(*row);
    };
    auto started = [&](const Attempt& a) {
        if (a.OpenAt(now))
            return Ok(json{{"attempt", a.Brief(now)}, {"serverTime", now}});
        return Refuse(a.state == "submitted" ? kHandedIn : kPaperClosed);
    };
    if (auto a = existing())
        return started(*a);
    const auto opens = OptInt((*p)[2]), closes = OptInt((*p)[3]);
    if ((*p)[0] != "published" || (closes && now >= *closes))
        return Refuse(kPaperClosed);
    if (opens && now < *opens)
        return Refuse(kNotYet);
    const int64_t seed = NewSeed();
    const std::string layout =
        PaperLayout(*c, *paper, static_cast<uint64_t>(seed), Int((*p)[4]) != 0, Int((*p)[5]) != 0);
    const int64_t maxScore = MaxScore(*c, *paper, layout);
    const int64_t deadline = AttemptDeadline(now, Int((*p)[1]), closes, 0);
    // Two starts at once (two tabs): one row, and both answer with it.
    c->Exec("INSERT IGNORE INTO attempts (paper_id, examinee_id, seed, layout, started_at,"
            " deadline, max_score) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {*paper, s.user, seed, layout, now, deadline, maxScore});
    auto a = existing();
    if (!a)
        throw SiteError("the new attempt is missing");
    return started(*a);
}

WebAnswer AttemptPage(SiteContext& ctx, const WebRequest& r) {
    auto id = QueryId(r, "attempt");
    if (!id)
        return Refuse(kRequest);
    const int64_t now = NowMs(ctx.config);
    auto c = ctx.db.Acquire();
    auto a = OwnAttempt(*c, r, *id);
    if (!a)
        return Refuse(kNoAttempt);
    const auto questions = QuestionsOf(*c, a->paper);
    std::map<std::pair<int64_t, int64_t>, int64_t> plays;
    for (const auto& row : c->Query("SELECT question_id, position, plays FROM media_plays"
                                    " WHERE attempt_id = ?",
                                    {a->id}))
        plays[{Int(row[0]), Int(row[1])}] = Int(row[2]);
    json list = json::array();
    int n = 0;
    for (const Slot& slot : ParseLayout(a->layout)) {
        auto it = questions.find(slot.question);
        if (it == questions.end())
            continue;
        const PaperQuestion& q = it->second;
        json options = json::array();
        std::vector<int> order = slot.order;
        if (order.size() != q.options.size()) {
            order.resize(q.options.size());
            std::iota(order.begin(), order.end(), 0);
        }
        for (int i : order)
            if (i >= 0 && static_cast<size_t>(i) < q.options.size())
                options.push_back({{"letter", q.options[i].letter}, {"text", q.options[i].text}});
        json media = json::array();
        for (size_t m = 0; m < q.media.size(); ++m) {
            json left = nullptr;
            if (a->playLimit > 0) {
                auto p = plays.find({q.id, static_cast<int64_t>(m)});
                left = std::max<int64_t>(0, a->playLimit - (p == plays.end() ? 0 : p->second));
            }
            media.push_back({{"position", m},
                             {"mime", q.media[m].is_object() ? q.media[m].value("mime", "") : ""},
                             {"playsLeft", left}});
        }
        json item{{"id", q.id},
                  {"n", ++n},
                  {"kind", KindName(q.kind)},
                  {"title", q.title},
                  {"options", options},
                  {"points", static_cast<double>(q.points) / 1000.0},
                  {"media", media}};
        if (q.kind == Kind::Fill)
            item["blanks"] = q.blanks;
        list.push_back(std::move(item));
    }
    json answers = json::object();
    for (const auto& row : c->Query("SELECT question_id, seq, value, saved_at FROM answers"
                                    " WHERE attempt_id = ?",
                                    {a->id}))
        answers[row[0].value_or("0")] = {
            {"seq", Int(row[1])}, {"value", row[2].value_or("")}, {"savedAt", Int(row[3])}};
    json attempt = a->Brief(now);
    attempt["paperId"] = a->paper;
    attempt["title"] = a->title;
    attempt["startedAt"] = a->startedAt;
    return Ok(
        json{{"serverTime", now}, {"attempt", attempt}, {"questions", list}, {"answers", answers}});
}

// The attempt, question and sequence of a save; nullopt (and the refusal) when one is wrong.
struct SaveTarget {
    Attempt attempt;
    PaperQuestion question;
    int64_t seq = 0;
};

std::optional<SaveTarget> TargetOf(SiteContext& ctx, const WebRequest& r, WebAnswer& refusal) {
    auto attempt = FieldId(r, "attempt"), question = FieldId(r, "question"),
         seq = FieldId(r, "seq");
    if (!attempt || !question || !seq) {
        refusal = Refuse(kRequest);
        return std::nullopt;
    }
    // The attempt (the columns of kAttemptColumns) and the question, in one read: every save
    // makes it, and each round trip to the database counts at a room's rate of saves.
    std::optional<DbRow> row;
    {
        auto c = ctx.db.Acquire();
        row = c->QueryOne(
            "SELECT a.id, a.paper_id, a.examinee_id, a.started_at, a.deadline, a.state, a.layout,"
            " a.closed_at, p.title, p.play_limit, q.id, q.kind, q.title, q.options,"
            " q.answer_key, q.points, q.media FROM attempts a JOIN papers p ON p.id = a.paper_id"
            " LEFT JOIN paper_questions q ON q.id = ? AND q.paper_id = a.paper_id"
            " WHERE a.id = ?",
            {*question, *attempt});
    }
    std::optional<Attempt> a;
    if (row)
        a = AttemptOf(*row);
    if (!a || !IsOwn(r, *a)) {
        refusal = Refuse(kNoAttempt);
        return std::nullopt;
    }
    const auto slots = ParseLayout(a->layout);
    if (!(*row)[10] || std::none_of(slots.begin(), slots.end(),
                                    [&](const Slot& s) { return s.question == *question; })) {
        refusal = Refuse(kNoQuestion);
        return std::nullopt;
    }
    return SaveTarget{std::move(*a), QuestionOf(*row, 10), *seq};
}

WebAnswer Save(SiteContext& ctx, const WebRequest& r) {
    WebAnswer refusal;
    auto t = TargetOf(ctx, r, refusal);
    if (!t)
        return refusal;
    const std::string* field = FindValue(r.fields, "value");
    if (!field)
        return Refuse(kRequest);
    // Empty: the answer is withdrawn. A spoken answer is given only by a recording.
    std::string value;
    if (!field->empty()) {
        if (t->question.kind == Kind::Spoken || field->size() > kMaxText)
            return Refuse(kBadValue);
        auto normal = NormaliseAnswer(t->question.kind, *field, t->question.options.size(),
                                      t->question.blanks);
        if (!normal)
            return Refuse(kBadValue);
        value = std::move(*normal);
    }
    const int64_t now = NowMs(ctx.config);
    // A spoken answer withdrawn leaves its recording to the sweep: that needs the old value.
    Saved s = t->question.kind == Kind::Spoken
                  ? StoreAnswer(ctx.db, t->attempt.id, t->question.id, t->seq, value, now)
                  : StoreValue(ctx.db, t->attempt.id, t->question.id, t->seq, value, now);
    return SavedAnswer(ctx, s, t->attempt.id, t->question.id, now, false);
}

// The extension of a recording by its first bytes: WebM (EBML) or Ogg; empty for others.
std::string AudioExtension(const std::string& content) {
    if (content.compare(0, 4, "\x1a\x45\xdf\xa3") == 0)
        return "webm";
    if (content.compare(0, 4, "OggS") == 0)
        return "ogg";
    return "";
}

std::string AudioMime(const std::string& stored) {
    return stored.size() > 4 && stored.compare(stored.size() - 4, 4, ".ogg") == 0 ? "audio/ogg"
                                                                                  : "audio/webm";
}

WebAnswer Record(SiteContext& ctx, const WebRequest& r) {
    WebAnswer refusal;
    auto t = TargetOf(ctx, r, refusal);
    if (!t)
        return refusal;
    if (t->question.kind != Kind::Spoken)
        return Refuse(kBadValue);
    const WebRequest::File* file = nullptr;
    for (const auto& f : r.files)
        if (f.field == "file")
            file = &f;
    if (!file || file->content.empty())
        return Refuse(kBadAudio);
    if (file->content.size() > kRecordingMax)
        return Refuse(kTooLarge);
    const std::string ext = AudioExtension(file->content);
    if (ext.empty())
        return Refuse(kBadAudio);
    const int64_t now = NowMs(ctx.config);
    const int64_t attempt = t->attempt.id, question = t->question.id;
    // A recording sent again (a retry after a lost answer) is not written again.
    {
        auto c = ctx.db.Acquire();
        auto old = c->QueryOne("SELECT seq, value, saved_at FROM answers WHERE attempt_id = ?"
                               " AND question_id = ?",
                               {attempt, question});
        if (old && Int((*old)[0]) >= t->seq)
            return SavedAnswer(ctx,
                               Saved{false, false, false, 0, Int((*old)[0]), Int((*old)[2]),
                                     (*old)[1].value_or("")},
                               attempt, question, now, true);
    }
    if (!t->attempt.OpenAt(now))
        return TooLate(t->attempt.state == "submitted", t->attempt.ClosedAt());
    const std::string stored = "recordings/" + std::to_string(attempt) + "/" +
                               std::to_string(question) + "-" + std::to_string(t->seq) + "." + ext;
    const fs::path path = fs::path(ctx.config.userDataDir) / stored;
    fs::create_directories(path.parent_path());
    th::WriteFileAtomically(path.string(), file->content, 0644);
    Saved s;
    try {
        s = StoreAnswer(ctx.db, attempt, question, t->seq, stored, now);
    } catch (...) {
        std::error_code ec;
        fs::remove(path, ec);
        throw;
    }
    if (!s.stored && s.value != stored) {
        std::error_code ec;
        fs::remove(path, ec); // too late, or a later recording came first
    }
    return SavedAnswer(ctx, s, attempt, question, now, true);
}

WebAnswer Recording(SiteContext& ctx, const WebRequest& r) {
    auto attempt = QueryId(r, "attempt"), question = QueryId(r, "question");
    if (!attempt || !question)
        return Refuse(kRequest);
    std::optional<DbRow> row;
    {
        auto c = ctx.db.Acquire();
        if (!OwnAttempt(*c, r, *attempt))
            return Refuse(kNoAttempt);
        row = c->QueryOne("SELECT value FROM answers WHERE attempt_id = ? AND question_id = ?",
                          {*attempt, *question});
    }
    if (!row || !IsRecording((*row)[0].value_or(""), *attempt, *question))
        return Refuse(kNoRecording);
    return FileAnswer(ctx, *(*row)[0], r.range, AudioMime(*(*row)[0]));
}

std::string TicketKey(const std::string& ticket) {
    return "examticket:" + ticket;
}

WebAnswer Play(SiteContext& ctx, const WebRequest& r) {
    auto attempt = FieldId(r, "attempt"), question = FieldId(r, "question"),
         position = FieldId(r, "media", true);
    if (!attempt || !question || !position)
        return Refuse(kRequest);
    const int64_t now = NowMs(ctx.config);
    std::optional<Attempt> a;
    std::optional<PaperQuestion> q;
    {
        auto c = ctx.db.Acquire();
        a = OwnAttempt(*c, r, *attempt);
        if (!a)
            return Refuse(kNoAttempt);
        q = LaidOut(*c, *a, *question);
    }
    if (!q)
        return Refuse(kNoQuestion);
    if (*position >= static_cast<int64_t>(q->media.size()) || !q->media[*position].is_object())
        return Refuse(kNoMedia);
    if (!a->OpenAt(now) || now > a->deadline)
        return Refuse(kPaperClosed);
    const json& media = q->media[*position];
    // Counted and committed before the file is handed out.
    std::optional<int64_t> left =
        ctx.db.Transaction([&](DbConnection& c) -> std::optional<int64_t> {
            c.QueryOne("SELECT id FROM attempts WHERE id = ? FOR UPDATE", {a->id});
            auto row = c.QueryOne("SELECT plays FROM media_plays WHERE attempt_id = ?"
                                  " AND question_id = ? AND position = ?",
                                  {a->id, q->id, *position});
            const int64_t played = row ? Int((*row)[0]) : 0;
            if (a->playLimit > 0 && played >= a->playLimit)
                return -1;
            c.Exec("INSERT INTO media_plays (attempt_id, question_id, position, plays)"
                   " VALUES (?, ?, ?, 1) ON DUPLICATE KEY UPDATE plays = plays + 1",
                   {a->id, q->id, *position});
            if (a->playLimit == 0)
                return std::nullopt;
            return a->playLimit - played - 1;
        });
    if (left && *left < 0)
        return Refuse(kNoPlays);
    const std::string ticket = RandomToken(32);
    const int64_t lifetime =
        std::clamp<int64_t>((a->deadline - now) / 1000 + 1, 1, kMaxTicketSeconds);
    ctx.cache.SetEx(TicketKey(ticket),
                    json{{"sid", r.caller.sid},
                         {"attempt", a->id},
                         {"path", media.value("path", "")},
                         {"mime", media.value("mime", "")}}
                        .dump(),
                    static_cast<int>(lifetime));
    return Ok(json{{"playsLeft", left ? json(*left) : json(nullptr)},
                   {"url", "/exam/api/media?ticket=" + ticket}});
}

WebAnswer Media(SiteContext& ctx, const WebRequest& r) {
    const std::string* ticket = FindValue(r.query, "ticket");
    if (!ticket || !TokenShape(*ticket, 32))
        return Refuse(kTicket);
    auto stored = ctx.cache.Get(TicketKey(*ticket));
    json t = stored ? json::parse(*stored, nullptr, false) : json();
    if (!t.is_object() || !t["sid"].is_string() || t["sid"] != r.caller.sid ||
        !t["attempt"].is_number_integer() || !t["path"].is_string())
        return Refuse(kTicket);
    {
        auto c = ctx.db.Acquire();
        auto a = OwnAttempt(*c, r, t["attempt"].get<int64_t>());
        if (!a || !a->OpenAt(NowMs(ctx.config)))
            return Refuse(kTicket);
    }
    return FileAnswer(ctx, t["path"].get<std::string>(), r.range, t.value("mime", ""));
}

WebAnswer Handin(SiteContext& ctx, const WebRequest& r) {
    auto id = FieldId(r, "attempt");
    if (!id)
        return Refuse(kRequest);
    {
        auto c = ctx.db.Acquire();
        if (!OwnAttempt(*c, r, *id))
            return Refuse(kNoAttempt);
    }
    const int64_t now = NowMs(ctx.config);
    json out = ctx.db.Transaction([&](DbConnection& c) {
        auto row = c.QueryOne("SELECT state, deadline, closed_at FROM attempts WHERE id = ?"
                              " FOR UPDATE",
                              {*id});
        if (!row)
            throw SiteError("the attempt is gone");
        std::string state = (*row)[0].value_or("");
        const int64_t deadline = Int((*row)[1]);
        int64_t closedAt = OptInt((*row)[2]).value_or(0);
        if (state == "open") {
            // Past the deadline and its grace, it closed there; the sweep just had not come.
            const bool late = now > deadline + kSaveGraceMs;
            state = late ? "expired" : "submitted";
            closedAt = late ? deadline : now;
            CloseAttempt(c, *id, state, closedAt);
        }
        return json{{"state", state}, {"closedAt", closedAt}};
    });
    return Ok(std::move(out));
}

// The score of a closed attempt, once the paper's results are released.
WebAnswer Result(SiteContext& ctx, const WebRequest& r) {
    auto id = QueryId(r, "attempt");
    if (!id)
        return Refuse(kRequest);
    auto c = ctx.db.Acquire();
    if (!OwnAttempt(*c, r, *id))
        return Refuse(kNoAttempt);
    auto result = ReleasedResult(*c, *id);
    if (!result)
        return Refuse(kNotReleased);
    return Ok(json{{"serverTime", NowMs(ctx.config)}, {"result", std::move(*result)}});
}

} // namespace

void AddExamApiRoutes(RouteTable& t) {
    constexpr Access kExaminee = Access::Examinee;
    t.Add({.method = "POST", .path = "/exam/api/login", .maxBody = kExamForm, .handler = &Login});
    t.Add({.method = "POST",
           .path = "/exam/api/logout",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Logout});
    t.Add({.method = "GET",
           .path = "/exam/api/me",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Me});
    t.Add({.method = "GET",
           .path = "/exam/api/photo",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Photo});
    t.Add({.method = "GET",
           .path = "/exam/api/time",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Time});
    t.Add({.method = "POST",
           .path = "/exam/api/start",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Start});
    t.Add({.method = "GET",
           .path = "/exam/api/attempt",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &AttemptPage});
    t.Add({.method = "POST",
           .path = "/exam/api/save",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Save});
    // A recording is larger than the other forms: its body goes to a temporary file.
    t.Add({.method = "POST",
           .path = "/exam/api/record",
           .access = kExaminee,
           .maxBody = kRecordBody,
           .body = BodyMode::File,
           .handler = &Record});
    t.Add({.method = "GET",
           .path = "/exam/api/recording",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Recording});
    t.Add({.method = "POST",
           .path = "/exam/api/play",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Play});
    t.Add({.method = "GET",
           .path = "/exam/api/media",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Media});
    t.Add({.method = "GET",
           .path = "/exam/api/result",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Result});
    t.Add({.method = "POST",
           .path = "/exam/api/handin",
           .access = kExaminee,
           .maxBody = kExamForm,
           .handler = &Handin});
}

} // namespace site
