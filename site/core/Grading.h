// After the exam: teachers grade the open answers by hand (and may override an automatic grade
// with a reason), the scores become final once every answer is graded, and the results can then
// be released to the examinees. The results of a paper, its statistics and exports are built
// on the same reading of the paper (PaperSheet).
#pragma once

#include "site/core/StaffCalls.h"

#include "site/core/ClientTasks.h"
#include "site/core/Database.h"
#include "site/core/QuestionKinds.h"
#include "site/core/Routes.h"
#include "site/core/SiteError.h"
#include "site/core/Sitting.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace site {

// The calls of grading and release (dashboard.grading, .gradeanswers, .grade, .recording,
// .release) into the site's table.
void AddGradingRoutes(RouteTable& table);
// The calls of the results (dashboard.results, .resultsxlsx, .resultscsv, .resultsheet).
void AddResultRoutes(RouteTable& table);

// ---- what the calls of both share

// The paper the caller may see (a teacher: his own; the administrator: all), else CallRefusal
// not-found. forUpdate locks its row for the caller's transaction.
int64_t StaffPaper(DbConnection& c, const WebRequest& r, int64_t paper, bool forUpdate = false);

// A positive id of the query or the form, else SiteError naming it.
int64_t IdField(const std::vector<std::pair<std::string, std::string>>& list, const char* name);

// ---- a paper as its results see it

struct SheetQuestion {
    int64_t id = 0; // paper_questions id
    int n = 0;      // 1.. in the order of the published copy
    Kind kind = Kind::Unknown;
    std::string title, key, analysis;
    std::vector<Option> options;
    int64_t points = 0; // thousandths
    bool drawn = false; // from a draw's pool: not every examinee gets it
};

struct SheetAnswer {
    std::string value;
    bool given = false; // not empty
    std::optional<int64_t> points, gradedBy, gradedAt;
    std::string comment, reason, gradedByName;
};

struct SheetAttempt {
    int64_t id = 0, examinee = 0;
    std::string login, name, className, state;
    int64_t startedAt = 0, deadline = 0, maxScore = 0;
    std::optional<int64_t> closedAt, score;
    bool graded = false;
    // The questions of the attempt's layout in the examinee's order, with the option indexes
    // in the order shown to him.
    std::vector<LayoutSlot> layout;
    std::map<int64_t, SheetAnswer> answers; // by question
    bool Has(int64_t question) const;
    bool Closed() const { return state != "open"; }
};

struct PaperSheet {
    int64_t id = 0, owner = 0;
    std::string title, state;
    bool released = false, showAnswers = false, partialCredit = false, caseSensitive = false;
    std::vector<SheetQuestion> questions;
    std::vector<SheetAttempt> attempts; // by class, login
    const SheetQuestion* Question(int64_t id) const;
};

struct SheetRead {
    std::optional<int64_t> attempt; // only this attempt
    // The answers' values of every kind; without it only those of the choice kinds are read
    // (the others' answers are then known only as given or not).
    bool texts = true;
};
// The paper, its published copy, its attempts and their answers; nullopt when there is no such
// paper.
std::optional<PaperSheet> ReadPaperSheet(DbConnection& c, int64_t paper,
                                         const SheetRead& what = {});

// The points (thousandths) the automatic grading gives this answer (0 for an empty one);
// nullopt for the kinds a teacher grades.
std::optional<int64_t> AutomaticPoints(const PaperSheet& paper, const SheetQuestion& q,
                                       const std::string& value);

// Whether the scores of the paper are final (every attempt closed and every answer graded,
// the paper closed to new attempts); why not, in a sentence, when they are not.
std::optional<std::string> NotFinal(const PaperSheet& paper);

// Sums an attempt's points anew and marks it graded when no answer waits for a teacher, in the
// caller's transaction.
void Rescore(DbConnection& c, int64_t attempt);

// The questions of one attempt in the examinee's order (n 1..), each with its options in the
// order he saw them, his answer, its points and the teacher's comment; with the key and the
// explanation when asked.
nlohmann::json AttemptQuestions(const PaperSheet& paper, const SheetAttempt& attempt, bool withKey,
                                bool withAnalysis);

// Thousandths of a point as points.
inline double PointsOf(int64_t thousandths) {
    return static_cast<double>(thousandths) / 1000.0;
}

// What an examinee sees of a closed attempt once the paper's results are released: the score,
// the points of each question and the teacher's comment, and, where the paper shows them, the
// correct answers and the explanations. nullopt before the release (or while it is open or not
// yet graded): then nothing of it reaches the examinee.
std::optional<nlohmann::json> ReleasedResult(DbConnection& c, int64_t attempt);

} // namespace site
