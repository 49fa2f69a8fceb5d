// Papers in the dashboard against a real MariaDB and Redis: drafts, the published copy, draws
// per seed, what blocks publishing, whose papers a teacher sees, access codes.
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/Papers.h"
#include "site/core/QuestionSearch.h"
#include "site/core/Sweep.h"

#include <filesystem>
#include <set>

namespace sitetest {
namespace {
namespace fs = std::filesystem;

// Tests papers by writing bank questions and examinees straight into the database, then driving
// the dashboard's own tasks over them and reading the tables back. Question and Examinee give the
// ids that the picks and access codes refer to, while Save and SetState go through Post and so
// need a LogIn first. The last call's HTTP status stands in status, so a test must look at it
// before its next call. Save also keeps its answer in saved, where the list of problems can be
// read. Value checks what really reached the tables, independent of what the dashboard answered.
class Papers : public DashboardTest {
protected:
    // Writes the row as given, without the checks a form would make, so a test can plant a
    // question whose key does not fit its type. The options are stored as a JSON array of raw
    // lines such as "A. low"; letters and texts are split later.
    int64_t Question(int64_t owner, const std::string& title, const std::string& type,
                     const std::vector<std::string>& options, const std::string& answer) {
        auto c = db->Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) VALUES (?, ?, '', ?, ?, ?, ?)",
                {owner, title, type, json(options).dump(), answer, "because " + title});
        // The id belongs to the connection that made the insert, so it must be read from the same
        // c. The index is then filled for this one row, because plain SQL put it there and the
        // bank's text search has to find it.
        const auto id = static_cast<int64_t>(c->LastInsertId());
        site::IndexQuestions(*c, " WHERE q.id = ?", {id});
        return id;
    }
    // The class name is what ties an examinee to a paper: Save gives its papers 1班 and 2班, so
    // someone put in 3班 is outside them.
    int64_t Examinee(const std::string& login, const std::string& className) {
        auto c = db->Acquire();
        c->Exec("INSERT INTO examinees (login, name, class_name) VALUES (?, ?, ?)",
                {login, "Name of " + login, className});
        return static_cast<int64_t>(c->LastInsertId());
    }
    std::string Value(const std::string& sql, const std::vector<site::DbValue>& params = {}) {
        auto row = db->Acquire()->QueryOne(sql, params);
        return row && (*row)[0] ? *(*row)[0] : std::string("<none>");
    }

    // Points are written in whole points with fractions, as the form sends them; the tables hold
    // thousandths, so 1.5 here is 1500 there. The order of the list becomes the order of the
    // picks, and a question named twice is kept twice, which TheFormIsChecked uses.
    static std::string Picks(const std::vector<std::pair<int64_t, double>>& picks) {
        json j = json::array();
        for (const auto& [id, points] : picks)
            j.push_back({{"questionId", id}, {"points", points}});
        return j.dump();
    }
    // Saves a paper (0: a new one) with these picks and draws; its id.
    int64_t Save(int64_t id, const std::string& picks, const std::string& draws = "[]",
                 Fields extra = {}) {
        // The classes carry stray spaces and blank lines; they must read back as exactly 1班 and
        // 2班. The 45 minutes read back as 2700 seconds.
        Fields f = {{"id", std::to_string(id)},    {"title", "Unit test"}, {"timeLimitMin", "45"},
                    {"classes", "1班\n 2班 \n\n"}, {"picks", picks},       {"draws", draws}};
        // The extra fields are appended and replace nothing, so a name already listed above would
        // stand in the form twice. Pass only names that are not there yet.
        f.insert(f.end(), extra.begin(), extra.end());
        saved = Post("papersave", f);
        EXPECT_EQ(status, 200) << saved.dump();
        // A refused save gives 0 here and the test runs on, since the status check above only
        // records the failure.
        return saved.value("id", int64_t{0});
    }
    // Does not check the status, because many callers expect a refusal; they read status and the
    // returned error themselves.
    json SetState(int64_t id, const std::string& state) {
        return Post("paperstate", {{"id", std::to_string(id)}, {"state", state}});
    }

    // The whole answer of the latest Save, overwritten by the next one. Tests take "problems" from
    // it, which the returned id cannot carry.
    json saved;
};

// Follows one paper through draft, published and draft again. The copied rows are read once after
// publishing and kept in copy, so that the same rows can be compared after the bank was changed
// underneath.
TEST_F(Papers, PublishingCopiesTheQuestionsAndLaterBankEditsLeaveTheCopy) {
    // The four keys are spelled loosely and must be copied in one normal form: the full-width ｂ
    // becomes B, "C, A" becomes AC, 对 becomes T, and "Paris；London|伦敦" becomes two blanks, the
    // second with two alternatives.
    const int64_t single = Question(t1, "Pick one", "单选题", {"A. low", "B. high"}, "ｂ");
    const int64_t multi = Question(t1, "Pick some", "多选", {"A、x", "B、y", "C、z"}, "C, A");
    const int64_t fill = Question(t1, "Fill", "填空题", {}, "Paris；London|伦敦");
    const int64_t listen = Question(t1, "Listen", "判断", {}, "对");
    // An output stream does not create directories, so media has to exist before the file is
    // written.
    fs::create_directories(fs::path(config.userDataDir) / "media");
    // The path is relative to userDataDir. The same string goes into the file's location, the
    // media row and MarkRemoved, and the published copy must repeat it, as that is how the sweep
    // can tell that the file is still in use.
    const std::string stored = "media/listen.mp3";
    std::ofstream(fs::path(config.userDataDir) / stored) << kMp3;
    db->Acquire()->Exec("INSERT INTO question_media (question_id, position, stored_path, mime,"
                        " size) VALUES (?, 0, ?, 'audio/mpeg', ?)",
                        {listen, stored, static_cast<int64_t>(kMp3.size())});

    LogIn(t1);
    const int64_t paper = Save(0, Picks({{single, 2}, {multi, 1.5}, {fill, 2}, {listen, 0.5}}));
    ASSERT_GT(paper, 0);
    EXPECT_EQ(saved["problems"], json::array());
    json got = Get("paper", {{"id", std::to_string(paper)}});
    EXPECT_EQ(got["paper"]["state"], "draft");
    EXPECT_EQ(got["paper"]["timeLimitS"], 45 * 60);
    EXPECT_EQ(got["paper"]["classes"], json({"1班", "2班"}));
    // The sum of the picks: 2 + 1.5 + 2 + 0.5.
    EXPECT_EQ(got["paper"]["maxPoints"], 6.0);
    ASSERT_EQ(got["paper"]["picks"].size(), 4u);
    EXPECT_EQ(got["paper"]["picks"][1]["kind"], "multiple");
    EXPECT_EQ(got["paper"]["picks"][1]["points"], 1.5);

    json published = SetState(paper, "published");
    ASSERT_EQ(status, 200) << published.dump();
    EXPECT_EQ(published["state"], "published");

    // Ordered by position, because the rows are matched with the expected ones by index and the
    // positions must follow the order of the picks.
    auto copy = db->Acquire()->Query(
        "SELECT source_id, kind, title, options, answer_key, analysis, points, media, draw_group"
        " FROM paper_questions WHERE paper_id = ? ORDER BY position",
        {paper});
    ASSERT_EQ(copy.size(), 4u);
    // The points are in thousandths, as the table stores them: the pick of 1.5 is expected as 1500
    // and that of 0.5 as 500.
    struct Want {
        int64_t source;
        const char *kind, *key;
        int points;
    };
    const Want want[] = {{single, "single", "B", 2000},
                         {multi, "multiple", "AC", 1500},
                         {fill, "fill", R"([["Paris"],["London","伦敦"]])", 2000},
                         {listen, "truefalse", "T", 500}};
    for (size_t i = 0; i < copy.size(); ++i) {
        SCOPED_TRACE(want[i].kind);
        EXPECT_EQ(*copy[i][0], std::to_string(want[i].source));
        EXPECT_EQ(*copy[i][1], want[i].kind);
        EXPECT_EQ(*copy[i][4], want[i].key);
        EXPECT_EQ(*copy[i][6], std::to_string(want[i].points));
        // The group must be NULL and not 0, since 0 is the number of the paper's first draw.
        EXPECT_FALSE(copy[i][8]) << "a pick belongs to no draw";
    }
    // Compared as parsed JSON, so the order of the members and the spacing do not matter. "A、x"
    // must have been split into the letter A and the text x.
    EXPECT_EQ(json::parse(*copy[1][3]),
              json::parse(R"([{"letter":"A","text":"x"},{"letter":"B","text":"y"},)"
                          R"({"letter":"C","text":"z"}])"));
    EXPECT_EQ(*copy[3][5], "because Listen");
    EXPECT_EQ(json::parse(*copy[3][7]),
              json::parse(R"([{"path":"media/listen.mp3","mime":"audio/mpeg","size":)" +
                          std::to_string(kMp3.size()) + "}]"));

    // The bank changes; the running paper does not.
    {
        // The connection is held in its own block, so it is given back before the checks below
        // acquire theirs. The update has no condition and hits the three choice and fill-in
        // questions as well as the one deleted afterwards.
        auto c = db->Acquire();
        c->Exec("UPDATE questions SET title = 'Edited', answer = 'A', options = '[]'");
        c->Exec("DELETE FROM question_media");
        c->Exec("DELETE FROM questions WHERE id = ?", {listen});
        // By now no bank row names the file, so only the paper's copy can keep it from the sweep.
        site::MarkRemoved(*c, stored); // as deleting a question in the dashboard does
    }
    auto again = db->Acquire()->Query(
        "SELECT title, options, answer_key, media FROM paper_questions WHERE paper_id = ?"
        " ORDER BY position",
        {paper});
    // The two queries list their columns differently: title, options, answer_key and media are 0
    // to 3 here but 2, 3, 4 and 7 in copy. This time the stored text itself must be identical, not
    // just equal as JSON.
    for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i][0], copy[i][2]);
        EXPECT_EQ(again[i][1], copy[i][3]);
        EXPECT_EQ(again[i][2], copy[i][4]);
        EXPECT_EQ(again[i][3], copy[i][7]);
    }
    // The sweep keeps the file the copy names, and lets it go with the copy.
    site->Sweep(site::SweepOptions{});
    EXPECT_TRUE(fs::exists(fs::path(config.userDataDir) / stored));
    json picks = Get("paper", {{"id", std::to_string(paper)}})["paper"]["picks"];
    EXPECT_EQ(picks[0]["title"], "Pick one") << "a published paper shows its copy";

    // A published paper is not edited.
    json refused = Post("papersave", {{"id", std::to_string(paper)}, {"title", "x"}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(refused["error"], "state");

    ASSERT_EQ(SetState(paper, "draft")["state"], "draft");
    // Going back to draft drops the copy, so the next publishing takes the questions as they stand
    // in the bank then.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM paper_questions"), "0");
    // The first sweep spared the file because of the copy. With the copy gone, the removal marked
    // earlier takes effect in this second run, without being marked again.
    site->Sweep(site::SweepOptions{});
    EXPECT_FALSE(fs::exists(fs::path(config.userDataDir) / stored));
}

// A draft may be saved with faults: the save succeeds and lists them, and only publishing is
// refused, with the same list. The six faulty picks and one short draw must be reported together,
// not just the first one found.
TEST_F(Papers, KeysThatDoNotFitTheirKindAndShortDrawsBlockPublishing) {
    struct Case {
        const char* type;
        std::vector<std::string> options;
        const char* answer;
        const char* problem;
    };
    const Case cases[] = {
        {"单选", {"A. x", "B. y"}, "C", "The key names option C, but the options go from A to B."},
        {"单选",
         {"A. x", "B. y"},
         "AB",
         "A single-choice key names one option; this one names AB."},
        {"多选", {}, "AB", "A choice question needs options; this one has none."},
        {"判断", {}, "maybe", "A true/false key is 对 or 错 (T or F)."},
        {"填空", {}, "x;;y", "Blank 2 of the key is empty."},
        {"作文",
         {},
         "x",
         "The question's type is none of single choice, multiple choice, true/false, fill in "
         "the blank, short answer or spoken answer."},
    };
    // A short-answer question with an empty key counts as sound. The repair further down relies on
    // this when it turns the faulty questions into this type.
    const int64_t good = Question(t1, "Good", "问答", {}, "");
    std::vector<std::pair<int64_t, double>> picks = {{good, 1}};
    // Keyed by question id, so that check can find the expected message whatever order the
    // problems are listed in.
    std::map<int64_t, std::string> problems;
    for (const auto& c : cases) {
        int64_t id = Question(t1, c.type, c.type, c.options, c.answer);
        picks.emplace_back(id, 1);
        problems[id] = c.problem;
    }
    // Two true/false questions fit, but one is picked by hand already: the draw of two fails.
    const int64_t tf = Question(t1, "TF", "判断题", {}, "错");
    // The only question left for the draw. Of t1's three true/false questions so far, the one with
    // the key "maybe" and TF are both picked by hand, so the bank has 1 where the draw wants 2.
    Question(t1, "TF2", "true/false", {}, "T");
    picks.emplace_back(tf, 1);
    // Another teacher's questions are not drawn for t1.
    Question(t2, "TF3", "判断", {}, "对");
    Question(t2, "TF4", "判断", {}, "对");

    LogIn(t1);
    const int64_t paper = Save(0, Picks(picks), R"([{"kind":"truefalse","count":2,"points":1}])");
    // Used for the answers of both the save and the refused publishing. The expected count is the
    // six faulty picks plus one for the draw, so 7. A failed ASSERT in here leaves only the
    // lambda, and the test goes on.
    auto check = [&](const json& list) {
        ASSERT_EQ(list.size(), problems.size() + 1) << list.dump();
        for (const auto& p : list) {
            // A problem without a question id belongs to a draw, which is named by its place in
            // the draws list, counted from 0.
            if (p["questionId"].is_null()) {
                EXPECT_EQ(p["draw"], 0);
                EXPECT_EQ(p["message"], "The draw asks for 2 true/false questions; the bank has 1 "
                                        "that fit.");
            } else {
                EXPECT_EQ(p["message"], problems[p["questionId"].get<int64_t>()]) << p.dump();
            }
        }
    };
    check(saved["problems"]);
    json draft = Get("paper", {{"id", std::to_string(paper)}})["paper"];
    EXPECT_TRUE(draft["picks"][0]["problem"].is_null());
    // The good question was put first in the picks, so pick 1 is case 0.
    EXPECT_EQ(draft["picks"][1]["problem"], cases[0].problem);
    EXPECT_EQ(draft["draws"][0]["available"], 1);

    json refused = SetState(paper, "published");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(refused["error"], "problems");
    check(refused["problems"]);
    // A refused publishing must leave nothing half done: the state is unchanged and no question
    // was copied.
    EXPECT_EQ(Value("SELECT state FROM papers WHERE id = ?", {paper}), "draft");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM paper_questions"), "0");

    // Mended in the bank, the paper publishes.
    {
        auto c = db->Acquire();
        for (const auto& [id, why] : problems)
            c->Exec("UPDATE questions SET type = '问答' WHERE id = ?", {id});
        // Joins TF2, so the draw of two now finds exactly two. The mended questions do not count
        // towards it, as their type is now short answer.
        Question(t1, "TF5", "判断", {}, "√");
    }
    json ok = SetState(paper, "published");
    ASSERT_EQ(status, 200) << ok.dump();
    // Publishing copies the draw's whole pool, not just the number asked for; both are 2 here,
    // while DrawsFollowTheSeed has a pool of 9 for a draw of 3.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM paper_questions WHERE paper_id = ? AND draw_group = 0",
                    {paper}),
              "2");

    // An empty paper is kept as a draft but not published.
    const int64_t empty = Save(0, "[]");
    // Saving does not report the emptiness as a problem; that is checked only when the paper is to
    // be published.
    EXPECT_EQ(saved["problems"], json::array());
    json none = SetState(empty, "published");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(none["problems"][0]["message"], "The paper has no questions.");
}

// Publishing stores the pools, and PaperLayout then chooses and orders questions from them for one
// seed. The test first maps the copied rows to their group and bank question, so that it can tell
// where each entry of a layout came from.
TEST_F(Papers, DrawsFollowTheSeed) {
    std::vector<int64_t> singles, trues;
    for (int i = 0; i < 10; ++i)
        singles.push_back(
            Question(t1, "S" + std::to_string(i), "single", {"A. a", "B. b", "C. c", "D. d"}, "A"));
    for (int i = 0; i < 6; ++i)
        trues.push_back(Question(t1, "T" + std::to_string(i), "判断", {}, i % 2 ? "对" : "错"));
    const int64_t fill = Question(t1, "F", "填空", {}, "x");
    const int64_t essay = Question(t1, "E", "简答", {}, "");
    LogIn(t1);
    // A draw's group number is its place in this list: 0 is the single-choice draw and 1 the
    // true/false one. The first single-choice question is also picked by hand and must therefore
    // be missing from the pool of group 0.
    const int64_t paper = Save(
        0, Picks({{fill, 1}, {singles[0], 1}, {essay, 1}}),
        R"([{"kind":"single","count":3,"points":1},{"kind":"truefalse","count":2,"points":2}])");
    ASSERT_EQ(SetState(paper, "published")["state"], "published");

    std::map<int64_t, std::pair<std::optional<int64_t>, int64_t>> copy; // id: group, source
    // The ids of the copied picks in the order they were made: fill, single choice, essay. The
    // layout without shuffling is held against it.
    std::vector<int64_t> pickOrder;
    for (const auto& row : db->Acquire()->Query("SELECT id, draw_group, source_id FROM"
                                                " paper_questions WHERE paper_id = ?"
                                                " ORDER BY position",
                                                {paper})) {
        int64_t id = std::stoll(*row[0]);
        copy[id] = {row[1] ? std::optional<int64_t>(std::stoll(*row[1])) : std::nullopt,
                    std::stoll(*row[2])};
        if (!row[1])
            pickOrder.push_back(id);
    }
    // Three picks, nine of the ten single-choice questions and the six true/false ones make 18
    // rows.
    ASSERT_EQ(copy.size(), 3u + 9u + 6u) << "the pools leave out the question picked by hand";

    // In the layout, "q" is the id of the copied row, not of the bank question, and "o" lists the
    // options by index from 0.
    auto layout = [&](uint64_t seed, bool sq, bool so) {
        auto c = db->Acquire();
        return json::parse(site::PaperLayout(*c, paper, seed, sq, so));
    };
    // The largest value is among the seeds because it does not fit a signed 64-bit integer; the
    // full unsigned range has to work.
    for (uint64_t seed : {uint64_t{1}, uint64_t{42}, UINT64_MAX}) {
        SCOPED_TRACE(seed);
        json l = layout(seed, true, true);
        EXPECT_EQ(l, layout(seed, true, true)) << "the same seed, the same layout";
        // Three picks, then 3 of the 9 and 2 of the 6 drawn, so 8 entries. The checks by index
        // below rest on this: 0 to 2 are picks, 3 to 5 group 0, and 6 and 7 group 1.
        ASSERT_EQ(l.size(), 3u + 3u + 2u);
        std::set<int64_t> seen, picks;
        for (size_t i = 0; i < l.size(); ++i) {
            int64_t q = l[i]["q"];
            ASSERT_TRUE(copy.count(q));
            EXPECT_TRUE(seen.insert(q).second) << "no question twice";
            auto group = copy[q].first;
            if (i < 3)
                EXPECT_FALSE(group) << "the picks come first";
            else
                EXPECT_EQ(group, i < 6 ? 0 : 1) << i;
            // The options of a choice question, in some order; none for the others.
            std::vector<int64_t> o = l[i]["o"];
            std::sort(o.begin(), o.end());
            // The group of a pick is an empty optional, which never equals 0, so the comparison is
            // true for drawn single-choice questions only. The one picked by hand needs the second
            // test, by its bank id.
            bool choice = group == 0 || copy[q].second == singles[0];
            EXPECT_EQ(o, choice ? std::vector<int64_t>({0, 1, 2, 3}) : std::vector<int64_t>());
        }
    }
    // Seeds differ: so do the layouts, in the questions drawn and in the order shown.
    std::set<std::string> layouts, drawnSets;
    for (uint64_t seed = 0; seed < 20; ++seed) {
        json l = layout(seed, true, true);
        layouts.insert(l.dump());
        std::set<int64_t> drawn;
        // Entries 3 to 5 are the single-choice draw. They go through a sorted set, so the same
        // three questions in another order count as the same draw.
        for (size_t i = 3; i < 6; ++i)
            drawn.insert(l[i]["q"].get<int64_t>());
        drawnSets.insert(json(drawn).dump());
    }
    // Chance may give two seeds the same result, so the limits stay below 20. There are 84 ways to
    // draw 3 questions from 9, which makes more than 5 different sets a modest demand.
    EXPECT_GT(layouts.size(), 15u);
    EXPECT_GT(drawnSets.size(), 5u);

    // Without shuffling: the picks in their order, options as written, draws in bank order
    // (still drawn by the seed).
    json plain = layout(7, false, false);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(plain[i]["q"], pickOrder[i]);
    // Entry 1 is the single-choice pick, the only one of the three picks that has options.
    EXPECT_EQ(plain[1]["o"], json({0, 1, 2, 3}));
    // Rising ids of the copied rows stand for bank order here.
    EXPECT_LT(plain[3]["q"].get<int64_t>(), plain[4]["q"].get<int64_t>());
    EXPECT_LT(plain[4]["q"].get<int64_t>(), plain[5]["q"].get<int64_t>());
}

// Ownership is tried from both sides: t2 must get nowhere with t1's paper, and the administrator
// may open and edit it but stays bound to the owner's bank.
TEST_F(Papers, ATeacherSeesOnlyHisOwnAndTheAdministratorAll) {
    const int64_t mine = Question(t1, "Mine", "单选", {"A. a", "B. b"}, "A");
    const int64_t theirs = Question(t2, "Theirs", "单选", {"A. a", "B. b"}, "B");
    LogIn(t1);
    const int64_t paper = Save(0, Picks({{mine, 1}}));
    const std::string id = std::to_string(paper);

    LogIn(t2);
    EXPECT_EQ(Get("papers")["papers"], json::array());
    struct Case {
        const char* task;
        const char* method;
        Fields fields;
    };
    // The requests are otherwise in order; the save, for one, picks t2's own question. So a
    // refusal can only come from the paper belonging to t1, and it reads as if the paper did not
    // exist.
    const Case cases[] = {
        {"paper", "GET", {{"id", id}}},
        {"paperresults", "GET", {{"id", id}}},
        {"papersave", "POST", {{"id", id}, {"title", "Taken"}, {"picks", Picks({{theirs, 1}})}}},
        {"paperstate", "POST", {{"id", id}, {"state", "published"}}},
        {"papercodes", "POST", {{"id", id}}},
        {"paperdelete", "POST", {{"id", id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        json a = std::string(c.method) == "GET" ? Get(c.task, c.fields) : Post(c.task, c.fields);
        EXPECT_EQ(status, 404);
        EXPECT_EQ(a["error"], "not-found");
    }
    // The title "Taken" and the state "published" from the calls above must not have reached the
    // row.
    EXPECT_EQ(Value("SELECT CONCAT(title, '/', state) FROM papers WHERE id = ?", {paper}),
              "Unit test/draft");
    // His own paper cannot take another teacher's question, and his bank shows only his.
    json refused =
        Post("papersave", {{"id", "0"}, {"title", "Mine"}, {"picks", Picks({{mine, 1}})}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused["message"], "Question " + std::to_string(mine) + " is not in your bank.");
    json bank = Get("bank");
    ASSERT_EQ(bank["questions"].size(), 1u);
    EXPECT_EQ(bank["questions"][0]["id"], theirs);

    LogIn(admin);
    json all = Get("papers");
    ASSERT_EQ(all["papers"].size(), 1u);
    EXPECT_EQ(all["papers"][0]["owner"], "t1");
    EXPECT_EQ(Get("bank")["total"], 2);
    EXPECT_EQ(Get("paper", {{"id", id}})["paper"]["owner"], "t1");
    // The administrator edits t1's paper, still within t1's bank.
    json foreign =
        Post("papersave", {{"id", id}, {"title", "Edited"}, {"picks", Picks({{theirs, 1}})}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(foreign["message"],
              "Question " + std::to_string(theirs) + " is not in the bank of the paper's owner.");
    // The administrator's save updates the same row and must not make him the owner, or the
    // paper's questions would from then on be checked against another bank.
    EXPECT_EQ(Save(paper, Picks({{mine, 3}})), paper);
    EXPECT_EQ(Value("SELECT owner_id FROM papers WHERE id = ?", {paper}), std::to_string(t1));
    ASSERT_EQ(SetState(paper, "published")["state"], "published");
}

// The paper stays a draft throughout, so making codes does not depend on publishing. Each clear
// code is seen only in the answer of the call that made it; later steps compare stored hashes with
// the codes kept in the local map.
TEST_F(Papers, CodesAreMadeOnceShownOnceAndKeptOnlyAsKeyedHashes) {
    const int64_t q = Question(t1, "Q", "判断", {}, "对");
    std::vector<int64_t> examinees = {Examinee("s1", "1班"), Examinee("s2", "1班"),
                                      Examinee("s3", "2班")};
    const int64_t outsider = Examinee("s4", "3班");
    LogIn(t1);
    const int64_t paper = Save(0, Picks({{q, 1}}));
    const std::string id = std::to_string(paper);
    auto hashOf = [&](int64_t examinee) {
        return Value("SELECT code_hash FROM access_codes WHERE paper_id = ? AND examinee_id = ?",
                     {paper, examinee});
    };

    json first = Post("papercodes", {{"id", id}});
    ASSERT_EQ(status, 200) << first.dump();
    ASSERT_EQ(first["codes"].size(), 3u);
    std::map<int64_t, std::string> codes;
    for (const auto& c : first["codes"]) {
        std::string code = c["code"];
        EXPECT_EQ(code.size(), 8u);
        EXPECT_EQ(code.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
        codes[c["examineeId"].get<int64_t>()] = code;
        EXPECT_TRUE(c["login"] == "s1" || c["login"] == "s2" || c["login"] == "s3");
    }
    EXPECT_EQ(codes.size(), 3u);
    // The stored form is what the examinee's typing turns into, and nothing else.
    {
        auto c = db->Acquire();
        for (const auto& [examinee, code] : codes) {
            EXPECT_EQ(hashOf(examinee), site::AccessCodeHash(*c, code));
            // A code such as ABCD2345 becomes "abcd - 2345". It must give the same hash, so case,
            // spaces and the hyphen are evened out before hashing.
            std::string typed = code.substr(0, 4) + " - " + code.substr(4);
            for (char& ch : typed)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(hashOf(examinee), site::AccessCodeHash(*c, typed));
            EXPECT_NE(hashOf(examinee), site::Sha256Hex(code)) << "a keyed hash, not a plain one";
        }
    }
    // No code in the clear in any column of any table.
    auto anywhere = [&](const std::string& text) {
        int64_t found = 0;
        auto c = db->Acquire();
        for (const auto& col : c->Query("SELECT table_name, column_name FROM"
                                        " information_schema.columns WHERE table_schema ="
                                        " DATABASE() AND data_type IN ('char', 'varchar',"
                                        " 'text', 'mediumtext', 'longtext')"))
            found += std::stoll(*c->QueryOne("SELECT COUNT(*) FROM `" + *col[0] + "` WHERE `" +
                                                 *col[1] + "` LIKE ?",
                                             {"%" + text + "%"})
                                     ->at(0));
        return found;
    };
    for (const auto& [examinee, code] : codes)
        EXPECT_EQ(anywhere(code), 0) << code;
    EXPECT_EQ(Value("SELECT COUNT(*) FROM site_secrets WHERE name = 'access_code_key'"), "1");

    // Once made, codes are not shown again.
    EXPECT_EQ(Post("papercodes", {{"id", id}})["codes"], json::array());
    // A new examinee of the classes gets one; the others keep theirs.
    const int64_t late = Examinee("s5", "2班");
    json more = Post("papercodes", {{"id", id}});
    ASSERT_EQ(more["codes"].size(), 1u);
    EXPECT_EQ(more["codes"][0]["examineeId"], late);
    for (const auto& [examinee, code] : codes)
        EXPECT_EQ(hashOf(examinee), site::AccessCodeHash(*db->Acquire(), code));

    // Regenerating one: its old code no longer fits, the others stay.
    const std::string oldHash = hashOf(examinees[0]);
    json one = Post("papercodes", {{"id", id}, {"examinee", std::to_string(examinees[0])}});
    ASSERT_EQ(one["codes"].size(), 1u);
    EXPECT_NE(one["codes"][0]["code"], codes[examinees[0]]);
    EXPECT_NE(hashOf(examinees[0]), oldHash);
    EXPECT_EQ(hashOf(examinees[0]), site::AccessCodeHash(*db->Acquire(), one["codes"][0]["code"]));
    EXPECT_EQ(hashOf(examinees[1]), site::AccessCodeHash(*db->Acquire(), codes[examinees[1]]));

    json refused = Post("papercodes", {{"id", id}, {"examinee", std::to_string(outsider)}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused["message"], "This examinee is not in the paper's classes.");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM access_codes WHERE examinee_id = ?", {outsider}), "0");

    // With "all" the existing codes are replaced as well: those of s1, s2, s3 and the late s5,
    // which makes four.
    json all = Post("papercodes", {{"id", id}, {"all", "1"}});
    EXPECT_EQ(all["codes"].size(), 4u);
    EXPECT_NE(hashOf(examinees[1]), site::AccessCodeHash(*db->Acquire(), codes[examinees[1]]));
}

// First the permitted changes of state, then an attempt written straight into the tables, which
// the results must show and which from then on ties down the paper.
TEST_F(Papers, StatesAttemptsAndResults) {
    const int64_t q = Question(t1, "Q", "单选", {"A. a", "B. b"}, "A");
    const int64_t e = Examinee("s1", "1班");
    LogIn(t1);
    const int64_t paper = Save(0, Picks({{q, 2}}));
    const std::string id = std::to_string(paper);

    json closed = SetState(paper, "closed");
    EXPECT_EQ(status, 409) << "a draft is not closed";
    EXPECT_EQ(closed["error"], "state");
    // An unknown state is a malformed request and gives 400; a known state that cannot be reached
    // from the present one gives 409.
    json bad = SetState(paper, "archived");
    EXPECT_EQ(status, 400);
    ASSERT_EQ(SetState(paper, "published")["state"], "published");
    ASSERT_EQ(SetState(paper, "published")["state"], "published") << "the same state again";
    ASSERT_EQ(SetState(paper, "closed")["state"], "closed");
    ASSERT_EQ(SetState(paper, "published")["state"], "published");

    std::string pq = Value("SELECT id FROM paper_questions WHERE paper_id = ?", {paper});
    auto c = db->Acquire(); // LAST_INSERT_ID() is the connection's
    // Score and maximum are in thousandths, so 1500 of 2000 must be shown as 1.5 of 2. The layout
    // names the copied question by the id in pq and shows its two options swapped.
    c->Exec(
        "INSERT INTO attempts (paper_id, examinee_id, seed, layout, started_at, deadline, state,"
        " closed_at, score, max_score, graded) VALUES (?, ?, 5, ?, 1000, 2000, 'submitted',"
        " 1500, 1500, 2000, 1)",
        {paper, e, R"([{"q":)" + pq + R"(,"o":[1,0]}])"});
    c->Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at)"
            " VALUES (LAST_INSERT_ID(), ?, 1, 'A', 1200)",
            {std::stoll(pq)});
    json results = Get("paperresults", {{"id", id}});
    EXPECT_EQ(results["maxPoints"], 2.0);
    ASSERT_EQ(results["attempts"].size(), 1u);
    json a = results["attempts"][0];
    EXPECT_EQ(a["login"], "s1");
    EXPECT_EQ(a["className"], "1班");
    EXPECT_EQ(a["state"], "submitted");
    EXPECT_EQ(a["score"], 1.5);
    EXPECT_EQ(a["graded"], true);
    EXPECT_EQ(a["answered"], 1);
    EXPECT_EQ(a["total"], 1);
    json listed = Get("papers")["papers"][0];
    EXPECT_EQ(listed["attempts"], 1);
    EXPECT_EQ(listed["handedIn"], 1);
    EXPECT_EQ(listed["questionCount"], 1);

    // With an attempt the copy stays: no way back to draft, no deletion.
    json back = SetState(paper, "draft");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(back["error"], "attempts");
    json del = Post("paperdelete", {{"id", id}});
    EXPECT_EQ(status, 409);
    EXPECT_EQ(del["error"], "attempts");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM paper_questions WHERE paper_id = ?", {paper}), "1");

    // A paper without attempts goes with everything it had.
    const int64_t other = Save(0, Picks({{q, 1}}));
    ASSERT_EQ(SetState(other, "published")["state"], "published");
    // Gives the second paper rows in access_codes, so that its deletion has codes to clear away
    // too.
    Post("papercodes", {{"id", std::to_string(other)}});
    ASSERT_EQ(Post("paperdelete", {{"id", std::to_string(other)}})["ok"], true);
    for (const char* table : {"paper_classes", "paper_picks", "paper_draws", "paper_questions",
                              "paper_media", "access_codes"})
        EXPECT_EQ(
            Value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE paper_id = ?", {other}),
            "0")
            << table;
    EXPECT_EQ(Value("SELECT COUNT(*) FROM papers"), "1");
}

// The cases after the first two carry a valid title, so that the title check does not answer
// before the one under test. The last draws case is just over the limit: 300 + 201 is 501.
TEST_F(Papers, TheFormIsChecked) {
    const int64_t q = Question(t1, "Q", "单选", {"A. a", "B. b"}, "A");
    LogIn(t1);
    const std::string pick = Picks({{q, 1}});
    struct Case {
        Fields fields;
        const char* message;
    };
    const Case cases[] = {
        {{{"title", "  "}}, "Give the paper a title."},
        {{{"title", std::string(256, 'x')}}, "The title can have at most 255 characters."},
        {{{"title", "T"}, {"opensAt", "2000"}, {"closesAt", "2000"}},
         "The paper must close after it opens."},
        {{{"title", "T"}, {"opensAt", "yesterday"}},
         "opensAt must be a time in milliseconds since 1970, or empty"},
        {{{"title", "T"}, {"timeLimitMin", "-5"}},
         "The time limit is a number of minutes up to a week (0: none)."},
        {{{"title", "T"}, {"playLimit", "1000"}},
         "The play limit is a number from 0 (no limit) to 100."},
        {{{"title", "T"}, {"shuffleOptions", "yes"}}, "shuffleOptions must be 1 or 0"},
        {{{"title", "T"}, {"picks", Picks({{q, 1}, {q, 2}})}}, "Question 1 is picked twice."},
        {{{"title", "T"}, {"picks", Picks({{q, -1}})}},
         "The points of question 1 must be a number of points from 0 to 1000"},
        {{{"title", "T"}, {"picks", "{\"questionId\":1}"}}, "picks must be a JSON array"},
        {{{"title", "T"}, {"draws", R"([{"kind":"essay","count":1}])"}},
         "Each draw needs a kind (single, multiple, truefalse, fill, short or spoken)."},
        {{{"title", "T"}, {"draws", R"([{"kind":"fill","count":0}])"}},
         "A draw takes 1 to 500 questions."},
        {{{"title", "T"}, {"draws", R"([{"kind":"fill","count":1},{"kind":"fill","count":2}])"}},
         "The fill-in questions are drawn twice; make it one draw."},
        {{{"title", "T"},
          {"draws", R"([{"kind":"fill","count":300},{"kind":"short","count":201}])"}},
         "A paper can hold at most 500 questions."},
    };
    // Holds only if this is the first question in an empty table; otherwise the expected messages
    // would name the wrong id.
    ASSERT_EQ(q, 1) << "the messages name question 1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Built without Save, whose own title and picks would get in the way of those under test
        // and which expects status 200.
        Fields f = {{"id", "0"}};
        f.insert(f.end(), c.fields.begin(), c.fields.end());
        json a = Post("papersave", f);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(a["message"], c.message);
    }
    EXPECT_EQ(Value("SELECT COUNT(*) FROM papers"), "0");
    // Points in thousandths, times and flags as given.
    const int64_t paper = Save(0, Picks({{q, 2.345}}), "[]",
                               {{"opensAt", "1700000000000"},
                                {"closesAt", "1700003600000"},
                                {"playLimit", "2"},
                                {"shuffleQuestions", "1"},
                                {"partialCredit", "1"}});
    json p = Get("paper", {{"id", std::to_string(paper)}})["paper"];
    EXPECT_EQ(p["picks"][0]["points"], 2.345);
    EXPECT_EQ(p["opensAt"], 1700000000000);
    EXPECT_EQ(p["closesAt"], 1700003600000);
    EXPECT_EQ(p["playLimit"], 2);
    EXPECT_EQ(p["shuffleQuestions"], true);
    // This box was not sent, and a missing flag counts as off.
    EXPECT_EQ(p["shuffleOptions"], false);
    EXPECT_EQ(p["partialCredit"], true);
    EXPECT_EQ(Value("SELECT points FROM paper_picks WHERE paper_id = ?", {paper}), "2345");
}

// The expected total of 7 is t1's five listening questions, the reading one and the broken one;
// t2's question must not be counted.
TEST_F(Papers, TheBankPicksByKindAndText) {
    for (int i = 0; i < 5; ++i)
        Question(t1, "Listening " + std::to_string(i), "单选", {"A. a", "B. b"}, "A");
    Question(t1, "Reading 100%", "判断", {}, "对");
    Question(t1, "Broken", "多选", {"A. a"}, "AB");
    Question(t2, "Listening of t2", "单选", {"A. a", "B. b"}, "A");
    LogIn(t1);
    struct Case {
        // The total counts the matches on all pages and shown only those on the page asked for:
        // five matches in pages of 2 leave one for page 3.
        Fields query;
        int total;
        size_t shown;
    };
    const Case cases[] = {
        {{}, 7, 7},
        {{{"kind", "single"}}, 5, 5},
        {{{"kind", "single"}, {"size", "2"}, {"page", "3"}}, 5, 1},
        {{{"q", "listen"}}, 5, 5},
        {{{"q", "100%"}}, 1, 1},
        {{{"q", "%"}}, 1, 1}, // the wildcard is a character like any other
        {{{"kind", "multiple"}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.query).dump());
        json b = Get("bank", c.query);
        EXPECT_EQ(b["total"], c.total);
        EXPECT_EQ(b["questions"].size(), c.shown);
    }
    // A question with a faulty key is still listed, together with its problem, so its owner can
    // find it.
    json broken = Get("bank", {{"kind", "multiple"}})["questions"][0];
    EXPECT_EQ(broken["problem"], "The key names option B, but the options go from A to A.");
    EXPECT_EQ(broken["options"], json::parse(R"([{"letter":"A","text":"a"}])"));
    EXPECT_EQ(Get("bank", {{"kind", "essay"}})["ok"], false);
    EXPECT_EQ(status, 400);
}

// The refusals come in two kinds: a post within a session but without the right token gets 403,
// and a call without a session gets 401.
TEST_F(Papers, CallsNeedASessionAndPostsItsFormToken) {
    const int64_t q = Question(t1, "Q", "单选", {"A. a", "B. b"}, "A");
    LogIn(t1);
    const int64_t paper = Save(0, Picks({{q, 1}}));
    const std::string id = std::to_string(paper);
    // Kept because the cookies are cleared below; putting them back shows that the session itself
    // outlived the refused calls.
    const Fields session = cookies;
    struct Case {
        const char* name;
        const char* task;
        Fields fields;
        const char* token; // nullptr: none sent
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"no token", "paperstate", {{"id", id}, {"state", "published"}}, nullptr, 403, "csrf"},
        {"wrong token", "paperstate", {{"id", id}, {"state", "published"}}, "x", 403, "csrf"},
        {"no token", "papersave", {{"id", id}, {"title", "Changed"}}, nullptr, 403, "csrf"},
        {"wrong token",
         "papercodes",
         {{"id", id}},
         "0123456789abcdef0123456789abcdef",
         403,
         "csrf"},
        {"no token", "paperdelete", {{"id", id}}, nullptr, 403, "csrf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.task) + ": " + c.name);
        Fields f = c.fields;
        if (c.token)
            f.emplace_back("csrf", c.token);
        // Sent without Post, which supplies the form's token by itself; here the token must be
        // wrong or missing. The status is therefore read from the answer and not from status.
        site::WebAnswer a = Send(Call(c.task, f, "POST"));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(Json(a)["error"], c.error);
    }
    // The refused calls would have published, renamed or deleted the paper; its title and state
    // must be as Save left them.
    EXPECT_EQ(Value("SELECT CONCAT(title, '/', state) FROM papers WHERE id = ?", {paper}),
              "Unit test/draft");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM access_codes"), "0");
    cookies.clear();
    for (const char* task : {"papers", "paper", "bank", "paperresults"}) {
        Get(task, {{"id", id}});
        EXPECT_EQ(status, 401) << task;
    }
    cookies = session;
    EXPECT_EQ(Get("papers")["papers"].size(), 1u);
}

} // namespace
} // namespace sitetest
