/*
 * Decides when an exam attempt ends and closes it with a score. AttemptDeadline works out the end
 * that ExtendAttempt stores in the attempt's row, and CloseOverdueAttempts later compares that
 * stored value with the clock and hands late attempts to CloseAttempt for grading. Extending and
 * sweeping both lock the attempt's row and require the state 'open', so whichever comes second
 * sees what the first one did.
 */
#include "site/core/Sitting.h"

#include "site/core/QuestionKinds.h"
#include "site/core/SiteError.h"

#include <algorithm>

namespace site {
namespace {

using json = nlohmann::json;

// NULL reads as 0, so a column where NULL means something else must be tested before the call.
int64_t Int(const std::optional<std::string>& v) {
    return v ? std::stoll(*v) : 0;
}

} // namespace

// The earlier of time limit and closing time, plus the extension, which may therefore run past the
// closing time. Started at 1000000 with 60 s and closing at 1030000, the end is 1030000; 30 s more
// make it 1060000. A time limit of 0 means none.
int64_t AttemptDeadline(int64_t startedAt, int64_t timeLimitS, std::optional<int64_t> closesAt,
                        int64_t extensionS) {
    int64_t end = kNoDeadline;
    if (timeLimitS > 0)
        end = startedAt + timeLimitS * 1000;
    if (closesAt)
        end = std::min(end, *closesAt);
    // Returns before the extension is added, as a negative one would turn "no deadline" into a
    // real date.
    if (end >= kNoDeadline)
        return kNoDeadline;
    return std::min(end + extensionS * 1000, kNoDeadline);
}

std::string PresenceKey(int64_t attempt) {
    return "presence:" + std::to_string(attempt);
}

std::string ExamineeLiveKey(int64_t examinee) {
    return "examlive:" + std::to_string(examinee);
}

// Call inside a transaction: the row locks and the updates must hold together until the commit.
// The attempt's present state is not checked here, that is up to the caller.
void CloseAttempt(DbConnection& c, int64_t attempt, const std::string& state, int64_t closedAt) {
    auto rules = c.QueryOne("SELECT p.partial_credit, p.case_sensitive FROM attempts a"
                            " JOIN papers p ON p.id = a.paper_id WHERE a.id = ?",
                            {attempt});
    if (!rules)
        throw SiteError("no attempt " + std::to_string(attempt));
    const GradeRules grading{Int((*rules)[0]) != 0, Int((*rules)[1]) != 0};
    int64_t score = 0;
    bool pending = false; // answers a teacher grades
    for (const auto& row :
         c.Query("SELECT a.question_id, a.value, q.kind, q.answer_key, q.points, a.graded_by"
                 " FROM answers a JOIN paper_questions q ON q.id = a.question_id"
                 " WHERE a.attempt_id = ? FOR UPDATE",
                 {attempt})) {
        const std::string value = row[1].value_or("");
        if (row[5])
            continue; // a teacher's points stand
        std::optional<int> points;
        if (value.empty())
            points = 0; // withdrawn: nothing to grade
        else
            points = GradeAnswer(KindFromName(row[2].value_or("")), row[3].value_or(""), value,
                                 static_cast<int>(Int(row[4])), grading);
        // No points means the answer waits for a teacher: it is stored as NULL and keeps the
        // attempt from counting as graded.
        if (points)
            score += *points;
        else
            pending = true;
        c.Exec("UPDATE answers SET points = ? WHERE attempt_id = ? AND question_id = ?",
               {points ? DbValue(static_cast<int64_t>(*points)) : DbValue(nullptr), attempt,
                Int(row[0])});
    }
    // Adds the rows the loop skipped, so no answer counts twice: 5 points from the loop and 3 from
    // a teacher make 8. SUM over no rows is NULL, hence the COALESCE.
    auto teacher = c.QueryOne("SELECT COALESCE(SUM(points), 0) FROM answers"
                              " WHERE attempt_id = ? AND graded_by IS NOT NULL",
                              {attempt});
    if (teacher)
        score += Int((*teacher)[0]);
    // While answers are pending, the score holds just the points known so far.
    c.Exec("UPDATE attempts SET state = ?, closed_at = ?, score = ?, graded = ? WHERE id = ?",
           {state, closedAt, score, static_cast<int64_t>(pending ? 0 : 1), attempt});
}

int64_t CloseOverdueAttempts(Database& db, int64_t nowMs) {
    // An attempt is due only when its deadline lies more than kSaveGraceMs back; at exactly that
    // distance it stays open.
    const int64_t before = nowMs - kSaveGraceMs;
    int64_t closed = 0;
    for (;;) {
        std::vector<int64_t> due;
        {
            auto c = db.Acquire();
            for (const auto& row : c->Query("SELECT id FROM attempts WHERE state = 'open'"
                                            " AND deadline < ? ORDER BY deadline LIMIT 200",
                                            {before}))
                due.push_back(Int(row[0]));
        }
        int64_t round = 0;
        for (int64_t id : due)
            round += db.Transaction([&](DbConnection& c) -> int64_t {
                // Looked at again under the row's lock: handed in or given more time meanwhile.
                auto row = c.QueryOne("SELECT deadline FROM attempts WHERE id = ?"
                                      " AND state = 'open' AND deadline < ? FOR UPDATE",
                                      {id, before});
                if (!row)
                    return 0;
                // Closed as of its deadline, not of the sweep, so a late sweep doesn't shift the
                // recorded time.
                CloseAttempt(c, id, "expired", Int((*row)[0]));
                return 1;
            });
        closed += round;
        // A short batch was the last one: 450 due attempts go as 200, 200 and 50. A full batch in
        // which nothing was closed also ends the loop, which might otherwise spin on the same
        // rows.
        if (due.size() < 200 || round == 0)
            return closed;
    }
}

// Extensions add up: 300 s stored and 600 s given make 900 s. An attempt past its deadline can
// still be extended until it is closed; a closed or unknown one gives false.
bool ExtendAttempt(Database& db, int64_t attempt, int64_t seconds) {
    return db.Transaction([&](DbConnection& c) {
        auto row = c.QueryOne("SELECT a.started_at, a.extension_s, p.time_limit_s, p.closes_at"
                              " FROM attempts a JOIN papers p ON p.id = a.paper_id"
                              " WHERE a.id = ? AND a.state = 'open' FOR UPDATE",
                              {attempt});
        if (!row)
            return false;
        const int64_t extension = Int((*row)[1]) + seconds;
        std::optional<int64_t> closes;
        // NULL means the paper has no closing time; through Int it would become 0, a moment in
        // 1970, and end the attempt at once.
        if ((*row)[3])
            closes = Int((*row)[3]);
        // Worked out anew from the start and the paper's present limits, so a change to the paper
        // takes effect here as well.
        const int64_t deadline = AttemptDeadline(Int((*row)[0]), Int((*row)[2]), closes, extension);
        c.Exec("UPDATE attempts SET extension_s = ?, deadline = ? WHERE id = ?",
               {extension, deadline, attempt});
        return true;
    });
}

WebAnswer ExamineeError(int status, const std::string& error, const std::string& message,
                        const std::string& messageZh) {
    WebAnswer a = JsonAnswer(
        json{{"ok", false}, {"error", error}, {"message", message}, {"message_zh", messageZh}},
        status);
    // An error describes one moment, so no cache may replay it for a later request.
    a.headers.emplace_back("Cache-Control", "no-store");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return a;
}

} // namespace site
