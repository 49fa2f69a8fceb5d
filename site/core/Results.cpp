// The results of a paper: the table of the examinees' scores, the statistics of each question
// (correct share, the options chosen, the discrimination index), the exports and the printable
// results of each examinee.
#include "site/core/Grading.h"
#include "site/core/ResultExport.h"
#include "site/core/ResultStats.h"

#include <cmath>

namespace site {
namespace {

using json = nlohmann::json;

// Scales by a power of ten, rounds halves away from zero and scales back: Round(0.66667, 3) goes
// through 666.67 and 667 to 0.667.
double Round(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

// A missing value becomes JSON null, so the page can tell "nothing to compute" from a real 0.
json Rounded(const std::optional<double>& v) {
    return v ? json(Round(*v, 3)) : json(nullptr);
}

// One option of a question and how many times closed attempts chose it; one multiple-choice answer
// can add to several options.
struct OptionCount {
    std::string letter, text;
    int64_t count = 0;
};

// examinees is always answered plus unanswered, while graded leaves out answers without points
// yet. points is a sum in the stored integer units and goes through PointsOf before it is shown.
// correctShare and meanPoints stay empty while graded is 0.
struct QuestionStats {
    int64_t examinees = 0; // who got it, in closed attempts
    int64_t graded = 0;    // ... whose answer has its points
    int64_t answered = 0, correct = 0, points = 0;
    std::optional<double> correctShare, meanPoints, upper, lower, discrimination;
    std::vector<OptionCount> options; // the choice kinds
    int64_t unanswered = 0;
};

// counted points into the attempts of the PaperSheet the statistics were made from, so that sheet
// must outlive this struct and its attempts must not move.
struct Statistics {
    std::vector<const SheetAttempt*> counted; // the closed attempts
    Groups groups;
    std::vector<QuestionStats> questions; // as the paper's questions
};

// The option letters a choice answer names.
std::vector<std::string> Chosen(Kind kind, const std::string& value) {
    // A multiple-choice value is a run of one-byte letters, so "AC" gives "A" and "C". For the
    // other kinds the whole value is one entry, and an empty value names nothing.
    std::vector<std::string> out;
    if (kind == Kind::Multiple) {
        for (char c : value)
            out.emplace_back(1, c);
    } else if (!value.empty()) {
        out.push_back(value);
    }
    return out;
}

// First picks the closed attempts and forms the upper and lower groups from their total scores,
// then walks them once per question. The index of an attempt is the same in counted, totals and
// each question's correct list; the group figures rely on that.
Statistics StatisticsOf(const PaperSheet& p) {
    Statistics s;
    std::vector<int64_t> totals;
    for (const auto& a : p.attempts)
        if (a.Closed()) {
            s.counted.push_back(&a);
            // A closed attempt without a score still needs its entry, as 0, or the later totals
            // would no longer line up with counted.
            totals.push_back(a.score.value_or(0));
        }
    s.groups = ExtremeGroups(totals);
    for (const auto& q : p.questions) {
        QuestionStats st;
        // True/false questions get the fixed letters T and F with no text; OptionLabel supplies
        // the words in the reader's language for the exports.
        if (q.kind == Kind::TrueFalse)
            st.options = {{"T", "", 0}, {"F", "", 0}};
        else
            for (const auto& o : q.options)
                st.options.push_back({o.letter, o.text, 0});
        // One entry per counted attempt: true or false once graded, nullopt when the examinee did
        // not get the question or its points are still missing.
        std::vector<std::optional<bool>> correct;
        for (const SheetAttempt* a : s.counted) {
            // Added before any continue, so that an attempt skipped below still holds its place in
            // the list.
            correct.emplace_back(std::nullopt);
            if (!a->Has(q.id))
                continue;
            ++st.examinees;
            auto w = a->answers.find(q.id);
            // A row alone does not make an answer: its given flag must be set too, otherwise the
            // attempt counts as unanswered.
            const bool given = w != a->answers.end() && w->second.given;
            // No answer row: nothing was saved, which the closing graded as nothing.
            const std::optional<int64_t> points =
                w == a->answers.end() ? std::optional<int64_t>(0) : w->second.points;
            st.answered += given ? 1 : 0;
            st.unanswered += given ? 0 : 1;
            // Counted before the check for points, so options show up even while the grade is
            // open. Kinds without options have an empty st.options, so their text matches nothing
            // here.
            if (given)
                for (const auto& letter : Chosen(q.kind, w->second.value))
                    for (auto& o : st.options)
                        if (o.letter == letter)
                            ++o.count;
            if (!points)
                continue; // waits for a teacher
            ++st.graded;
            st.points += *points;
            // Only full points count as right. With 2000 units to reach, an answer with 1500 adds
            // to the mean but not to the correct share.
            const bool right = *points >= q.points;
            st.correct += right ? 1 : 0;
            correct.back() = right;
        }
        // Shares and means are taken over graded answers only, so ungraded ones do not pull them
        // down; with none graded, the division by zero is avoided. For 3 right of 4 graded the
        // share is 0.75.
        if (st.graded) {
            st.correctShare = static_cast<double>(st.correct) / static_cast<double>(st.graded);
            st.meanPoints = PointsOf(st.points) / static_cast<double>(st.graded);
        }
        // These three use the groups formed from the whole paper's scores, not from this
        // question's points.
        st.upper = GroupShare(s.groups.upper, correct);
        st.lower = GroupShare(s.groups.lower, correct);
        st.discrimination = Discrimination(s.groups, correct);
        s.questions.push_back(std::move(st));
    }
    return s;
}

// Whole seconds from the millisecond times, with the rest cut off: 90500 ms gives 90. An open
// attempt has no time used yet, and a closing time before the start gives 0 instead of a negative
// time.
std::optional<int64_t> TimeUsedS(const SheetAttempt& a) {
    if (!a.Closed() || !a.closedAt)
        return std::nullopt;
    return std::max<int64_t>(0, (*a.closedAt - a.startedAt) / 1000);
}

// Who sat it, how it stands, when and how long.
json AttemptFacts(const SheetAttempt& a) {
    // Shared by the results table and the printable sheets, so a field added or renamed here
    // changes both answers.
    auto used = TimeUsedS(a);
    return {{"attemptId", a.id},
            {"login", a.login},
            {"name", a.name},
            {"className", a.className},
            {"state", a.state},
            {"score", a.score ? json(PointsOf(*a.score)) : json(nullptr)},
            {"maxScore", PointsOf(a.maxScore)},
            {"graded", a.graded},
            {"startedAt", a.startedAt},
            {"closedAt", a.closedAt ? json(*a.closedAt) : json(nullptr)},
            {"timeUsedS", used ? json(*used) : json(nullptr)}};
}

// The points of the question in the attempt; nullopt when the examinee did not get it or it
// waits for a teacher.
std::optional<int64_t> PointsIn(const SheetAttempt& a, const SheetQuestion& q) {
    if (!a.Has(q.id))
        return std::nullopt;
    auto w = a.answers.find(q.id);
    // Without an answer row a closed attempt has 0 points, the same rule as in StatisticsOf. In an
    // open one the answer may still come, so it has no points yet.
    if (w == a.answers.end())
        return a.Closed() ? std::optional<int64_t>(0) : std::nullopt;
    return w->second.points;
}

// Attempts can differ in their maximum, so the largest one counts.
int64_t MaxPoints(const PaperSheet& p) {
    int64_t most = 0;
    for (const auto& a : p.attempts)
        most = std::max(most, a.maxScore);
    // With no attempts to go by, the questions are added up. Drawn ones are left out, since they
    // form a pool of which each examinee gets only some.
    if (most == 0)
        for (const auto& q : p.questions)
            most += q.drawn ? 0 : q.points;
    return most;
}

// Common start of the table and the exports: finds the paper, reads it with all its attempts and
// refuses with 404 if it is gone. The connection is released on return, before statistics or files
// are made.
PaperSheet Sheet(SiteContext& ctx, const WebRequest& r, bool texts) {
    auto c = ctx.db.Acquire();
    // Comes before the read, so a refusal thrown by StaffPaper ends the call with nothing read
    // under this id.
    const int64_t id = StaffPaper(*c, r, IdField(r.query, "id"));
    auto p = ReadPaperSheet(*c, id, {std::nullopt, texts});
    if (!p)
        throw CallRefusal("not-found", "There is no such paper.", 404);
    // The explicit move is needed: *p is not a plain local variable, so without it the whole sheet
    // would be copied.
    return std::move(*p);
}

// Sends everything the results page shows in one JSON answer: the paper, the group sizes, each
// question's statistics and each attempt with its points per question.
WebAnswer Results(SiteContext& ctx, const WebRequest& r) {
    const PaperSheet p = Sheet(ctx, r, false);
    const Statistics s = StatisticsOf(p);
    json questions = json::array();
    for (size_t i = 0; i < p.questions.size(); ++i) {
        const SheetQuestion& q = p.questions[i];
        // StatisticsOf adds one entry per question in the paper's order, so the same index fits
        // both lists.
        const QuestionStats& st = s.questions[i];
        json options = json::array();
        for (const auto& o : st.options)
            options.push_back({{"letter", o.letter}, {"text", o.text}, {"count", o.count}});
        questions.push_back({{"id", q.id},
                             {"n", q.n},
                             {"kind", KindName(q.kind)},
                             {"title", q.title},
                             {"points", PointsOf(q.points)},
                             {"drawn", q.drawn},
                             {"examinees", st.examinees},
                             {"graded", st.graded},
                             {"answered", st.answered},
                             {"unanswered", st.unanswered},
                             {"correct", st.correct},
                             {"correctShare", Rounded(st.correctShare)},
                             {"meanPoints", Rounded(st.meanPoints)},
                             {"upperShare", Rounded(st.upper)},
                             {"lowerShare", Rounded(st.lower)},
                             {"discrimination", Rounded(st.discrimination)},
                             {"options", options}});
    }
    json attempts = json::array();
    // Open attempts are listed as well, although the statistics above count closed ones only.
    for (const auto& a : p.attempts) {
        json points = json::object();
        // A question the examinee did not get has no key at all; a key with null means that he got
        // it but has no points yet.
        for (const auto& q : p.questions)
            if (a.Has(q.id)) {
                auto v = PointsIn(a, q);
                points[std::to_string(q.id)] = v ? json(PointsOf(*v)) : json(nullptr);
            }
        json j = AttemptFacts(a);
        j["examineeId"] = a.examinee;
        j["points"] = std::move(points);
        attempts.push_back(std::move(j));
    }
    // NotFinal gives a reason or nothing, and "final" is true exactly when there is no reason.
    const auto why = NotFinal(p);
    return StaffJson(
        {{"ok", true},
         {"paper",
          {{"id", p.id},
           {"title", p.title},
           {"state", p.state},
           {"resultsReleased", p.released},
           {"showAnswers", p.showAnswers},
           {"final", !why},
           {"notFinal", why ? json(*why) : json(nullptr)}}},
         {"maxPoints", PointsOf(MaxPoints(p))},
         {"groups",
          {{"examinees", s.counted.size()}, {"size", s.groups.size}, {"percent", kGroupPercent}}},
         {"questions", questions},
         {"attempts", attempts}});
}

// ---- exports

struct Words {
    const char* login;
    const char* name;
    const char* className;
    const char* state;
    const char* score;
    const char* max;
    const char* graded;
    const char* timeUsed;
    const char* started;
    const char* handedIn;
    // A format for Printf, which passes it one int; each language must keep exactly one %d.
    const char* question; // "Q%d"
    const char* number;
    const char* type;
    const char* text;
    const char* points;
    const char* examinees;
    const char* answered;
    const char* correct;
    const char* correctShare;
    const char* mean;
    const char* upper;
    const char* lower;
    const char* discrimination;
    const char* options;
    const char* option;
    const char* optionText;
    const char* chosen;
    const char* share;
    const char* yes;
    const char* no;
    const char* scoresSheet;
    const char* questionsSheet;
    const char* optionsSheet;
    const char* none;
    const char* trueText;
    const char* falseText;
    // StateName looks up the first string of each pair and shows the second.
    const char* states[4][2]; // state, its name
    // KindText uses the value of Kind as the index, so a new kind needs its entry here, in both
    // languages, and a higher bound there.
    const char* kinds[6];     // in the order of Kind
};

// Filled by position, and nearly every field is a const char*, so two swapped lines still compile
// and only show up as wrong headings. A field added to Words needs its text at the same place in
// both tables. The 27 % is plain text here, while Results sends kGroupPercent, so they have to be
// changed together.
const Words kEnglish = {
    "Login",
    "Name",
    "Class",
    "State",
    "Score",
    "Out of",
    "Graded",
    "Time used (min)",
    "Started at",
    "Handed in at",
    "Q%d",
    "No.",
    "Type",
    "Question",
    "Points",
    "Examinees",
    "Answered",
    "Fully right",
    "Correct share",
    "Mean points",
    "Correct share, upper 27 %",
    "Correct share, lower 27 %",
    "Discrimination",
    "Options chosen",
    "Option",
    "Text",
    "Chosen",
    "Share",
    "yes",
    "no",
    "Scores",
    "Questions",
    "Options",
    "no answer",
    "True",
    "False",
    {{"open", "sitting"}, {"submitted", "handed in"}, {"expired", "time up"}, {"ended", "ended"}},
    {"Single choice", "Multiple choice", "True/false", "Fill in the blank", "Short answer",
     "Spoken answer"},
};

// Must keep the order of kEnglish line by line; a text left out shifts all that follow it.
const Words kChinese = {
    "登录名",
    "姓名",
    "班级",
    "状态",
    "得分",
    "满分",
    "已评完",
    "用时（分钟）",
    "开始时间",
    "交卷时间",
    "第%d题",
    "题号",
    "题型",
    "试题",
    "分值",
    "考生数",
    "作答数",
    "全对人数",
    "正确率",
    "平均得分",
    "高分组（前 27%）正确率",
    "低分组（后 27%）正确率",
    "区分度",
    "选项分布",
    "选项",
    "内容",
    "选择人数",
    "比例",
    "是",
    "否",
    "成绩",
    "试题统计",
    "选项统计",
    "未作答",
    "对",
    "错",
    {{"open", "作答中"}, {"submitted", "已交卷"}, {"expired", "时间到"}, {"ended", "已结束"}},
    {"单选", "多选", "判断", "填空", "问答", "口语"},
};

// Only the exact value "zh" selects Chinese; a missing or other value gives English. The reference
// stays valid because both tables are constants that last as long as the program.
const Words& WordsOf(const WebRequest& r) {
    const std::string* lang = FindValue(r.query, "lang");
    return lang && *lang == "zh" ? kChinese : kEnglish;
}

// A state without an entry is shown as stored, so a new one still appears in the export.
std::string StateName(const Words& w, const std::string& state) {
    for (const auto& s : w.states)
        if (state == s[0])
            return s[1];
    return state;
}

std::string KindText(const Words& w, Kind k) {
    // A value out of range, even a negative one, turns into a large index and gives an empty text
    // instead of a read past the array.
    const auto i = static_cast<size_t>(k);
    return i < 6 ? w.kinds[i] : "";
}

std::string Printf(const char* format, int n) {
    // snprintf cuts what does not fit, and the headings used here are far shorter: "Q%d" with 12
    // gives "Q12".
    char out[64];
    std::snprintf(out, sizeof out, format, n);
    return out;
}

// For true/false any letter but T reads as false, which is enough because StatisticsOf creates
// only T and F.
std::string OptionLabel(const Words& w, Kind kind, const OptionCount& o) {
    if (kind == Kind::TrueFalse)
        return o.letter == "T" ? w.trueText : w.falseText;
    return o.letter;
}

// An empty cell instead of 0 keeps a missing figure out of averages made in the spreadsheet.
ExportCell NumberOr(const std::optional<double>& v, int decimals = 3) {
    return v ? ExportCell::Num(Round(*v, decimals)) : ExportCell{};
}

// One row per attempt, open ones included: ten fixed columns, then one column for each question of
// the paper.
ExportSheet ScoresSheet(const PaperSheet& p, const Words& w) {
    ExportSheet s;
    s.name = w.scoresSheet;
    // Headers, widths and the first ten cells of each row share one order; a column added to one
    // must be added to the others at the same place.
    s.headers = {w.login, w.name,   w.className, w.state,   w.score,
                 w.max,   w.graded, w.timeUsed,  w.started, w.handedIn};
    s.widths = {14, 14, 12, 10, 8, 8, 8, 14, 20, 20};
    for (const auto& q : p.questions)
        s.headers.push_back(Printf(w.question, q.n));
    for (const auto& a : p.attempts) {
        auto used = TimeUsedS(a);
        // Minutes get one decimal: 5430 s becomes 90.5. Times and scores that do not exist yet
        // leave an empty cell, so the later columns keep their places.
        std::vector<ExportCell> row = {
            ExportCell::Str(a.login),
            ExportCell::Str(a.name),
            ExportCell::Str(a.className),
            ExportCell::Str(StateName(w, a.state)),
            a.score ? ExportCell::Num(PointsOf(*a.score)) : ExportCell{},
            ExportCell::Num(PointsOf(a.maxScore)),
            ExportCell::Str(a.graded ? w.yes : w.no),
            used ? ExportCell::Num(Round(static_cast<double>(*used) / 60.0, 1)) : ExportCell{},
            ExportCell::At(a.startedAt),
            a.closedAt && a.Closed() ? ExportCell::At(*a.closedAt) : ExportCell{},
        };
        // Every question gets a cell, also one the examinee did not get, or the points would slide
        // under the wrong heading.
        for (const auto& q : p.questions) {
            auto v = PointsIn(a, q);
            row.push_back(v ? ExportCell::Num(PointsOf(*v)) : ExportCell{});
        }
        s.rows.push_back(std::move(row));
    }
    return s;
}

// One row per question; x and q share the index, so st must come from the same p.
ExportSheet QuestionsSheet(const PaperSheet& p, const Statistics& st, const Words& w) {
    ExportSheet s;
    s.name = w.questionsSheet;
    s.headers = {w.number,       w.type, w.text,  w.points, w.examinees,      w.answered, w.correct,
                 w.correctShare, w.mean, w.upper, w.lower,  w.discrimination, w.options};
    s.widths = {6, 14, 40, 8, 10, 10, 10, 12, 12, 14, 14, 12, 30};
    for (size_t i = 0; i < p.questions.size(); ++i) {
        const SheetQuestion& q = p.questions[i];
        const QuestionStats& x = st.questions[i];
        std::string chosen;
        // Builds one text such as "A: 3, B: 1, no answer: 2". The comma before the last part needs
        // no check, since at least one option stands before it.
        for (const auto& o : x.options)
            chosen += (chosen.empty() ? "" : ", ") + OptionLabel(w, q.kind, o) + ": " +
                      std::to_string(o.count);
        if (!x.options.empty())
            chosen += std::string(", ") + w.none + ": " + std::to_string(x.unanswered);
        s.rows.push_back(
            {ExportCell::Num(q.n), ExportCell::Str(KindText(w, q.kind)), ExportCell::Str(q.title),
             ExportCell::Num(PointsOf(q.points)), ExportCell::Num(static_cast<double>(x.examinees)),
             ExportCell::Num(static_cast<double>(x.answered)),
             ExportCell::Num(static_cast<double>(x.correct)), NumberOr(x.correctShare),
             NumberOr(x.meanPoints), NumberOr(x.upper), NumberOr(x.lower),
             NumberOr(x.discrimination), chosen.empty() ? ExportCell{} : ExportCell::Str(chosen)});
    }
    return s;
}

ExportSheet OptionsSheet(const PaperSheet& p, const Statistics& st, const Words& w) {
    ExportSheet s;
    s.name = w.optionsSheet;
    s.headers = {w.number, w.option, w.optionText, w.chosen, w.share};
    s.widths = {6, 8, 40, 10, 10};
    for (size_t i = 0; i < p.questions.size(); ++i) {
        const SheetQuestion& q = p.questions[i];
        const QuestionStats& x = st.questions[i];
        // Questions without options have nothing to list here.
        if (x.options.empty())
            continue;
        // The share is of all closed attempts that got the question, answered or not: 4 of 10
        // gives 0.4. In multiple choice the shares of a question can add up to more than 1. If
        // nobody got it, the cell stays empty.
        auto share = [&](int64_t n) -> std::optional<double> {
            if (!x.examinees)
                return std::nullopt;
            return static_cast<double>(n) / static_cast<double>(x.examinees);
        };
        for (const auto& o : x.options)
            s.rows.push_back({ExportCell::Num(q.n), ExportCell::Str(OptionLabel(w, q.kind, o)),
                              ExportCell::Str(o.text),
                              ExportCell::Num(static_cast<double>(o.count)),
                              NumberOr(share(o.count))});
        s.rows.push_back({ExportCell::Num(q.n), ExportCell::Str(w.none), ExportCell{},
                          ExportCell::Num(static_cast<double>(x.unanswered)),
                          NumberOr(share(x.unanswered))});
    }
    return s;
}

// The name goes into the quoted header as it is, so it must hold no quotes or line breaks; the
// callers build it from fixed words and the paper's id. no-store keeps browsers and proxies from
// storing the results.
WebAnswer Download(std::string body, const std::string& type, const std::string& name) {
    WebAnswer a;
    a.contentType = type;
    a.body = std::move(body);
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

WebAnswer ResultsXlsx(SiteContext& ctx, const WebRequest& r) {
    const PaperSheet p = Sheet(ctx, r, false);
    // Computed once and used for two of the three sheets.
    const Statistics st = StatisticsOf(p);
    const Words& w = WordsOf(r);
    return Download(XlsxOf({ScoresSheet(p, w), QuestionsSheet(p, st, w), OptionsSheet(p, st, w)}),
                    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                    "results-" + std::to_string(p.id) + ".xlsx");
}

WebAnswer ResultsCsv(SiteContext& ctx, const WebRequest& r) {
    const PaperSheet p = Sheet(ctx, r, false);
    const Words& w = WordsOf(r);
    const std::string* table = FindValue(r.query, "table");
    // A CSV holds a single table, so the query chooses it. Statistics are computed only for the
    // questions table; a missing or empty value means scores, and any other is an error.
    if (table && *table == "questions")
        return Download(CsvOf(QuestionsSheet(p, StatisticsOf(p), w)), "text/csv; charset=utf-8",
                        "questions-" + std::to_string(p.id) + ".csv");
    if (table && !table->empty() && *table != "scores")
        throw SiteError("table must be scores or questions");
    return Download(CsvOf(ScoresSheet(p, w)), "text/csv; charset=utf-8",
                    "results-" + std::to_string(p.id) + ".csv");
}

// Everything a printed page of one examinee's results shows (of every closed attempt, or of
// the one asked for): his answers, their points and comments, and the correct answers.
WebAnswer ResultSheet(SiteContext& ctx, const WebRequest& r) {
    // Reads the paper itself instead of through Sheet, because it may need a single attempt and
    // asks for the texts too.
    auto c = ctx.db.Acquire();
    const int64_t id = StaffPaper(*c, r, IdField(r.query, "id"));
    std::optional<int64_t> only;
    // An empty "attempt=" counts as not given and selects all closed attempts.
    if (const std::string* a = FindValue(r.query, "attempt"); a && !a->empty())
        only = IdField(r.query, "attempt");
    auto p = ReadPaperSheet(*c, id, {only, true});
    if (!p)
        throw CallRefusal("not-found", "There is no such paper.", 404);
    json sheets = json::array();
    for (const auto& a : p->attempts) {
        if (!a.Closed())
            continue;
        json j = AttemptFacts(a);
        j["questions"] = AttemptQuestions(*p, a, true, true);
        sheets.push_back(std::move(j));
    }
    // An attempt that was asked for but is still open or not in this paper gives 404, while a
    // whole paper without closed attempts gives an empty list.
    if (only && sheets.empty())
        throw CallRefusal("not-found", "There are no results of this examinee yet.", 404);
    return StaffJson(
        {{"ok", true}, {"paper", {{"id", p->id}, {"title", p->title}}}, {"sheets", sheets}});
}

} // namespace

// The handlers above are local to this file and reached only through these entries, so a new one
// needs its line here.
void AddResultRoutes(RouteTable& t) {
    AddStaffRoutes(t,
                   {{"GET", "dashboard.results", &StaffCall<&Results>},
                    {"GET", "dashboard.resultsxlsx", &StaffCall<&ResultsXlsx>},
                    {"GET", "dashboard.resultscsv", &StaffCall<&ResultsCsv>},
                    {"GET", "dashboard.resultsheet", &StaffCall<&ResultSheet>}},
                   64u << 10);
}

} // namespace site
