/*
 * Lets staff build a paper from hand-picked questions and random draws, publish it, hand out
 * access codes and read the results. A draft refers to the live bank; publishing checks it with
 * Problems and freezes the picks and whole draw pools into paper_questions, from which PaperLayout
 * later makes one examinee's layout out of a seed. Handlers that change an existing paper share a
 * pattern inside one transaction: find the caller, lock the paper with FindPaper, check, then
 * write. Points travel as thousandths until they are shown. Codes are stored as keyed hashes, so
 * NewCode and AccessCodeHash must agree on the spelling they hash.
 */
#include "site/core/Papers.h"

#include "site/core/Accounts.h"
#include "site/core/ClientTasks.h"
#include "site/core/QuestionKinds.h"
#include "site/core/QuestionSearch.h"
#include "site/core/SiteError.h"
#include "site/core/Sitting.h"
#include "site/core/StaffCalls.h"
#include "site/core/Sweep.h"

#include "common/Text.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace site {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxTitleChars = 255;
constexpr size_t kMaxClasses = 500;
constexpr size_t kMaxClassChars = 255;
constexpr int64_t kMaxPaperQuestions = 500; // picked and drawn, as one examinee sees them
constexpr double kMaxPoints = 1000;         // of one question
constexpr int64_t kMaxTimeLimitMin = 7 * 24 * 60;
constexpr int64_t kMaxPlayLimit = 100;
constexpr int64_t kLatestTime = 253402300799999; // the end of 9999, in ms
constexpr int64_t kBankPageMax = 100;
// Compared with the byte length of the search text, while the title and class limits above count
// characters through Chars.
constexpr size_t kMaxSearch = 200;
// PaperList orders by id descending before it applies this limit, so the papers that drop off a
// long list are the ones with the lowest ids.
constexpr size_t kMaxListed = 1000; // papers in the list
constexpr size_t kInChunk = 500;    // ids in one IN (...)

constexpr const char* kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr int kCodeLength = 8;
constexpr const char* kCodeKeyName = "access_code_key";

using Refusal = CallRefusal;

[[noreturn]] void NoPaper() {
    throw Refusal("not-found", "There is no such paper.", 404);
}

// A missing field and an empty one both come back as an empty string, so callers that treat empty
// as a default do the same for a field that was not sent.
std::string Value(const std::vector<std::pair<std::string, std::string>>& list,
                  const std::string& name) {
    const std::string* v = FindValue(list, name);
    return v ? *v : std::string();
}

// Takes plain decimal digits, so a sign, a space or a fraction gives nullopt and a result is never
// negative. Leading zeros pass: "007" is 7.
std::optional<int64_t> Number(const std::string& text, int64_t max) {
    // Eighteen digits are at most 999999999999999999, which fits an int64_t, so the stoll below
    // cannot overflow.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int64_t v = std::stoll(text);
    return v > max ? std::nullopt : std::optional<int64_t>(v);
}

// The id must be present, but 0 is accepted: PaperSave takes it to mean a new paper, while for the
// other calls it is simply looked up like any id.
int64_t IdOf(const std::vector<std::pair<std::string, std::string>>& list) {
    auto v = Number(Value(list, "id"), INT64_MAX / 2);
    if (!v)
        throw SiteError("a number is needed for id");
    return *v;
}

// A NULL column reads as 0. Where NULL has a meaning of its own, as with opening times and scores,
// use MaybeInt or test the column first.
int64_t Int(const DbRow& row, size_t i) {
    return row.at(i) ? std::stoll(*row.at(i)) : 0;
}

std::string Text(const DbRow& row, size_t i) {
    return row.at(i).value_or("");
}

// Keeps NULL as a JSON null, so that "no opening time" is not shown as the time 0.
json MaybeInt(const DbRow& row, size_t i) {
    return row.at(i) ? json(std::stoll(*row.at(i))) : json(nullptr);
}

// Points are kept in thousandths and shown as points.
double Points(int64_t thousandths) {
    return static_cast<double>(thousandths) / 1000.0;
}

WebAnswer Json(json j, int status = 200) {
    return StaffJson(std::move(j), status);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. An "é" is
// the two bytes C3 A9 and counts once, so the limits fall on what the user typed and not on its
// encoding.
size_t Chars(const std::string& s) {
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Placeholders for n bound values: 3 gives "?,?,?". Zero gives an empty string, and "IN ()" is not
// valid SQL, so callers must not run a query for an empty list.
std::string InList(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += i ? ",?" : "?";
    return s;
}

// ---- who asks, whose paper

struct Caller {
    int64_t user = 0;
    bool admin = false;
};

// Reads the user again on each call, so the admin flag used for access is the one in the database
// now. A login whose user is not found is refused with 401.
Caller CallerOf(DbConnection& c, const WebRequest& r) {
    auto u = UserById(c, r.caller.user);
    if (!u)
        throw Refusal("login", "Log in first.", 401);
    return {u->id, u->isAdmin};
}

struct Paper {
    int64_t id = 0, owner = 0;
    std::string ownerName, title, state;
    int64_t timeLimitS = 0, playLimit = 0;
    // Held as JSON because they go straight into the answer: a number of milliseconds, or null
    // when the paper has no such bound.
    json opensAt, closesAt;
    bool shuffleQuestions = false, shuffleOptions = false, partialCredit = false,
         caseSensitive = false;
};

// The paper as the caller may see it: a teacher sees only his own, and another teacher's paper
// is not there for him. forUpdate locks its row for the caller's transaction.
Paper FindPaper(DbConnection& c, const Caller& who, int64_t id, bool forUpdate) {
    // The lock is taken in a query of its own on papers alone. Adding FOR UPDATE to the joined
    // query below would lock the owner's row in users as well. It needs the caller's transaction,
    // since the lock ends with it.
    if (forUpdate && !c.QueryOne("SELECT id FROM papers WHERE id = ? FOR UPDATE", {id}))
        NoPaper();
    auto row = c.QueryOne("SELECT p.id, p.owner_id, COALESCE(u.name, ''), p.title, p.state,"
                          " p.time_limit_s, p.opens_at, p.closes_at, p.play_limit,"
                          " p.shuffle_questions, p.shuffle_options, p.partial_credit,"
                          " p.case_sensitive FROM papers p LEFT JOIN users u ON u.id = p.owner_id"
                          " WHERE p.id = ?",
                          {id});
    // Someone else's paper gets the same 404 as a missing one, so a teacher cannot tell from the
    // answer whether an id exists.
    if (!row || (!who.admin && Int(*row, 1) != who.user))
        NoPaper();
    const DbRow& r = *row;
    Paper p;
    p.id = Int(r, 0);
    p.owner = Int(r, 1);
    p.ownerName = Text(r, 2);
    p.title = Text(r, 3);
    p.state = Text(r, 4);
    p.timeLimitS = Int(r, 5);
    p.opensAt = MaybeInt(r, 6);
    p.closesAt = MaybeInt(r, 7);
    p.playLimit = Int(r, 8);
    p.shuffleQuestions = Int(r, 9) != 0;
    p.shuffleOptions = Int(r, 10) != 0;
    p.partialCredit = Int(r, 11) != 0;
    p.caseSensitive = Int(r, 12) != 0;
    return p;
}

// Whether the paper's owner is the administrator, whose papers take any question of the bank.
bool OwnerIsAdmin(DbConnection& c, int64_t owner) {
    // An owner who is no longer found counts as an ordinary teacher, so his paper stays limited to
    // questions under his own id.
    auto u = UserById(c, owner);
    return u && u->isAdmin;
}

std::vector<std::string> ClassesOf(DbConnection& c, int64_t paper) {
    std::vector<std::string> out;
    for (const auto& row :
         c.Query("SELECT class_name FROM paper_classes WHERE paper_id = ? ORDER BY class_name",
                 {paper}))
        out.push_back(Text(row, 0));
    return out;
}

// What one examinee's copy of the paper is worth and holds: the picks, and each draw's count.
struct Size {
    int64_t questions = 0, points = 0;
};

// Gives two columns, the question count and then the points in thousandths, and needs the outer
// query to call papers "p". With 3 picks of 1000 and a draw of 5 at 2000 they are 8 and 13000.
// Separate subqueries keep picks and draws from multiplying each other, as a join of both would.
// COALESCE is needed because SUM over no rows is NULL, which would make the whole sum NULL.
constexpr const char* kSizeSql =
    "(SELECT COUNT(*) FROM paper_picks k WHERE k.paper_id = p.id) +"
    " (SELECT COALESCE(SUM(d.count), 0) FROM paper_draws d WHERE d.paper_id = p.id),"
    " (SELECT COALESCE(SUM(k.points), 0) FROM paper_picks k WHERE k.paper_id = p.id) +"
    " (SELECT COALESCE(SUM(d.count * d.points), 0) FROM paper_draws d WHERE d.paper_id = p.id)";

// The figures come from the picks and draws and not from the published copy, which holds whole
// pools and would count too many questions.
Size SizeOf(DbConnection& c, int64_t paper) {
    auto row =
        c.QueryOne(std::string("SELECT ") + kSizeSql + " FROM papers p WHERE p.id = ?", {paper});
    return row ? Size{Int(*row, 0), Int(*row, 1)} : Size{};
}

// ---- the bank

struct BankQuestion {
    int64_t id = 0, owner = 0;
    std::string title, type, answer, analysis;
    std::vector<std::string> lines; // the options column
    Kind kind = Kind::Unknown;
    std::vector<Option> options;
    std::optional<std::string> key; // nullopt: the key does not fit the kind (problem says why)
    std::string problem;
};

// ReadQuestion reads these by position, so a change in their number or order must be made there
// too, and in the shortened list that Pools builds.
constexpr const char* kBankColumns = "q.id, q.user_id, q.title, q.type, q.options, q.answer,"
                                     " q.analysis";

bool Choice(Kind k) {
    return k == Kind::Single || k == Kind::Multiple;
}

// A question of the bank, read from the columns of kBankColumns at `at`.
BankQuestion ReadQuestion(const DbRow& row, size_t at = 0) {
    BankQuestion q;
    q.id = Int(row, at);
    q.owner = Int(row, at + 1);
    q.title = Text(row, at + 2);
    q.type = Text(row, at + 3);
    // Parsing with exceptions off gives a discarded value for bad text or an empty column. That is
    // not an array, so the question is read with no options instead of failing the whole list.
    json lines = json::parse(Text(row, at + 4), nullptr, false);
    if (lines.is_array())
        for (const auto& l : lines)
            if (l.is_string())
                q.lines.push_back(l.get<std::string>());
    q.answer = Text(row, at + 5);
    q.analysis = Text(row, at + 6);
    q.kind = KindOfType(q.type);
    // Other kinds keep an empty options list even when the column holds lines, so OptionsJson
    // gives [] for them.
    if (Choice(q.kind))
        q.options = ParseOptions(q.lines);
    // On failure the key is empty and q.problem holds the reason, which PickProblem and Bank pass
    // on to the teacher.
    q.key = NormaliseKey(q.kind, q.answer, q.options, q.problem);
    return q;
}

json OptionsJson(const BankQuestion& q) {
    json out = json::array();
    for (const auto& o : q.options)
        out.push_back({{"letter", o.letter}, {"text", o.text}});
    return out;
}

// No problem is sent as null, so the page can tell it from a message without comparing strings.
json ProblemJson(const std::string& problem) {
    return problem.empty() ? json(nullptr) : json(problem);
}

// The owner's questions that draws take from, by kind: those whose key fits, without the ones
// picked by hand. Without `full` only what counting needs is read.
std::map<Kind, std::vector<BankQuestion>> Pools(DbConnection& c, int64_t owner,
                                                const std::set<int64_t>& picked, bool full) {
    std::map<Kind, std::vector<BankQuestion>> pools;
    // The empty strings stand in for title and analysis to keep the column positions ReadQuestion
    // expects. Options and answer are read even for counting, because whether the key fits depends
    // on them.
    const std::string columns =
        full ? kBankColumns : "q.id, q.user_id, '', q.type, q.options, q.answer, ''";
    // Draws take from the owner's own questions even when the owner is the administrator, although
    // his picks may come from the whole bank. Ordering by id settles the order in which
    // CopyQuestions stores the pool.
    for (const auto& row :
         c.Query("SELECT " + columns + " FROM questions q WHERE q.user_id = ? ORDER BY q.id",
                 {owner})) {
        BankQuestion q = ReadQuestion(row);
        // Leaving out the picked ids keeps a question from reaching one examinee twice, once as a
        // pick and once from a draw.
        if (q.key && !picked.count(q.id))
            pools[q.kind].push_back(std::move(q));
    }
    return pools;
}

struct Pick {
    int64_t position = 0, questionId = 0, points = 0;
    std::optional<BankQuestion> question; // nullopt: no longer in the bank
};

// The left join keeps a pick whose question has been deleted, so that it can be reported as a
// problem and does not silently vanish from the paper.
std::vector<Pick> PicksOf(DbConnection& c, int64_t paper) {
    std::vector<Pick> picks;
    for (const auto& row :
         c.Query(std::string("SELECT k.position, k.question_id, k.points, ") + kBankColumns +
                     " FROM paper_picks k LEFT JOIN questions q ON q.id = k.question_id"
                     " WHERE k.paper_id = ? ORDER BY k.position",
                 {paper})) {
        Pick p{Int(row, 0), Int(row, 1), Int(row, 2), std::nullopt};
        // Column 3 is q.id, the first of kBankColumns after the three pick columns. It is NULL
        // just when the join found no question.
        if (row.at(3))
            p.question = ReadQuestion(row, 3);
        picks.push_back(std::move(p));
    }
    return picks;
}

struct Draw {
    int64_t position = 0;
    Kind kind = Kind::Unknown;
    int64_t count = 0, points = 0;
};

// The position is more than an order: it is stored as draw_group in the published copy and links a
// draw to its pool there.
std::vector<Draw> DrawsOf(DbConnection& c, int64_t paper) {
    std::vector<Draw> draws;
    for (const auto& row : c.Query("SELECT position, kind, count, points FROM paper_draws"
                                   " WHERE paper_id = ? ORDER BY position",
                                   {paper}))
        draws.push_back({Int(row, 0), KindFromName(Text(row, 1)), Int(row, 2), Int(row, 3)});
    return draws;
}

const char* KindLabel(Kind k) {
    switch (k) {
    case Kind::Single:
        return "single-choice";
    case Kind::Multiple:
        return "multiple-choice";
    case Kind::TrueFalse:
        return "true/false";
    case Kind::Fill:
        return "fill-in";
    case Kind::Short:
        return "short-answer";
    case Kind::Spoken:
        return "spoken";
    case Kind::Unknown:
        break;
    }
    return "unknown";
}

// Why a pick cannot be published as it stands; empty when it can.
std::string PickProblem(const Pick& p, int64_t owner, bool ownerAdmin) {
    if (!p.question)
        return "This question is no longer in the bank.";
    if (!ownerAdmin && p.question->owner != owner)
        return "This question is not in the bank of the paper's owner.";
    return p.question->key ? std::string() : p.question->problem;
}

// With a count of 20 and 12 fitting questions the text says the draw asks for 20 and the bank has
// 12. A count equal to the pool passes, and each examinee then gets the whole pool.
std::string DrawProblem(const Draw& d, size_t available) {
    if (static_cast<size_t>(d.count) <= available)
        return {};
    return "The draw asks for " + std::to_string(d.count) + " " + KindLabel(d.kind) +
           " questions; the bank has " + std::to_string(available) + " that fit.";
}

std::set<int64_t> PickedIds(const std::vector<Pick>& picks) {
    std::set<int64_t> ids;
    for (const auto& p : picks)
        ids.insert(p.questionId);
    return ids;
}

// Everything that keeps the paper from being published: [{questionId, message}] for picks,
// [{questionId: null, draw, message}] for draws.
json Problems(DbConnection& c, const Paper& paper, const std::vector<Pick>& picks,
              const std::vector<Draw>& draws) {
    json problems = json::array();
    bool ownerAdmin = OwnerIsAdmin(c, paper.owner);
    for (const auto& p : picks)
        if (std::string why = PickProblem(p, paper.owner, ownerAdmin); !why.empty())
            problems.push_back({{"questionId", p.questionId}, {"message", why}});
    // Pools reads and parses all the owner's questions, so it is skipped for a paper without
    // draws.
    if (!draws.empty()) {
        auto pools = Pools(c, paper.owner, PickedIds(picks), false);
        // Each draw is compared with the full pool of its kind. That is right because ReadForm
        // allows one draw per kind, so no two draws share a pool. A kind without fitting questions
        // gets an empty pool here, size 0.
        for (const auto& d : draws)
            if (std::string why = DrawProblem(d, pools[d.kind].size()); !why.empty())
                problems.push_back(
                    {{"questionId", nullptr}, {"draw", d.position}, {"message", why}});
    }
    if (picks.empty() && draws.empty())
        problems.push_back({{"questionId", nullptr}, {"message", "The paper has no questions."}});
    return problems;
}

// ---- media of the copy

// [{"path","mime","size"}] of each question, in their order.
std::map<int64_t, json> MediaOf(DbConnection& c, const std::vector<int64_t>& ids) {
    std::map<int64_t, json> media;
    // With kInChunk at 500, a list of 1200 ids goes out as queries of 500, 500 and 200. An empty
    // list runs no query.
    for (size_t at = 0; at < ids.size(); at += kInChunk) {
        size_t n = std::min(kInChunk, ids.size() - at);
        std::vector<DbValue> params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        for (const auto& row :
             c.Query("SELECT question_id, stored_path, mime, size FROM question_media"
                     " WHERE question_id IN (" +
                         InList(n) + ") ORDER BY question_id, position",
                     params)) {
            json& list = media[Int(row, 0)];
            // A new map entry starts as JSON null; it is made an array explicitly before the first
            // file is added.
            if (list.is_null())
                list = json::array();
            list.push_back({{"path", Text(row, 1)}, {"mime", Text(row, 2)}, {"size", Int(row, 3)}});
        }
    }
    return media;
}

// The copy goes; its files go to the sweep, which keeps those another row still names.
void DropCopy(DbConnection& c, int64_t paper) {
    // The paths are read and marked before the rows go, since these rows are where the paper's
    // file names come from.
    for (const auto& row :
         c.Query("SELECT stored_path FROM paper_media WHERE paper_id = ?", {paper}))
        MarkRemoved(c, Text(row, 0));
    c.Exec("DELETE FROM paper_media WHERE paper_id = ?", {paper});
    c.Exec("DELETE FROM paper_questions WHERE paper_id = ?", {paper});
}

// Copies the picks and each draw's pool into paper_questions, in the caller's transaction.
void CopyQuestions(DbConnection& c, const Paper& paper, const std::vector<Pick>& picks,
                   const std::vector<Draw>& draws) {
    // Clearing first lets the positions start again at 0. Files the new copy uses again are marked
    // as well, but paper_media names them once more below.
    DropCopy(c, paper.id);
    // The full read is needed here because title and analysis go into the copy.
    auto pools = Pools(c, paper.owner, PickedIds(picks), true);
    // Points at questions held in picks and pools, so neither may be changed or go away while
    // items is in use.
    struct Item {
        const BankQuestion* q;
        std::optional<int64_t> group;
        int64_t points;
    };
    std::vector<Item> items;
    for (const auto& p : picks)
        items.push_back({&*p.question, std::nullopt, p.points});
    // The whole pool is copied and not just the count asked for, since the choice is made for each
    // examinee in PaperLayout. Two picks and a draw of 10 from a pool of 30 make 32 rows at
    // positions 0 to 31, the last 30 carrying the draw's position as their group.
    for (const auto& d : draws)
        for (const auto& q : pools[d.kind])
            items.push_back({&q, d.position, d.points});
    std::vector<int64_t> ids;
    for (const auto& it : items)
        ids.push_back(it.q->id);
    auto media = MediaOf(c, ids);
    int64_t position = 0;
    for (const auto& it : items) {
        // One branch is a temporary, so the conditional yields a copy and the reference keeps it
        // alive for this turn of the loop.
        const json& m = media.count(it.q->id) ? media[it.q->id] : json::array();
        // The normalised key is stored, not the answer as typed in the bank, and the points are
        // fixed with it. Invalid UTF-8 in an option is replaced on output, because the default
        // dump would throw and stop the publishing. A NULL group marks a pick.
        c.Exec("INSERT INTO paper_questions (paper_id, position, draw_group, source_id, kind,"
               " title, options, answer_key, analysis, points, media)"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {paper.id, position++, it.group ? DbValue(*it.group) : DbValue(nullptr), it.q->id,
                std::string(KindName(it.q->kind)), it.q->title,
                OptionsJson(*it.q).dump(-1, ' ', false, json::error_handler_t::replace), *it.q->key,
                it.q->analysis, it.points, m.dump()});
        // The paths are also kept as rows of their own, which DropCopy reads to release the files.
        // IGNORE passes over a path already named for this paper, as when two questions share a
        // file.
        for (const auto& f : m)
            c.Exec("INSERT IGNORE INTO paper_media (paper_id, stored_path) VALUES (?, ?)",
                   {paper.id, f["path"].get<std::string>()});
    }
}

// ---- the paper's form

struct PaperForm {
    std::string title;
    int64_t timeLimitS = 0, playLimit = 0;
    std::optional<int64_t> opensAt, closesAt;
    bool shuffleQuestions = false, shuffleOptions = false, partialCredit = false,
         caseSensitive = false;
    std::vector<std::string> classes;
    std::vector<std::pair<int64_t, int64_t>> picks; // question, points
    std::vector<Draw> draws;
};

// A missing field counts as 0, so an unticked box need not be sent. Other text is refused, so
// "true" does not quietly become false.
bool Flag(const WebRequest& r, const char* name) {
    std::string v = Value(r.fields, name);
    if (v.empty() || v == "0")
        return false;
    if (v == "1")
        return true;
    throw SiteError(std::string(name) + " must be 1 or 0");
}

// Empty means no bound and becomes NULL in the database. Zero is a real time, the start of 1970,
// and is kept as such.
std::optional<int64_t> Time(const WebRequest& r, const char* name) {
    std::string v = th::Trim(Value(r.fields, name));
    if (v.empty())
        return std::nullopt;
    auto t = Number(v, kLatestTime);
    if (!t)
        throw SiteError(std::string(name) + " must be a time in milliseconds since 1970, or empty");
    return t;
}

// Turns points into whole thousandths, so that sums are exact: 2.5 becomes 2500, 0.3333 becomes
// 333, and the largest value, 1000, becomes 1000000. Zero is allowed.
int64_t PointsOf(const json& v, const std::string& what) {
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 ||
        v.get<double>() > kMaxPoints)
        throw SiteError(what + " must be a number of points from 0 to 1000");
    return std::llround(v.get<double>() * 1000);
}

// A missing or blank field is an empty list. As PaperSave replaces the stored lists, leaving out
// picks or draws clears them.
json JsonField(const WebRequest& r, const char* name) {
    std::string v = Value(r.fields, name);
    if (th::Trim(v).empty())
        return json::array();
    // With exceptions off, broken JSON gives a discarded value, which fails the array test and
    // gets the same message as JSON of another type.
    json j = json::parse(v, nullptr, false);
    if (!j.is_array())
        throw SiteError(std::string(name) + " must be a JSON array");
    return j;
}

// Checks what can be checked without the database and throws at the first fault. Whether the
// picked questions exist and belong to the owner is left to PaperSave.
PaperForm ReadForm(const WebRequest& r) {
    PaperForm f;
    f.title = th::Trim(Value(r.fields, "title"));
    if (f.title.empty())
        throw SiteError("Give the paper a title.");
    if (Chars(f.title) > kMaxTitleChars)
        throw SiteError("The title can have at most 255 characters.");
    std::string limit = th::Trim(Value(r.fields, "timeLimitMin"));
    auto minutes = limit.empty() ? std::optional<int64_t>(0) : Number(limit, kMaxTimeLimitMin);
    if (!minutes)
        throw SiteError("The time limit is a number of minutes up to a week (0: none).");
    // Stored in seconds: 90 minutes become 5400, and the longest limit, 10080 minutes, becomes
    // 604800. An empty field and 0 both mean no limit.
    f.timeLimitS = *minutes * 60;
    std::string plays = th::Trim(Value(r.fields, "playLimit"));
    auto playLimit = plays.empty() ? std::optional<int64_t>(0) : Number(plays, kMaxPlayLimit);
    if (!playLimit)
        throw SiteError("The play limit is a number from 0 (no limit) to 100.");
    f.playLimit = *playLimit;
    f.opensAt = Time(r, "opensAt");
    f.closesAt = Time(r, "closesAt");
    // Equal times are refused too, since the paper would close at the moment it opens. With just
    // one bound given there is nothing to compare.
    if (f.opensAt && f.closesAt && *f.closesAt <= *f.opensAt)
        throw SiteError("The paper must close after it opens.");
    f.shuffleQuestions = Flag(r, "shuffleQuestions");
    f.shuffleOptions = Flag(r, "shuffleOptions");
    f.partialCredit = Flag(r, "partialCredit");
    f.caseSensitive = Flag(r, "caseSensitive");

    // The set drops repeated names, so each class gives one row in paper_classes, and the limit of
    // 500 counts different names.
    std::set<std::string> classes;
    std::string text = Value(r.fields, "classes");
    // One name per line. For "A\nB" the first turn takes "A" and moves to 2; the second finds no
    // newline, takes "B" and moves to 4, past the size of 3, which ends the loop. Text without a
    // final newline is therefore not lost.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string name = th::Trim(text.substr(at, end - at));
        at = end + 1;
        if (name.empty())
            continue;
        if (Chars(name) > kMaxClassChars)
            throw SiteError("A class name can have at most 255 characters.");
        classes.insert(name);
    }
    if (classes.size() > kMaxClasses)
        throw SiteError("A paper can name at most 500 classes.");
    f.classes.assign(classes.begin(), classes.end());

    int64_t questions = 0;
    std::set<int64_t> picked;
    for (const auto& p : JsonField(r, "picks")) {
        if (!p.is_object() || !p["questionId"].is_number_integer() ||
            p["questionId"].get<int64_t>() <= 0)
            throw SiteError("Each pick needs a questionId.");
        int64_t id = p["questionId"].get<int64_t>();
        // A repeated pick is refused and not merged, because the two entries may carry different
        // points.
        if (!picked.insert(id).second)
            throw SiteError("Question " + std::to_string(id) + " is picked twice.");
        // A pick sent without points is worth 1 point, stored as 1000.
        f.picks.emplace_back(id, PointsOf(p.value("points", json(1)),
                                          "The points of question " + std::to_string(id)));
        ++questions;
    }
    std::set<Kind> drawn;
    for (const auto& d : JsonField(r, "draws")) {
        Kind kind = d.is_object() && d["kind"].is_string()
                        ? KindFromName(d["kind"].get<std::string>())
                        : Kind::Unknown;
        if (kind == Kind::Unknown)
            throw SiteError("Each draw needs a kind (single, multiple, truefalse, fill, short or "
                            "spoken).");
        // One draw per kind means two draws can never hand the same question to an examinee, and
        // each count can be checked against its pool alone.
        if (!drawn.insert(kind).second)
            throw SiteError(std::string("The ") + KindLabel(kind) +
                            " questions are drawn twice; make it one draw.");
        if (!d["count"].is_number_integer() || d["count"].get<int64_t>() < 1 ||
            d["count"].get<int64_t>() > kMaxPaperQuestions)
            throw SiteError("A draw takes 1 to 500 questions.");
        // The position is the draw's index in the list, from 0. PaperSave stores it, and the
        // published copy uses it as the group number.
        Draw draw{static_cast<int64_t>(f.draws.size()), kind, d["count"].get<int64_t>(), 0};
        draw.points = PointsOf(d.value("points", json(1)), "The points of a draw");
        // A draw weighs as many questions as it takes, so 480 picks and a draw of 30 come to 510
        // and are refused below, though each part is within its own limit.
        questions += draw.count;
        f.draws.push_back(draw);
    }
    if (questions > kMaxPaperQuestions)
        throw SiteError("A paper can hold at most 500 questions.");
    return f;
}

// Keeps picks and draws in step with the published copy: PaperLayout takes the counts from
// paper_draws but the questions from paper_questions, so editing one without the other would mix
// two versions of the paper.
void RefuseUnlessDraft(const Paper& p) {
    if (p.state != "draft")
        throw Refusal("state", "Only a draft can be changed; set the paper back to draft first.",
                      409);
}

bool HasAttempts(DbConnection& c, int64_t paper) {
    auto row = c.QueryOne("SELECT COUNT(*) FROM attempts WHERE paper_id = ?", {paper});
    return row && Int(*row, 0) > 0;
}

// ---- access codes

std::string Hex(const unsigned char* bytes, size_t n) {
    // sodium_bin2hex also writes a closing NUL, hence the extra byte, which is dropped afterwards:
    // 32 bytes need a buffer of 65 and give 64 characters.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
}

// The key of the codes' hashes, made on first use. Two backends making it at once: the first
// insert wins and both read it.
std::string CodeKey(DbConnection& c) {
    auto row =
        c.QueryOne("SELECT value FROM site_secrets WHERE name = ?", {std::string(kCodeKeyName)});
    if (!row) {
        unsigned char key[crypto_auth_hmacsha256_KEYBYTES];
        randombytes_buf(key, sizeof key);
        c.Exec("INSERT IGNORE INTO site_secrets (name, value) VALUES (?, ?)",
               {std::string(kCodeKeyName), Hex(key, sizeof key)});
        sodium_memzero(key, sizeof key);
        // A locking read sees the latest committed row. A plain read in a repeatable-read
        // transaction could still use the snapshot from before the other backend's insert and find
        // nothing, although IGNORE had just skipped our own key.
        row = c.QueryOne("SELECT value FROM site_secrets WHERE name = ? LOCK IN SHARE MODE",
                         {std::string(kCodeKeyName)});
    }
    std::string hex = row ? Text(*row, 0) : std::string();
    std::string key(crypto_auth_hmacsha256_KEYBYTES, '\0');
    size_t len = 0;
    // The length is compared as well because a shorter hex string decodes without error and would
    // leave the rest of the key as zero bytes. A missing row gives an empty string and fails here
    // too.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(),
                       hex.size(), nullptr, &len, nullptr) != 0 ||
        len != key.size())
        throw SiteError("the stored key of the access codes is damaged");
    return key;
}

// HMAC-SHA256 over the exact bytes of the code, as 64 hex characters. Case and separators change
// the result, so the code must be in the form NewCode makes. The same key and code give the same
// hash, which is what allows a typed code to be looked up by it.
std::string CodeHash(const std::string& key, const std::string& code) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(code.data()),
                                  code.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return Hex(mac, sizeof mac);
}

std::string NewCode() {
    std::string code;
    // randombytes_uniform gives an even choice from 0 to 31. Eight characters of 32 make 2 to the
    // 40th, about 1.1 million million, possible codes.
    for (int i = 0; i < kCodeLength; ++i)
        code += kCodeAlphabet[randombytes_uniform(32)];
    return code;
}

// ---- the layout's random draws: a fixed generator and our own shuffles, so that a seed gives
// the same layout on every build

uint64_t Below(std::mt19937_64& g, uint64_t n) {
    // 2^64 itself does not fit, so the remainder is found from 2^64 - 1. For n = 3 that leaves 0,
    // so rest is 1 and just the top value is drawn again; for n = 32 it leaves 31, rest is 0 and
    // nothing is rejected.
    const uint64_t rest = (UINT64_MAX % n + 1) % n; // 2^64 mod n: the uneven tail, not taken
    uint64_t x = g();
    // 0 - rest wraps to 2^64 - rest, the first value of the uneven tail. Without the loop the low
    // results would come up slightly more often.
    while (rest != 0 && x >= 0 - rest)
        x = g();
    return x % n;
}

// The first k of v become a uniform draw (in drawn order); all of v when k is its size.
template <typename T> void DrawFirst(std::vector<T>& v, size_t k, std::mt19937_64& g) {
    // A partial Fisher-Yates shuffle: place i swaps with itself or a later place. The last element
    // has nothing left to swap with, so it takes no number from the generator. Changing how many
    // numbers are used would change the layouts that existing seeds give.
    for (size_t i = 0; i < k && i + 1 < v.size(); ++i)
        std::swap(v[i], v[i + Below(g, v.size() - i)]);
}

// ---- the handlers

WebAnswer PaperList(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    Caller who = CallerOf(*c, r);
    // Both queries below use the same condition and so bind the same two values: an administrator
    // passes through "? = 1", and a teacher is held to his own papers.
    const std::vector<DbValue> scope = {int64_t{who.admin}, who.user};
    // Read in a query of its own, because joining the classes to the paper list would repeat each
    // paper once per class.
    std::map<int64_t, json> classes;
    for (const auto& row :
         c->Query("SELECT pc.paper_id, pc.class_name FROM paper_classes pc"
                  " JOIN papers p ON p.id = pc.paper_id WHERE (? = 1 OR p.owner_id = ?)"
                  " ORDER BY pc.class_name",
                  scope)) {
        json& list = classes[Int(row, 0)];
        if (list.is_null())
            list = json::array();
        list.push_back(Text(row, 1));
    }
    json papers = json::array();
    // kSizeSql supplies columns 7 and 8, so the attempt counts follow at 9 and 10. Attempts handed
    // in are those in a state other than 'open'.
    for (const auto& row :
         c->Query(std::string("SELECT p.id, p.title, p.state, COALESCE(u.name, ''), p.time_limit_s,"
                              " p.opens_at, p.closes_at, ") +
                      kSizeSql +
                      ", (SELECT COUNT(*) FROM attempts a WHERE a.paper_id = p.id),"
                      " (SELECT COUNT(*) FROM attempts a WHERE a.paper_id = p.id"
                      "  AND a.state <> 'open')"
                      " FROM papers p LEFT JOIN users u ON u.id = p.owner_id"
                      " WHERE (? = 1 OR p.owner_id = ?) ORDER BY p.id DESC LIMIT " +
                      std::to_string(kMaxListed),
                  scope)) {
        int64_t id = Int(row, 0);
        papers.push_back({{"id", id},
                          {"title", Text(row, 1)},
                          {"state", Text(row, 2)},
                          {"owner", Text(row, 3)},
                          {"timeLimitS", Int(row, 4)},
                          {"opensAt", MaybeInt(row, 5)},
                          {"closesAt", MaybeInt(row, 6)},
                          {"questionCount", Int(row, 7)},
                          {"maxPoints", Points(Int(row, 8))},
                          {"classes", classes.count(id) ? classes[id] : json::array()},
                          {"attempts", Int(row, 9)},
                          {"handedIn", Int(row, 10)}});
    }
    return Json({{"ok", true}, {"papers", papers}});
}

// The two branches give picks and draws the same fields, so the page need not care which it got. A
// draft is judged against the live bank; otherwise problem is null, as publishing has already
// settled it.
WebAnswer PaperGet(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    Caller who = CallerOf(*c, r);
    Paper p = FindPaper(*c, who, IdOf(r.query), false);
    json picks = json::array(), draws = json::array();
    if (p.state == "draft") {
        // The bank as it is now, with what would keep the paper from being published.
        auto list = PicksOf(*c, p.id);
        auto drawList = DrawsOf(*c, p.id);
        bool ownerAdmin = OwnerIsAdmin(*c, p.owner);
        for (const auto& k : list) {
            // Null for a deleted question: the pick is still listed with its id and empty texts,
            // so the teacher can find and remove it.
            const BankQuestion* q = k.question ? &*k.question : nullptr;
            picks.push_back({{"questionId", k.questionId},
                             {"title", q ? q->title : ""},
                             {"kind", q ? KindName(q->kind) : ""},
                             {"type", q ? q->type : ""},
                             {"points", Points(k.points)},
                             {"problem", ProblemJson(PickProblem(k, p.owner, ownerAdmin))}});
        }
        auto pools = drawList.empty() ? std::map<Kind, std::vector<BankQuestion>>()
                                      : Pools(*c, p.owner, PickedIds(list), false);
        for (const auto& d : drawList) {
            size_t available = pools[d.kind].size();
            draws.push_back({{"kind", KindName(d.kind)},
                             {"count", d.count},
                             {"points", Points(d.points)},
                             {"available", available},
                             {"problem", ProblemJson(DrawProblem(d, available))}});
        }
    } else {
        // The published copy, which is what examinees get.
        for (const auto& row : c->Query("SELECT source_id, title, kind, points FROM"
                                        " paper_questions WHERE paper_id = ? AND draw_group"
                                        " IS NULL ORDER BY position",
                                        {p.id}))
            picks.push_back({{"questionId", MaybeInt(row, 0)},
                             {"title", Text(row, 1)},
                             {"kind", Text(row, 2)},
                             {"type", Text(row, 2)},
                             {"points", Points(Int(row, 3))},
                             {"problem", nullptr}});
        // Draw group to pool size in the copy. It is looked up by the draw's position, so
        // "available" shows what was frozen on publishing, not what the bank holds today.
        std::map<int64_t, int64_t> pool;
        for (const auto& row : c->Query("SELECT draw_group, COUNT(*) FROM paper_questions"
                                        " WHERE paper_id = ? AND draw_group IS NOT NULL"
                                        " GROUP BY draw_group",
                                        {p.id}))
            pool[Int(row, 0)] = Int(row, 1);
        for (const auto& d : DrawsOf(*c, p.id))
            draws.push_back({{"kind", KindName(d.kind)},
                             {"count", d.count},
                             {"points", Points(d.points)},
                             {"available", pool[d.position]},
                             {"problem", nullptr}});
    }
    // The class names to choose from are those of the existing examinees; the paper's own classes
    // are sent separately inside "paper".
    json allClasses = json::array();
    for (const auto& row : c->Query("SELECT DISTINCT class_name FROM examinees"
                                    " WHERE class_name <> '' ORDER BY class_name"))
        allClasses.push_back(Text(row, 0));
    json kinds = json::array();
    for (Kind k :
         {Kind::Single, Kind::Multiple, Kind::TrueFalse, Kind::Fill, Kind::Short, Kind::Spoken})
        kinds.push_back(KindName(k));
    Size size = SizeOf(*c, p.id);
    return Json({{"ok", true},
                 {"paper",
                  {{"id", p.id},
                   {"title", p.title},
                   {"state", p.state},
                   {"owner", p.ownerName},
                   {"timeLimitS", p.timeLimitS},
                   {"opensAt", p.opensAt},
                   {"closesAt", p.closesAt},
                   {"playLimit", p.playLimit},
                   {"shuffleQuestions", p.shuffleQuestions},
                   {"shuffleOptions", p.shuffleOptions},
                   {"partialCredit", p.partialCredit},
                   {"caseSensitive", p.caseSensitive},
                   {"questionCount", size.questions},
                   {"maxPoints", Points(size.points)},
                   {"classes", ClassesOf(*c, p.id)},
                   {"picks", picks},
                   {"draws", draws}}},
                 {"classes", allClasses},
                 {"kinds", kinds}});
}

WebAnswer Bank(SiteContext& ctx, const WebRequest& r) {
    std::string q = Value(r.query, "q");
    if (q.size() > kMaxSearch)
        throw SiteError("the search text is too long");
    std::string kindName = Value(r.query, "kind");
    // No kind given leaves Unknown, which goes to the search as no chosen kind; a name that turns
    // out Unknown is refused below.
    Kind kind = kindName.empty() ? Kind::Unknown : KindFromName(kindName);
    if (!kindName.empty() && kind == Kind::Unknown)
        throw SiteError("there is no kind \"" + kindName + "\"");
    // A page that is missing, not a number or 0 becomes 1. Even the largest page times the largest
    // size is 10^11, so the offset cannot overflow.
    int64_t page = std::max<int64_t>(Number(Value(r.query, "page"), 1000000000).value_or(1), 1);
    // A size over kBankPageMax is treated like a missing one: 500 gives the default of 20 and not
    // 100. Page 3 at size 20 starts at offset 40.
    int64_t size = std::max<int64_t>(Number(Value(r.query, "size"), kBankPageMax).value_or(20), 1);
    auto c = ctx.db.Acquire();
    Caller who = CallerOf(*c, r);
    const QuestionPage found =
        FindQuestions(*c, {.text = q,
                           .owner = who.admin ? std::nullopt : std::optional<int64_t>(who.user),
                           .kind = kind,
                           .before = std::nullopt,
                           .offset = (page - 1) * size,
                           .limit = size});
    const int64_t total = found.total;
    const std::vector<int64_t>& shown = found.ids;
    json questions = json::array();
    // An empty page skips the query, which would otherwise contain "IN ()".
    if (!shown.empty()) {
        std::vector<DbValue> in(shown.begin(), shown.end());
        // IN (...) promises no order, so the rows are kept by id here and brought out again in the
        // order the search gave.
        std::map<int64_t, BankQuestion> read;
        for (const auto& row :
             c->Query(std::string("SELECT ") + kBankColumns + " FROM questions q WHERE q.id IN (" +
                          InList(shown.size()) + ")",
                      in))
            read.emplace(Int(row, 0), ReadQuestion(row));
        std::map<int64_t, json> media = MediaOf(*c, shown);
        for (int64_t id : shown) {
            auto it = read.find(id);
            // A question deleted between the search and this read is left out, so a page can be
            // shorter than its ids and the total may still count it.
            if (it == read.end())
                continue;
            const BankQuestion& b = it->second;
            // Just the MIME types are passed on; the stored paths stay on the server.
            json mimes = json::array();
            if (media.count(id))
                for (const auto& m : media[id])
                    mimes.push_back({{"mime", m["mime"]}});
            questions.push_back({{"id", b.id},
                                 {"title", b.title},
                                 {"type", b.type},
                                 {"kind", KindName(b.kind)},
                                 {"options", OptionsJson(b)},
                                 {"answer", b.answer},
                                 {"media", mimes},
                                 {"problem", ProblemJson(b.problem)}});
        }
    }
    return Json(
        {{"ok", true}, {"total", total}, {"page", page}, {"size", size}, {"questions", questions}});
}

// Creates a paper for id 0 or replaces a draft's whole contents. Problems that would block
// publishing do not block saving; they come back with the answer so that the teacher can go on
// working.
WebAnswer PaperSave(SiteContext& ctx, const WebRequest& r) {
    const int64_t requested = IdOf(r.fields);
    // The form is read before the transaction starts, so a badly filled form costs no database
    // work or lock.
    PaperForm f = ReadForm(r);
    return ctx.db.Transaction([&](DbConnection& c) {
        Caller who = CallerOf(c, r);
        const int64_t now = NowMs(ctx.config);
        int64_t id = requested;
        int64_t owner = who.user;
        if (id != 0) {
            Paper p = FindPaper(c, who, id, true);
            RefuseUnlessDraft(p);
            // An administrator who edits a teacher's paper does not take it over: the picks are
            // checked against the teacher's bank, and the owner is left as he was.
            owner = p.owner;
        } else {
            // Writes just what identifies the new paper; the UPDATE below fills in the rest for
            // new and existing papers alike.
            c.Exec("INSERT INTO papers (owner_id, title, created_at, updated_at)"
                   " VALUES (?, ?, ?, ?)",
                   {owner, f.title, now, now});
            id = static_cast<int64_t>(c.LastInsertId());
        }
        // Only the owner's questions, unless the owner is the administrator.
        const bool ownerAdmin = OwnerIsAdmin(c, owner);
        for (const auto& [question, points] : f.picks) {
            // A missing question and another teacher's question get the same message, so it does
            // not reveal which ids exist.
            auto row = c.QueryOne("SELECT user_id FROM questions WHERE id = ?", {question});
            if (!row || (!ownerAdmin && Int(*row, 0) != owner))
                throw SiteError(
                    "Question " + std::to_string(question) + " is not in " +
                    (owner == who.user ? "your bank." : "the bank of the paper's owner."));
        }
        c.Exec("UPDATE papers SET title = ?, time_limit_s = ?, opens_at = ?, closes_at = ?,"
               " play_limit = ?, shuffle_questions = ?, shuffle_options = ?,"
               " partial_credit = ?, case_sensitive = ?, updated_at = ? WHERE id = ?",
               {f.title, f.timeLimitS, f.opensAt ? DbValue(*f.opensAt) : DbValue(nullptr),
                f.closesAt ? DbValue(*f.closesAt) : DbValue(nullptr), f.playLimit,
                int64_t{f.shuffleQuestions}, int64_t{f.shuffleOptions}, int64_t{f.partialCredit},
                int64_t{f.caseSensitive}, now, id});
        // Classes, picks and draws are deleted and written anew from the form, so an entry the
        // form no longer has is gone afterwards. Positions follow the order of the form, starting
        // at 0.
        c.Exec("DELETE FROM paper_classes WHERE paper_id = ?", {id});
        for (const auto& name : f.classes)
            c.Exec("INSERT INTO paper_classes (paper_id, class_name) VALUES (?, ?)", {id, name});
        c.Exec("DELETE FROM paper_picks WHERE paper_id = ?", {id});
        int64_t position = 0;
        for (const auto& [question, points] : f.picks)
            c.Exec("INSERT INTO paper_picks (paper_id, position, question_id, points)"
                   " VALUES (?, ?, ?, ?)",
                   {id, position++, question, points});
        c.Exec("DELETE FROM paper_draws WHERE paper_id = ?", {id});
        for (const auto& d : f.draws)
            c.Exec("INSERT INTO paper_draws (paper_id, position, kind, count, points)"
                   " VALUES (?, ?, ?, ?, ?)",
                   {id, d.position, std::string(KindName(d.kind)), d.count, d.points});
        Paper saved = FindPaper(c, who, id, false);
        // An empty paper is still worth keeping while it is being built.
        json problems = json::array();
        // The entry for an empty paper is the one with a null questionId and no draw, and it is
        // dropped. A draw's problem also has a null questionId, which is why the draw field is
        // tested first.
        for (auto& problem : Problems(c, saved, PicksOf(c, id), DrawsOf(c, id)))
            if (problem.contains("draw") || !problem["questionId"].is_null())
                problems.push_back(std::move(problem));
        return Json({{"ok", true}, {"id", id}, {"problems", problems}});
    });
}

// Moves between the three states: draft to published makes the copy, a return to draft drops it,
// and published and closed switch freely while the copy stays.
WebAnswer PaperState(SiteContext& ctx, const WebRequest& r) {
    const int64_t id = IdOf(r.fields);
    const std::string target = Value(r.fields, "state");
    if (target != "draft" && target != "published" && target != "closed")
        throw SiteError("state must be draft, published or closed");
    return ctx.db.Transaction([&](DbConnection& c) {
        Caller who = CallerOf(c, r);
        Paper p = FindPaper(c, who, id, true);
        const int64_t now = NowMs(ctx.config);
        // Asking for the current state succeeds without a write, so a second press of "publish"
        // neither copies the questions again nor changes published_at.
        if (p.state == target)
            return Json({{"ok", true}, {"state", p.state}});
        if (target == "published" && p.state == "draft") {
            auto picks = PicksOf(c, p.id);
            auto draws = DrawsOf(c, p.id);
            // Checked again at this moment because the bank may have changed since the draft was
            // saved. The refusal carries the full list and quotes the first: with three problems
            // its text ends in "(and 2 more)".
            json problems = Problems(c, p, picks, draws);
            if (!problems.empty())
                throw Refusal("problems",
                              "The paper cannot be published yet: " +
                                  problems[0]["message"].get<std::string>() +
                                  (problems.size() > 1
                                       ? " (and " + std::to_string(problems.size() - 1) + " more)"
                                       : ""),
                              409, problems);
            CopyQuestions(c, p, picks, draws);
            c.Exec("UPDATE papers SET state = 'published', published_at = ?, updated_at = ?"
                   " WHERE id = ?",
                   {now, now, p.id});
        } else if (target == "draft") {
            // Attempts in any state count, finished ones too: their layouts hold ids of
            // paper_questions rows, which DropCopy is about to delete.
            if (HasAttempts(c, p.id))
                throw Refusal("attempts",
                              "Examinees have started this paper; it can no longer go back to "
                              "draft.",
                              409);
            DropCopy(c, p.id);
            c.Exec("UPDATE papers SET state = 'draft', published_at = NULL, updated_at = ?"
                   " WHERE id = ?",
                   {now, p.id});
        } else if (p.state == "draft") {
            throw Refusal("state", "A draft is published before it can be closed.", 409);
        } else {
            // published <-> closed: the copy stays as it is. Closing ends the sitting: attempts
            // still open are handed in now, so no answer arrives after the teacher closed it.
            // One already past its deadline and grace closed then, as the sweep would have.
            if (target == "closed")
                for (const auto& row :
                     c.Query("SELECT id, deadline FROM attempts WHERE paper_id = ? AND"
                             " state = 'open' ORDER BY id FOR UPDATE",
                             {p.id})) {
                    const int64_t deadline = Int(row, 1);
                    // The comparison is strict, so an attempt exactly at the end of its grace is
                    // still "ended". If the grace were 5000 and the deadline 100000, a close at
                    // 105000 would end it at 105000, while one at 105001 would record it as
                    // expired at 100000.
                    if (deadline + kSaveGraceMs < now)
                        CloseAttempt(c, Int(row, 0), "expired", deadline);
                    else
                        CloseAttempt(c, Int(row, 0), "ended", now);
                }
            // published_at is left alone, so a paper that is closed and opened again keeps the
            // time of its first publishing. The opening and closing times are not changed either.
            c.Exec("UPDATE papers SET state = ?, updated_at = ? WHERE id = ?", {target, now, p.id});
        }
        return Json({{"ok", true}, {"state", target}});
    });
}

WebAnswer PaperDelete(SiteContext& ctx, const WebRequest& r) {
    const int64_t id = IdOf(r.fields);
    return ctx.db.Transaction([&](DbConnection& c) {
        Caller who = CallerOf(c, r);
        Paper p = FindPaper(c, who, id, true);
        if (HasAttempts(c, p.id))
            throw Refusal("attempts",
                          "Examinees have sat this paper; close it instead of deleting it.", 409);
        // Called while the paper_media rows still exist, so that the files are marked for the
        // sweep; deleting the tables directly would lose their names.
        DropCopy(c, p.id);
        // Table names cannot be bound as parameters, so they are joined into the text, from this
        // fixed list. The paper's own row goes last, after the rows that refer to it.
        for (const char* table : {"paper_classes", "paper_picks", "paper_draws", "access_codes"})
            c.Exec(std::string("DELETE FROM ") + table + " WHERE paper_id = ?", {p.id});
        c.Exec("DELETE FROM papers WHERE id = ?", {p.id});
        return Json({{"ok", true}});
    });
}

// Makes codes for one examinee, for those without one, or for the whole paper. The plain code
// appears in this answer alone: the table keeps its hash, so a lost code can be replaced but not
// shown again.
WebAnswer PaperCodes(SiteContext& ctx, const WebRequest& r) {
    const int64_t id = IdOf(r.fields);
    const std::string examineeText = Value(r.fields, "examinee");
    std::optional<int64_t> one;
    if (!examineeText.empty()) {
        one = Number(examineeText, INT64_MAX / 2);
        if (!one)
            throw SiteError("examinee must be an examinee's id");
    }
    const bool all = Value(r.fields, "all") == "1";
    return ctx.db.Transaction([&](DbConnection& c) {
        Caller who = CallerOf(c, r);
        // The paper's row is locked: two teachers pressing at once do not both make codes.
        Paper p = FindPaper(c, who, id, true);
        auto rows =
            c.Query("SELECT e.id, e.login, e.name, e.class_name, a.examinee_id IS NOT NULL,"
                    " e.photo_path IS NOT NULL"
                    " FROM examinees e JOIN paper_classes pc ON pc.class_name = e.class_name"
                    " LEFT JOIN access_codes a ON a.paper_id = pc.paper_id"
                    "  AND a.examinee_id = e.id"
                    " WHERE pc.paper_id = ? ORDER BY e.class_name, e.login",
                    {p.id});
        // Checked before a code is made, because otherwise an examinee outside the paper's classes
        // would match no row and the caller would get an empty list marked as a success.
        if (one && std::none_of(rows.begin(), rows.end(),
                                [&](const DbRow& row) { return Int(row, 0) == *one; }))
            throw SiteError("This examinee is not in the paper's classes.");
        const std::string key = CodeKey(c);
        const int64_t now = NowMs(ctx.config);
        json codes = json::array();
        for (const auto& row : rows) {
            const int64_t examinee = Int(row, 0);
            const bool has = Int(row, 4) != 0;
            // A named examinee gets a new code whether he has one or not, and "all" then has no
            // effect. Without a name, "all" renews everyone's code, and the plain call skips those
            // who have one, so their printed codes stay good.
            if (one ? examinee != *one : (!all && has))
                continue;
            std::string code = NewCode();
            // For an examinee who already has a code this overwrites its hash, so the old code
            // stops matching at once.
            c.Exec("INSERT INTO access_codes (paper_id, examinee_id, code_hash, created_at)"
                   " VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE code_hash = VALUES(code_hash),"
                   " created_at = VALUES(created_at)",
                   {p.id, examinee, CodeHash(key, code), now});
            codes.push_back({{"examineeId", examinee},
                             {"login", Text(row, 1)},
                             {"name", Text(row, 2)},
                             {"className", Text(row, 3)},
                             {"photo", Int(row, 5) != 0},
                             {"code", code}});
        }
        return Json({{"ok", true}, {"codes", codes}});
    });
}

WebAnswer PaperResults(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    Caller who = CallerOf(*c, r);
    Paper p = FindPaper(*c, who, IdOf(r.query), false);
    json attempts = json::array();
    // The left join keeps attempts whose examinee is no longer found, with empty names. "Answered"
    // counts non-empty answers, and "total" is the number of entries in the attempt's own layout.
    // A NULL score is sent as null, so an attempt without a score is not mistaken for one with 0
    // points.
    for (const auto& row : c->Query(
             "SELECT a.id, a.examinee_id, COALESCE(e.login, ''), COALESCE(e.name, ''),"
             " COALESCE(e.class_name, ''), a.state, a.started_at, a.closed_at, a.score, a.graded,"
             " (SELECT COUNT(*) FROM answers w WHERE w.attempt_id = a.id AND w.value <> ''),"
             " COALESCE(JSON_LENGTH(a.layout), 0)"
             " FROM attempts a LEFT JOIN examinees e ON e.id = a.examinee_id"
             " WHERE a.paper_id = ? ORDER BY e.class_name, e.login, a.id",
             {p.id}))
        attempts.push_back({{"attemptId", Int(row, 0)},
                            {"examineeId", Int(row, 1)},
                            {"login", Text(row, 2)},
                            {"name", Text(row, 3)},
                            {"className", Text(row, 4)},
                            {"state", Text(row, 5)},
                            {"startedAt", Int(row, 6)},
                            {"closedAt", MaybeInt(row, 7)},
                            {"score", row.at(8) ? json(Points(Int(row, 8))) : json(nullptr)},
                            {"graded", Int(row, 9) != 0},
                            {"answered", Int(row, 10)},
                            {"total", Int(row, 11)}});
    return Json(
        {{"ok", true}, {"maxPoints", Points(SizeOf(*c, p.id).points)}, {"attempts", attempts}});
}

} // namespace

// Binds the calls to their names through StaffCall: reads go by GET and changes by POST. Each
// handler takes the caller from the request itself and limits what he sees, so a new one must do
// the same.
void AddPaperRoutes(RouteTable& t) {
    AddStaffRoutes(t, {{"GET", "dashboard.papers", &StaffCall<&PaperList>},
                       {"GET", "dashboard.paper", &StaffCall<&PaperGet>},
                       {"GET", "dashboard.bank", &StaffCall<&Bank>},
                       {"POST", "dashboard.papersave", &StaffCall<&PaperSave>},
                       {"POST", "dashboard.paperstate", &StaffCall<&PaperState>},
                       {"POST", "dashboard.paperdelete", &StaffCall<&PaperDelete>},
                       {"POST", "dashboard.papercodes", &StaffCall<&PaperCodes>},
                       {"GET", "dashboard.paperresults", &StaffCall<&PaperResults>}});
}

// Gives a JSON array in display order, such as [{"o":[2,0,1],"q":12},{"o":[],"q":15}], where q is
// the id in paper_questions, not in the bank, and o holds the option indexes in the order shown.
// The same copy, seed and flags give the same text, so the order in which the generator is used is
// part of the result.
std::string PaperLayout(DbConnection& c, int64_t paperId, uint64_t seed, bool shuffleQuestions,
                        bool shuffleOptions) {
    struct Item {
        int64_t id;
        int64_t options; // shuffled only for the choice kinds
    };
    std::vector<Item> picks;
    std::map<int64_t, std::vector<Item>> pools;
    // The order is fixed down to the id because the shuffles work on places: rows arriving in
    // another order would give another layout for the same seed.
    for (const auto& row : c.Query("SELECT id, draw_group, kind, COALESCE(JSON_LENGTH(options),"
                                   " 0) FROM paper_questions WHERE paper_id = ?"
                                   " ORDER BY position, id",
                                   {paperId})) {
        // Kinds without choices get 0 options and so an empty order, and take nothing from the
        // generator.
        Item it{Int(row, 0), Choice(KindFromName(Text(row, 2))) ? Int(row, 3) : 0};
        if (row.at(1))
            pools[Int(row, 1)].push_back(it);
        else
            picks.push_back(it);
    }
    std::mt19937_64 g(seed);
    // Picks are shuffled among themselves and stay ahead of the draws; questions do not move
    // between the picks and a draw, or between two draws.
    if (shuffleQuestions)
        DrawFirst(picks, picks.size(), g);
    std::vector<Item> shown = picks;
    for (const auto& d : DrawsOf(c, paperId)) {
        std::vector<Item>& pool = pools[d.position];
        // Indexes into the pool, so that an unshuffled paper keeps the pool's order.
        std::vector<size_t> at(pool.size());
        std::iota(at.begin(), at.end(), size_t{0});
        // Held between 0 and the pool's size, so the resize below just shortens the list and each
        // index stays inside the pool.
        size_t k = std::min(at.size(), static_cast<size_t>(std::max<int64_t>(d.count, 0)));
        // From a pool of 5 with k = 2, the indexes 0 1 2 3 4 might become 3 1 2 0 4, so 3 and 1
        // are taken. A shuffled paper shows them in that order, an unshuffled one as 1, 3. The
        // choice itself is random in both cases.
        DrawFirst(at, k, g);
        at.resize(k);
        if (!shuffleQuestions)
            std::sort(at.begin(), at.end());
        for (size_t i : at)
            shown.push_back(pool[i]);
    }
    json layout = json::array();
    for (const auto& it : shown) {
        std::vector<int64_t> order(static_cast<size_t>(it.options));
        // Starts as 0, 1, 2 and so on, so without shuffling the options keep their stored order,
        // and the layout has the same shape either way.
        std::iota(order.begin(), order.end(), int64_t{0});
        if (shuffleOptions)
            DrawFirst(order, order.size(), g);
        layout.push_back({{"q", it.id}, {"o", order}});
    }
    return layout.dump();
}

// Brings a typed code to the form NewCode makes before hashing it: "ab2c-d3ef" and "AB2C D3EF"
// both become "AB2CD3EF" and give the same hash. The caller gets just the hash to look up and must
// decide what a miss means.
std::string AccessCodeHash(DbConnection& c, const std::string& typed) {
    std::string code;
    for (char ch : FoldWidth(typed)) {
        if (ch == ' ' || ch == '-' || ch == '\t')
            continue;
        // Raises ASCII letters by hand, so the result does not depend on the locale. Other
        // characters are kept, so a wrong one leads to another hash and is not silently dropped.
        code += ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return CodeHash(CodeKey(c), code);
}

} // namespace site
