/*
 * Lets teachers grade the answers of one paper, override automatic points, play recordings and
 * release the results. Staff calls name a paper or an attempt; StaffPaper settles whether the
 * caller may touch that paper, then ReadPaperSheet loads its questions, attempts and answers into
 * one in-memory sheet from which the JSON replies are built. Points are whole thousandths
 * throughout and become decimals only in replies and messages; missing points mean "not graded
 * yet", which is different from 0. Grade writes one answer and must then call Rescore, because the
 * attempt's score and graded flag are stored sums of its answers. NotFinal decides from the sheet
 * whether results may be released, and ReleasedResult hands out one attempt's result only after
 * that release.
 */
#include "site/core/Grading.h"

#include "site/core/Accounts.h"
#include "site/core/Dashboard.h"
#include "site/core/Sitting.h"

#include "common/Text.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

namespace site {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kGradeForm = 64u << 10;
// Both text limits are compared with the trimmed text in Grade, whose refusal messages spell the
// numbers out again; change them together.
constexpr size_t kMaxComment = 4000; // bytes: a few sentences for the examinee
constexpr size_t kMaxReason = 1000;

// NULL reads as 0, so use this only for columns where the two mean the same; OptInt keeps them
// apart.
int64_t Int(const DbRow& row, size_t i) {
    return row.at(i) ? std::stoll(*row.at(i)) : 0;
}

// Needed for points above all: 0 is a grade, NULL is an answer still waiting for one.
std::optional<int64_t> OptInt(const DbRow& row, size_t i) {
    if (!row.at(i))
        return std::nullopt;
    return std::stoll(*row.at(i));
}

std::string Text(const DbRow& row, size_t i) {
    return row.at(i).value_or("");
}

// A field that was not sent and one sent empty look the same to the callers.
std::string Field(const std::vector<std::pair<std::string, std::string>>& list, const char* name) {
    const std::string* v = FindValue(list, name);
    return v ? *v : std::string();
}

json MaybeMs(const std::optional<int64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

// The same two kinds are written out in the SQL of ProgressOf; a new hand-graded kind has to be
// added in both places.
bool ByTeacher(Kind k) {
    return k == Kind::Short || k == Kind::Spoken;
}

// Points as a teacher types them ("2", "1.5", "0.125"): thousandths, at most `max`.
std::optional<int64_t> TypedPoints(const std::string& typed, int64_t max) {
    const std::string s = th::Trim(typed);
    const size_t dot = s.find('.');
    // Without a dot, substr(0, npos) takes the whole string, so "2" gives whole "2" and an empty
    // part.
    const std::string whole = s.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : s.substr(dot + 1);
    auto digits = [](const std::string& d) {
        return d.find_first_not_of("0123456789") == std::string::npos;
    };
    // Signs and spaces inside fail the digit test, and "2." and ".5" are refused too. Seven digits
    // at most keep the product below far inside int64_t: 9999999.999 becomes 9999999999.
    if (whole.empty() || whole.size() > 7 || !digits(whole) || part.size() > 3 || !digits(part) ||
        (dot != std::string::npos && part.empty()))
        return std::nullopt;
    int64_t v = std::stoll(whole) * 1000;
    // The part is padded on the right to three digits: "1.5" gives 1000 + 500 = 1500, and "0.125"
    // gives 0 + 125. Without the padding, "1.5" would count as 1.005.
    if (!part.empty())
        v += std::stoll(part + std::string(3 - part.size(), '0'));
    // No lower bound is tested, because a minus sign never gets past the digit test.
    if (v > max)
        return std::nullopt;
    return v;
}

// The reverse of TypedPoints, for values of 0 or more. 1050 leaves a rest of 50, padded on the
// left to "050" and trimmed to "05", which gives "1.05"; 2000 has no rest and gives "2".
std::string PointsText(int64_t thousandths) {
    std::string s = std::to_string(thousandths / 1000);
    if (int64_t rest = thousandths % 1000) {
        std::string frac = std::to_string(rest);
        frac.insert(0, 3 - frac.size(), '0');
        // Ends before the string is empty, since a rest other than 0 has a digit other than 0.
        while (frac.back() == '0')
            frac.pop_back();
        s += "." + frac;
    }
    return s;
}

// Answers a teacher grades by hand in closed attempts, and how many of them have their points.
struct Progress {
    int64_t graded = 0, total = 0;
    json Json() const { return {{"graded", graded}, {"total", total}}; }
};

// Counts in the database instead of a sheet, so Grade can call it after its write and get the new
// numbers. With no question given it covers the whole paper. Empty answers are left out: there is
// nothing in them for a teacher to grade.
Progress ProgressOf(DbConnection& c, int64_t paper, std::optional<int64_t> question) {
    std::string sql = "SELECT COUNT(*), COALESCE(SUM(w.points IS NOT NULL), 0) FROM answers w"
                      " JOIN attempts a ON a.id = w.attempt_id"
                      " JOIN paper_questions q ON q.id = w.question_id"
                      " WHERE a.paper_id = ? AND a.state <> 'open' AND w.value <> ''"
                      " AND q.kind IN ('short', 'spoken')";
    std::vector<DbValue> params = {paper};
    if (question) {
        sql += " AND w.question_id = ?";
        params.push_back(*question);
    }
    auto row = c.QueryOne(sql, params);
    // The row holds the total first and the graded count second, the reverse of the order in
    // Progress.
    return row ? Progress{Int(*row, 1), Int(*row, 0)} : Progress{};
}

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
bool IsRecording(const std::string& value) {
    return value.rfind("recordings/", 0) == 0;
}

// The parameter names must stay those that Recording reads. The reply carries this link instead of
// the stored path, which AnswerJson blanks for spoken answers.
std::string RecordingUrl(int64_t attempt, int64_t question) {
    return "index.php?option=com_exams&task=dashboard.recording&attempt=" +
           std::to_string(attempt) + "&question=" + std::to_string(question);
}

json AnswerJson(const PaperSheet& p, const SheetQuestion& q, const SheetAttempt& a) {
    auto it = a.answers.find(q.id);
    // Stands in when the examinee has no stored row for the question; it has to outlive the
    // reference taken on the next line.
    const SheetAnswer none;
    const SheetAnswer& w = it == a.answers.end() ? none : it->second;
    // Worked out afresh from the value, not read from the row, so a teacher sees the automatic
    // points beside the ones that replaced them. It needs a sheet that was read with its texts.
    const auto automatic = AutomaticPoints(p, q, w.value);
    return {{"attemptId", a.id},
            {"login", a.login},
            {"name", a.name},
            {"className", a.className},
            {"state", a.state},
            {"value", q.kind == Kind::Spoken ? "" : w.value},
            {"given", w.given},
            {"recording", q.kind == Kind::Spoken && IsRecording(w.value)
                              ? json(RecordingUrl(a.id, q.id))
                              : json(nullptr)},
            {"points", w.points ? json(PointsOf(*w.points)) : json(nullptr)},
            {"automatic", automatic ? json(PointsOf(*automatic)) : json(nullptr)},
            {"byTeacher", w.gradedBy.has_value()},
            {"gradedBy", w.gradedByName},
            {"gradedAt", MaybeMs(w.gradedAt)},
            {"comment", w.comment},
            {"reason", w.reason}};
}

json OptionsJson(const std::vector<Option>& options) {
    json out = json::array();
    for (const auto& o : options)
        out.push_back({{"letter", o.letter}, {"text", o.text}});
    return out;
}

// Always carries the key and the analysis, so it belongs in staff replies only; AttemptQuestions
// is the variant that can leave them out.
json QuestionJson(const SheetQuestion& q) {
    return {{"id", q.id},
            {"n", q.n},
            {"kind", KindName(q.kind)},
            {"title", q.title},
            {"points", PointsOf(q.points)},
            {"drawn", q.drawn},
            {"options", OptionsJson(q.options)},
            {"key", q.key},
            {"analysis", q.analysis}};
}

json PaperJson(const PaperSheet& p) {
    // Judges only the attempts the sheet holds, so give it a sheet of the whole paper, not one
    // read for a single attempt.
    const auto why = NotFinal(p);
    return {{"id", p.id},
            {"title", p.title},
            {"state", p.state},
            {"resultsReleased", p.released},
            {"showAnswers", p.showAnswers},
            {"final", !why},
            {"notFinal", why ? json(*why) : json(nullptr)}};
}

// Checks that the paper exists, not whose it is; the callers go through StaffPaper first.
PaperSheet SheetOrRefuse(DbConnection& c, int64_t paper, const SheetRead& what = {}) {
    auto sheet = ReadPaperSheet(c, paper, what);
    if (!sheet)
        throw CallRefusal("not-found", "There is no such paper.", 404);
    return std::move(*sheet);
}

// ---- the calls

// The paper's questions with what is left to grade in each.
WebAnswer Grading(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    const int64_t id = StaffPaper(*c, r, IdField(r.query, "id"));
    // All attempts, but without the free texts: the counting below relies on the given flag, which
    // the query derives from the real value even when the text is left out.
    const PaperSheet p = SheetOrRefuse(*c, id, {std::nullopt, false});
    json questions = json::array();
    Progress all;
    int64_t sitting = 0, closed = 0;
    for (const auto& a : p.attempts)
        ++(a.Closed() ? closed : sitting);
    for (const auto& q : p.questions) {
        Progress mine;
        int64_t answers = 0, overridden = 0;
        for (const auto& a : p.attempts) {
            // With drawn questions, examinees can have different ones, so an attempt counts only
            // where its layout contains this question.
            if (!a.Closed() || !a.Has(q.id))
                continue;
            // Counted before the stored row is looked up, so an examinee who left the question
            // blank is included here but not in the grading progress.
            ++answers;
            auto w = a.answers.find(q.id);
            if (w == a.answers.end())
                continue;
            if (ByTeacher(q.kind) && w->second.given) {
                ++mine.total;
                mine.graded += w->second.points ? 1 : 0;
            }
            // A grader on an automatically graded kind means a teacher replaced the points; going
            // back to the automatic grade clears the grader and lowers this count again.
            if (!ByTeacher(q.kind) && w->second.gradedBy)
                ++overridden;
        }
        all.graded += mine.graded;
        all.total += mine.total;
        json j = QuestionJson(q);
        j["answers"] = answers;
        j["progress"] = mine.Json();
        j["overridden"] = overridden;
        questions.push_back(std::move(j));
    }
    return StaffJson({{"ok", true},
                      {"paper", PaperJson(p)},
                      {"progress", all.Json()},
                      {"sitting", sitting},
                      {"closed", closed},
                      {"questions", questions}});
}

// One question's answers of every examinee who has handed in, one after another.
WebAnswer GradeAnswers(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    const int64_t id = StaffPaper(*c, r, IdField(r.query, "id"));
    const int64_t question = IdField(r.query, "question");
    const PaperSheet p = SheetOrRefuse(*c, id);
    const SheetQuestion* q = p.Question(question);
    if (!q)
        throw CallRefusal("not-found", "This question is not part of the paper.", 404);
    json answers = json::array();
    int64_t sitting = 0;
    for (const auto& a : p.attempts) {
        if (!a.Has(q->id))
            continue;
        // Answers of an open attempt can still change, so they are only counted, not shown.
        if (!a.Closed()) {
            ++sitting;
            continue;
        }
        answers.push_back(AnswerJson(p, *q, a));
    }
    return StaffJson({{"ok", true},
                      {"paper", PaperJson(p)},
                      {"question", QuestionJson(*q)},
                      {"progress", ProgressOf(*c, id, q->id).Json()},
                      {"paperProgress", ProgressOf(*c, id, std::nullopt).Json()},
                      {"sitting", sitting},
                      {"answers", answers}});
}

// A teacher's points for one answer (with a comment; with a reason when they replace an
// automatic grade), or back to the automatic grade (automatic=1).
WebAnswer Grade(SiteContext& ctx, const WebRequest& r) {
    const int64_t attempt = IdField(r.fields, "attempt");
    const int64_t question = IdField(r.fields, "question");
    const bool automatic = Field(r.fields, "automatic") == "1";
    const std::string comment = th::Trim(Field(r.fields, "comment"));
    const std::string reason = th::Trim(Field(r.fields, "reason"));
    if (comment.size() > kMaxComment)
        throw CallRefusal("comment", "The comment is too long (at most 4000 bytes).", 400);
    if (reason.size() > kMaxReason)
        throw CallRefusal("reason", "The reason is too long (at most 1000 bytes).", 400);
    // Everything that can be refused from the form alone has been refused by now, before a row is
    // locked.
    return ctx.db.Transaction([&](DbConnection& c) {
        // The attempt's row first, as the saves and the closing take it.
        auto row = c.QueryOne("SELECT paper_id, state, closed_at FROM attempts WHERE id = ?"
                              " FOR UPDATE",
                              {attempt});
        if (!row)
            throw CallRefusal("not-found", "There is no such attempt.", 404);
        // The paper comes from the attempt's own row, not from the form, so the permission check
        // is made on the paper that will really be changed.
        const int64_t paper = StaffPaper(c, r, Int(*row, 0));
        // Read under the row lock, so the state cannot change between this test and the write.
        if (Text(*row, 1) == "open")
            throw CallRefusal("open",
                              "This examinee is still sitting the paper; grade the answer once "
                              "it is handed in.",
                              409);
        // Read for this one attempt, which is therefore attempts[0] if there is one.
        const PaperSheet p = SheetOrRefuse(c, paper, {attempt, true});
        const SheetQuestion* q = p.Question(question);
        // Being on the paper is not enough: a question that was not drawn for this examinee is
        // refused as well.
        if (!q || p.attempts.empty() || !p.attempts[0].Has(question))
            throw CallRefusal("not-found", "This question is not part of the examinee's paper.",
                              404);
        const SheetAttempt& a = p.attempts[0];
        auto w = a.answers.find(question);
        const std::string value = w == a.answers.end() ? "" : w->second.value;
        // Empty only when a teacher must grade. A blank answer has automatic points of 0 whatever
        // its kind, so giving points to a blank short answer also needs a reason.
        const auto auto_ = AutomaticPoints(p, *q, value);
        std::optional<int64_t> points;
        std::optional<int64_t> by;
        std::string why;
        // The grader, the reason and the grading time become NULL on this path; the comment is
        // still saved.
        if (automatic) {
            points = auto_; // the teacher kinds wait for a teacher again
        } else {
            points = TypedPoints(Field(r.fields, "points"), q->points);
            if (!points)
                throw CallRefusal("points",
                                  "Give the points as a number from 0 to " + PointsText(q->points) +
                                      " (at most three decimals).",
                                  400);
            if (auto_ && reason.empty())
                throw CallRefusal("reason",
                                  "This answer was graded automatically; say why its points "
                                  "change.",
                                  400);
            by = r.caller.user;
            // A reason sent with an ordinary hand grade is dropped, so a stored reason always
            // means that automatic points were replaced.
            why = auto_ ? reason : "";
        }
        // The statement below creates the row if the examinee never saved an answer, with the
        // closing time as its saving time. If the row exists, only the grading columns change; the
        // value, seq and saved_at stay as the examinee left them.
        const int64_t now = NowMs(ctx.config);
        const auto value_or_null = [](const std::optional<int64_t>& v) {
            return v ? DbValue(*v) : DbValue(nullptr);
        };
        // An answer never given is graded as an empty one.
        c.Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at, points,"
               " graded_by, comment, override_reason, graded_at)"
               " VALUES (?, ?, 0, '', ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE"
               " points = VALUES(points), graded_by = VALUES(graded_by),"
               " comment = VALUES(comment), override_reason = VALUES(override_reason),"
               " graded_at = VALUES(graded_at)",
               {attempt, question, a.closedAt.value_or(now), value_or_null(points),
                value_or_null(by), comment.empty() ? DbValue(nullptr) : DbValue(comment),
                why.empty() ? DbValue(nullptr) : DbValue(why),
                by ? DbValue(now) : DbValue(nullptr)});
        // Has to come after the write, since it sums the stored rows; the sheet is then read again
        // so that the reply shows what was stored, including the grader's name.
        Rescore(c, attempt);
        const PaperSheet after = SheetOrRefuse(c, paper, {attempt, true});
        const SheetAttempt& done = after.attempts[0];
        return StaffJson({{"ok", true},
                          {"answer", AnswerJson(after, *after.Question(question), done)},
                          {"attempt",
                           {{"id", done.id},
                            {"score", done.score ? json(PointsOf(*done.score)) : json(nullptr)},
                            {"graded", done.graded}}},
                          {"progress", ProgressOf(c, paper, question).Json()},
                          {"paperProgress", ProgressOf(c, paper, std::nullopt).Json()}});
    });
}

// An examinee's recording, for the teacher's player (byte ranges, so that it can seek).
WebAnswer Recording(SiteContext& ctx, const WebRequest& r) {
    const int64_t attempt = IdField(r.query, "attempt");
    const int64_t question = IdField(r.query, "question");
    std::string stored;
    {
        // The handle lives only in this block, so it is not held while the file is read.
        auto c = ctx.db.Acquire();
        auto row = c->QueryOne("SELECT a.paper_id, w.value FROM attempts a JOIN answers w"
                               " ON w.attempt_id = a.id AND w.question_id = ? WHERE a.id = ?",
                               {question, attempt});
        if (!row)
            throw CallRefusal("not-found", "There is no such recording.", 404);
        // Comes before the stored path is used, so another teacher gets the same refusal whether
        // or not the file exists.
        StaffPaper(*c, r, Int(*row, 0));
        stored = Text(*row, 1);
    }
    // Only a plain name below the recordings that the server itself gave the answer.
    const fs::path rel = fs::path(stored).lexically_normal();
    // The path must already be in its normal form: "recordings/./a.ogg" normalises to
    // "recordings/a.ogg", differs from the stored text and is refused. The search for ".." also
    // turns away a name that merely contains two dots, such as "a..ogg".
    if (!IsRecording(stored) || rel.generic_string() != stored || rel.is_absolute() ||
        stored.find("..") != std::string::npos)
        throw CallRefusal("not-found", "There is no such recording.", 404);
    WebAnswer a = RangedFileAnswer((fs::path(ctx.config.userDataDir) / rel).string(), r.range);
    // Other statuses carry no audio and keep the type they came with.
    if (a.status == 200 || a.status == 206)
        a.contentType = stored.size() > 4 && stored.compare(stored.size() - 4, 4, ".ogg") == 0
                            ? "audio/ogg"
                            : "audio/webm";
    return a;
}

// Releases the results (only once they are final) or takes them back; whether the correct
// answers and the explanations are shown with them.
WebAnswer Release(SiteContext& ctx, const WebRequest& r) {
    const int64_t id = IdField(r.fields, "id");
    const std::string release = Field(r.fields, "release");
    const std::string show = Field(r.fields, "showAnswers");
    // showAnswers may be missing, which keeps the present setting; release must be given.
    if ((release != "1" && release != "0") || (!show.empty() && show != "1" && show != "0"))
        throw SiteError("release and showAnswers must be 1 or 0");
    return ctx.db.Transaction([&](DbConnection& c) {
        // Locks the paper's row, so its state and its show_answers setting cannot change between
        // the check and the update.
        StaffPaper(c, r, id, true);
        const PaperSheet p = SheetOrRefuse(c, id, {std::nullopt, false});
        // Only releasing needs final results; taking them back is possible at any time.
        if (release == "1")
            if (auto why = NotFinal(p))
                throw CallRefusal("notfinal", *why, 409);
        const bool showAnswers = show.empty() ? p.showAnswers : show == "1";
        c.Exec("UPDATE papers SET results_released = ?, show_answers = ?, updated_at = ?"
               " WHERE id = ?",
               {int64_t{release == "1"}, int64_t{showAnswers}, NowMs(ctx.config), id});
        return StaffJson(
            {{"ok", true}, {"resultsReleased", release == "1"}, {"showAnswers", showAnswers}});
    });
}

} // namespace

// Returns the id it was given, so that a caller can parse, check and keep it in one expression.
// With forUpdate the row stays locked until the transaction ends, so that form belongs inside one.
int64_t StaffPaper(DbConnection& c, const WebRequest& r, int64_t paper, bool forUpdate) {
    auto u = UserById(c, r.caller.user);
    if (!u)
        throw CallRefusal("login", "Log in first.", 401);
    auto row = c.QueryOne(std::string("SELECT owner_id FROM papers WHERE id = ?") +
                              (forUpdate ? " FOR UPDATE" : ""),
                          {paper});
    // Another teacher's paper is not there for him.
    if (!row || (!u->isAdmin && Int(*row, 0) != u->id))
        throw CallRefusal("not-found", "There is no such paper.", 404);
    return paper;
}

int64_t IdField(const std::vector<std::pair<std::string, std::string>>& list, const char* name) {
    const std::string v = Field(list, name);
    // Eighteen digits always fit into int64_t, so stoll cannot overflow here. Zero is refused,
    // while leading zeros pass: "007" is 7.
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(v) == 0)
        throw SiteError(std::string("a number is needed for ") + name);
    return std::stoll(v);
}

bool SheetAttempt::Has(int64_t question) const {
    return std::any_of(layout.begin(), layout.end(),
                       [&](const LayoutSlot& slot) { return slot.question == question; });
}

// The pointer leads into this sheet's own list and is good only while the sheet lives and its
// questions are not changed.
const SheetQuestion* PaperSheet::Question(int64_t id) const {
    for (const auto& q : questions)
        if (q.id == id)
            return &q;
    return nullptr;
}

// Reads the paper, its questions, its attempts and their answers in four queries and joins them in
// memory. An empty result means there is no such paper; a paper without attempts gives a sheet
// with an empty list.
std::optional<PaperSheet> ReadPaperSheet(DbConnection& c, int64_t paper, const SheetRead& what) {
    auto head = c.QueryOne("SELECT id, owner_id, title, state, results_released, show_answers,"
                           " partial_credit, case_sensitive FROM papers WHERE id = ?",
                           {paper});
    if (!head)
        return std::nullopt;
    PaperSheet p;
    p.id = Int(*head, 0);
    p.owner = Int(*head, 1);
    p.title = Text(*head, 2);
    p.state = Text(*head, 3);
    p.released = Int(*head, 4) != 0;
    p.showAnswers = Int(*head, 5) != 0;
    p.partialCredit = Int(*head, 6) != 0;
    p.caseSensitive = Int(*head, 7) != 0;
    int n = 0;
    for (const auto& row : c.Query("SELECT id, draw_group, kind, title, options, answer_key,"
                                   " analysis, points FROM paper_questions WHERE paper_id = ?"
                                   " ORDER BY position, id",
                                   {paper})) {
        SheetQuestion q;
        q.id = Int(row, 0);
        // The number within the whole paper. AttemptQuestions counts anew for each examinee, so
        // the two can differ.
        q.n = ++n;
        q.drawn = row.at(1).has_value();
        q.kind = KindFromName(Text(row, 2));
        q.title = Text(row, 3);
        if (q.kind == Kind::Single || q.kind == Kind::Multiple)
            q.options = PublishedOptions(Text(row, 4));
        q.key = Text(row, 5);
        q.analysis = Text(row, 6);
        q.points = Int(row, 7);
        p.questions.push_back(std::move(q));
    }
    // This condition and its parameter serve both queries below, so each must name the attempts
    // table "a" and have the paper as its first placeholder.
    std::string only;
    std::vector<DbValue> params = {paper};
    if (what.attempt) {
        only = " AND a.id = ?";
        params.push_back(*what.attempt);
    }
    // From attempt id to index in p.attempts. An index stays right when the vector grows and moves
    // its elements; a pointer would not.
    std::map<int64_t, size_t> at;
    for (const auto& row :
         c.Query("SELECT a.id, a.examinee_id, COALESCE(e.login, ''), COALESCE(e.name, ''),"
                 " COALESCE(e.class_name, ''), a.state, a.started_at, a.deadline, a.closed_at,"
                 " a.score, a.max_score, a.graded, a.layout FROM attempts a"
                 " LEFT JOIN examinees e ON e.id = a.examinee_id WHERE a.paper_id = ?" +
                     only + " ORDER BY e.class_name, e.login, a.id",
                 params)) {
        SheetAttempt a;
        a.id = Int(row, 0);
        a.examinee = Int(row, 1);
        a.login = Text(row, 2);
        a.name = Text(row, 3);
        a.className = Text(row, 4);
        a.state = Text(row, 5);
        a.startedAt = Int(row, 6);
        a.deadline = Int(row, 7);
        a.closedAt = OptInt(row, 8);
        a.score = OptInt(row, 9);
        a.maxScore = Int(row, 10);
        a.graded = Int(row, 11) != 0;
        a.layout = ParseLayout(Text(row, 12));
        at[a.id] = p.attempts.size();
        p.attempts.push_back(std::move(a));
    }
    // Without texts, answers to be typed or spoken come back as '', and AutomaticPoints would take
    // them for blank ones. The given flag is computed from the column itself and stays right
    // either way.
    const std::string value =
        what.texts ? "w.value" : "IF(q.kind IN ('single', 'multiple', 'truefalse'), w.value, '')";
    for (const auto& row :
         c.Query("SELECT w.attempt_id, w.question_id, " + value +
                     ", w.value <> '', w.points, w.graded_by, w.graded_at,"
                     " COALESCE(w.comment, ''), COALESCE(w.override_reason, ''),"
                     " COALESCE(u.name, '') FROM answers w JOIN attempts a ON a.id = w.attempt_id"
                     " JOIN paper_questions q ON q.id = w.question_id"
                     " LEFT JOIN users u ON u.id = w.graded_by WHERE a.paper_id = ?" +
                     only,
                 params)) {
        auto it = at.find(Int(row, 0));
        // The attempts were read by an earlier query, so an answer may belong to one that is not
        // in the list.
        if (it == at.end())
            continue;
        SheetAnswer w;
        w.value = Text(row, 2);
        w.given = Int(row, 3) != 0;
        w.points = OptInt(row, 4);
        w.gradedBy = OptInt(row, 5);
        w.gradedAt = OptInt(row, 6);
        w.comment = Text(row, 7);
        w.reason = Text(row, 8);
        w.gradedByName = Text(row, 9);
        p.attempts[it->second].answers.emplace(Int(row, 1), std::move(w));
    }
    return p;
}

std::optional<int64_t> AutomaticPoints(const PaperSheet& paper, const SheetQuestion& q,
                                       const std::string& value) {
    // Nothing given earns nothing, for the hand-graded kinds too, so a blank answer does not have
    // to wait for a teacher.
    if (value.empty())
        return 0;
    auto points = GradeAnswer(q.kind, q.key, value, static_cast<int>(q.points),
                              GradeRules{paper.partialCredit, paper.caseSensitive});
    // No points here means that a teacher has to decide, which is not the same as 0.
    if (!points)
        return std::nullopt;
    return *points;
}

// Returns the first obstacle as a sentence for the teacher, or nothing when the results are final.
// The sheet may be read without texts, since only states and points are looked at.
std::optional<std::string> NotFinal(const PaperSheet& paper) {
    if (paper.state != "closed")
        return "Close the paper first: while it is open, examinees can still start it.";
    int64_t sitting = 0, waiting = 0;
    for (const auto& a : paper.attempts) {
        if (!a.Closed()) {
            ++sitting;
            continue;
        }
        // Only stored rows can be waiting; a question the examinee never saved has no row and
        // holds nothing up.
        for (const auto& [question, w] : a.answers)
            if (!w.points)
                ++waiting;
    }
    if (sitting)
        return std::to_string(sitting) + (sitting == 1 ? " examinee is" : " examinees are") +
               " still sitting the paper.";
    if (waiting)
        return std::to_string(waiting) + (waiting == 1 ? " answer is" : " answers are") +
               " still to be graded.";
    return std::nullopt;
}

// SUM skips NULL, so rows of 1500, NULL and 500 give a score of 2000 with graded 0. An attempt
// without any rows gets 0 and counts as graded. The query has no GROUP BY and so always yields one
// row.
void Rescore(DbConnection& c, int64_t attempt) {
    auto row = c.QueryOne("SELECT COALESCE(SUM(points), 0), COALESCE(SUM(points IS NULL), 0)"
                          " FROM answers WHERE attempt_id = ?",
                          {attempt});
    c.Exec("UPDATE attempts SET score = ?, graded = ? WHERE id = ?",
           {Int(*row, 0), int64_t{Int(*row, 1) == 0}, attempt});
}

json AttemptQuestions(const PaperSheet& paper, const SheetAttempt& attempt, bool withKey,
                      bool withAnalysis) {
    json out = json::array();
    int n = 0;
    // Follows the examinee's own layout, so questions and options come in the order that person
    // had.
    for (const auto& [id, order] : attempt.layout) {
        const SheetQuestion* q = paper.Question(id);
        // Skipped before the number is raised, so the numbers shown have no gaps.
        if (!q)
            continue;
        std::vector<int> shown = order;
        // An order that does not fit the option count is replaced by the paper's own order 0, 1, 2
        // and so on. With three options, {2, 0, 1} shows the third one first.
        if (shown.size() != q->options.size()) {
            shown.resize(q->options.size());
            std::iota(shown.begin(), shown.end(), 0);
        }
        json options = json::array();
        // An order of the right length can still hold an index out of range. Each option keeps its
        // own letter wherever it is shown, so the letters do not depend on the shuffling.
        for (int i : shown)
            if (i >= 0 && static_cast<size_t>(i) < q->options.size())
                options.push_back({{"letter", q->options[i].letter}, {"text", q->options[i].text}});
        auto w = attempt.answers.find(id);
        SheetAnswer none;
        // While the attempt is open, the points stay empty and "earned" is null.
        if (attempt.Closed())
            none.points = 0; // nothing saved: graded as nothing when it closed
        const SheetAnswer& a = w == attempt.answers.end() ? none : w->second;
        json j{{"id", q->id},
               {"n", ++n},
               {"kind", KindName(q->kind)},
               {"title", q->title},
               {"points", PointsOf(q->points)},
               {"earned", a.points ? json(PointsOf(*a.points)) : json(nullptr)},
               {"value", q->kind == Kind::Spoken ? "" : a.value},
               {"given", a.given},
               {"comment", a.comment},
               {"options", options}};
        // Tells how many blanks to show even when the key itself is withheld.
        if (q->kind == Kind::Fill)
            j["blanks"] = BlankCount(q->key);
        if (withKey)
            j["key"] = q->key;
        if (withAnalysis)
            j["analysis"] = q->analysis;
        out.push_back(std::move(j));
    }
    return out;
}

// Gives nothing for an unknown attempt, an unreleased paper or an ungraded attempt alike, so the
// caller cannot tell these apart. It takes only the attempt's id; who may ask is for the caller to
// settle.
std::optional<json> ReleasedResult(DbConnection& c, int64_t attempt) {
    auto row = c.QueryOne("SELECT paper_id FROM attempts WHERE id = ?", {attempt});
    if (!row)
        return std::nullopt;
    auto p = ReadPaperSheet(c, Int(*row, 0), {attempt, true});
    if (!p || !p->released || p->attempts.empty())
        return std::nullopt;
    const SheetAttempt& a = p->attempts[0];
    // Still needed after a release: if a teacher sets a hand-graded answer back to automatic, its
    // points become NULL, Rescore clears the graded flag and this result disappears until the
    // answer is graded again.
    if (!a.Closed() || !a.graded || !a.score)
        return std::nullopt;
    return json{{"attemptId", a.id},
                {"paperId", p->id},
                {"title", p->title},
                {"state", a.state},
                {"closedAt", MaybeMs(a.closedAt)},
                {"score", PointsOf(*a.score)},
                {"maxScore", PointsOf(a.maxScore)},
                {"showAnswers", p->showAnswers},
                {"questions", AttemptQuestions(*p, a, p->showAnswers, p->showAnswers)}};
}

// The GET calls take their parameters from the query and the two POST calls from the form fields,
// so a method cannot be changed here alone.
void AddGradingRoutes(RouteTable& t) {
    AddStaffRoutes(t,
                   {{"GET", "dashboard.grading", &StaffCall<&Grading>},
                    {"GET", "dashboard.gradeanswers", &StaffCall<&GradeAnswers>},
                    {"POST", "dashboard.grade", &StaffCall<&Grade>},
                    {"GET", "dashboard.recording", &StaffCall<&Recording>},
                    {"POST", "dashboard.release", &StaffCall<&Release>}},
                   kGradeForm);
}

} // namespace site
