// The bank's search against a real MariaDB: words anywhere in the titles, Chinese and English,
// whose questions a teacher finds, pages and totals, and the index kept by every change of the
// questions (import, delete, a teacher's removal, the migration of an older database).
#include "tests/sitedb/SiteFixture.h"

#include "site/core/Cache.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/QuestionSearch.h"
#include "site/core/Schema.h"

#include <set>

namespace sitetest {
namespace {

using Titles = std::set<std::string>;

// Tests put rows in through the database and read them back through dashboard requests, so each
// must log in before it searches: the answer depends on whose session asks.
class QuestionSearch : public DashboardTest {
protected:
    // Anything but "GET" goes out as a POST; the tasks here that delete or remove something ask
    // for "POST" by name.
    json Dash(const std::string& task, Fields values, const std::string& method = "GET") {
        return method == "GET" ? Get(task, std::move(values)) : Post(task, std::move(values));
    }

    // Asks for 100 rows a page so that a single request brings the whole result; the largest set
    // looked up this way has 30 matches.
    json Search(const std::string& q, Fields more = {}) {
        more.emplace_back("q", q);
        more.emplace_back("size", "100");
        return Dash("questions", more);
    }

    // A set drops order and repeated titles, so a test that counts through Found must give its
    // questions distinct titles.
    Titles Found(const std::string& q) {
        Titles out;
        const json found = Search(q);
        for (const auto& item : found["questions"])
            out.insert(item["title"].get<std::string>());
        return out;
    }

    // A question put in place as the site's own code does it: row and index in one go.
    int64_t Question(int64_t owner, const std::string& title, const std::string& type = "单选") {
        auto c = db->Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) VALUES (?, ?, '', ?, '[]', 'A', '')",
                {owner, title, type});
        // The id belongs to this connection's last insert, so it is taken before the indexing runs
        // further statements on c.
        const auto id = static_cast<int64_t>(c->LastInsertId());
        // The clause is added to a query that calls the questions table q, so the condition must
        // use that alias.
        site::IndexQuestions(*c, " WHERE q.id = ?", {id});
        return id;
    }

    // COUNT(*) without GROUP BY gives one row even when nothing matches, so both dereferences have
    // a value and a question without terms yields 0.
    int64_t Terms(int64_t question) {
        auto row = db->Acquire()->QueryOne(
            "SELECT COUNT(*) FROM question_terms WHERE question_id = ?", {question});
        return std::stoll(*(*row)[0]);
    }
};

TEST_F(QuestionSearch, WordsAnywhereInTheTitleInChineseAndEnglish) {
    // Many titles are near misses for a query below: "中 国" for 中国, "Glisten" for listen, "banana"
    // for a, "1000 sure" for 100%, "ab" for a_b. There are 24, the number the blank query at the
    // end expects, so a title added here changes that total too.
    for (const char* title : {"我爱中国",
                              "中国人民",
                              "中 国",
                              "中国和国人",
                              "听录音，选择正确的图片",
                              "请听",
                              "听",
                              "聆录",
                              "Listen to the tape",
                              "Listening test",
                              "Glisten",
                              "tape the LISTEN",
                              "iPhone手机的使用",
                              "iPhone 手机",
                              "a cat",
                              "apple",
                              "banana",
                              "100% sure",
                              "1000 sure",
                              "a_b",
                              "ab",
                              "C:\\temp",
                              "ｆｕｌｌ width",
                              "第3题 单词 word"})
        Question(t1, title);
    LogIn(admin);
    struct Case {
        std::string query;
        Titles titles;
    };
    // Each query lists its full result, so a title too many fails like one missing. Parts split by
    // a blank must all match but may stand in any order: "the tape" also finds "tape the LISTEN",
    // while "听 tape" finds nothing, as no title has both.
    const Case cases[] = {
        {"中国", {"我爱中国", "中国人民", "中国和国人"}},
        {"国人", {"中国人民", "中国和国人"}},
        // Both pairs are in "中国和国人", but not side by side.
        {"中国人", {"中国人民"}},
        // One character: at the start, in the middle and at the end of a run, and alone.
        {"听", {"听录音，选择正确的图片", "请听", "听"}},
        {"录", {"听录音，选择正确的图片", "聆录"}},
        {"正确的图片", {"听录音，选择正确的图片"}},
        // Words begin where the query's do, in any case.
        {"listen", {"Listen to the tape", "Listening test", "tape the LISTEN"}},
        {"LISTEN", {"Listen to the tape", "Listening test", "tape the LISTEN"}},
        {"the tape", {"Listen to the tape", "tape the LISTEN"}},
        {"a", {"a cat", "apple", "a_b", "ab"}},
        // Mixed: as written within a part, any order across parts.
        {"iPhone手机", {"iPhone手机的使用"}},
        {"手机 iphone", {"iPhone手机的使用", "iPhone 手机"}},
        {"听 tape", {}},
        {"第3题", {"第3题 单词 word"}},
        {"单词 WORD", {"第3题 单词 word"}},
        // The wildcards of LIKE are characters like any other.
        {"100%", {"100% sure"}},
        {"%", {"100% sure"}},
        {"_", {"a_b"}},
        {"a_b", {"a_b"}},
        {"\\", {"C:\\temp"}},
        {"full", {"ｆｕｌｌ width"}},
        {"ｗｉｄｔｈ", {"ｆｕｌｌ width"}},
        {"nothing", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        EXPECT_EQ(Found(k.query), k.titles);
        // The total is compared apart from the rows, since Found would not notice a wrong count.
        // It equals the size of the set because no title is put in twice.
        EXPECT_EQ(Search(k.query)["total"], k.titles.size());
    }
    EXPECT_EQ(Search("   ")["total"], 24) << "blanks only: every question";
}

TEST_F(QuestionSearch, ALongQueryFindsItsTitle) {
    const std::string title = "阅读下面的短文，根据短文内容从每小题所给的四个选项中选出最佳选项";
    Question(t1, title);
    // This title is just the beginning of the long one, so it shares some of the query's pairs and
    // must still stay out.
    Question(t1, "阅读下面的短文");
    LogIn(t1);
    EXPECT_EQ(Found(title), Titles{title});
    // 短文 and the title itself match, but "the" and "end" do not, and one missing part is enough to
    // leave the result empty.
    EXPECT_EQ(Found("短文 " + title + " the end"), Titles{});
}

// A prefix of many different words is looked up as a range of the index, of few as those words.
TEST_F(QuestionSearch, APrefixOfManyWordsFindsThemAll) {
    for (int i = 0; i < 30; ++i)
        Question(t1, "word" + std::to_string(i) + " and more");
    // Holds "word" but does not begin with it, so "word" must give 30, not 31.
    Question(t1, "sword");
    LogIn(t1);
    // The titles carry word0 to word29. "word1" begins word1 and word10 to word19, which makes 11;
    // "word2" likewise begins word2 and word20 to word29. "more word" finds all 30 whatever the
    // order of the words.
    for (const auto& [query, n] : std::vector<std::pair<std::string, size_t>>{
             {"word", 30}, {"word1", 11}, {"word2 and", 11}, {"words", 0}, {"more word", 30}})
        EXPECT_EQ(Found(query).size(), n) << query;
}

TEST_F(QuestionSearch, ATeacherFindsHisOwnQuestionsAndTheAdministratorEverybodys) {
    // All three titles contain 听力, so only the owner can tell the results apart.
    Question(t1, "听力练习 one");
    Question(t2, "听力练习 two");
    Question(admin, "听力 of the administrator");
    LogIn(t1);
    EXPECT_EQ(Found("听力"), Titles{"听力练习 one"});
    LogIn(t2);
    EXPECT_EQ(Found("练习"), Titles{"听力练习 two"});
    LogIn(admin);
    EXPECT_EQ(Found("听力").size(), 3u);
    // The bank picker of papers searches the same way, within the same scope.
    LogIn(t1);
    json bank = Dash("bank", {{"q", "听力"}});
    ASSERT_EQ(bank["questions"].size(), 1u);
    EXPECT_EQ(bank["questions"][0]["title"], "听力练习 one");
    // The title matches, but Question stores 单选 by default, so the filter on kind leaves nothing.
    EXPECT_EQ(Dash("bank", {{"q", "练习"}, {"kind", "truefalse"}})["total"], 0);
}

TEST_F(QuestionSearch, PagesByNumberAndFromTheLastIdAgree) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 25; ++i)
        ids.push_back(Question(t1, "page test " + std::to_string(i)));
    // Put in last, it has the highest id and would head the first page if the text were not
    // applied.
    Question(t1, "other");
    std::reverse(ids.begin(), ids.end()); // newest first
    LogIn(t1);
    std::vector<int64_t> byNumber, byKey;
    std::string before;
    // Walks the same 25 matches twice, as pages of 10, 10 and 5: once by page number, once by
    // handing each answer's "next" back as "before". The first keyed request has no "before" and
    // so starts at the newest.
    for (int page = 1; page <= 3; ++page) {
        json n =
            Dash("questions", {{"q", "page test"}, {"size", "10"}, {"page", std::to_string(page)}});
        Fields keyed = {{"q", "page test"}, {"size", "10"}};
        if (!before.empty())
            keyed.emplace_back("before", before);
        json k = Dash("questions", keyed);
        EXPECT_EQ(n["total"], 25);
        EXPECT_EQ(k["total"], 25) << "the total counts every page";
        for (const auto& q : n["questions"])
            byNumber.push_back(q["id"]);
        for (const auto& q : k["questions"])
            byKey.push_back(q["id"]);
        // After 10 and 20 rows more are to come, so "next" is set; the third page ends the list
        // and it must be null.
        EXPECT_EQ(k["next"].is_null(), page == 3) << page;
        if (!k["next"].is_null())
            before = std::to_string(k["next"].get<int64_t>());
    }
    EXPECT_EQ(byNumber, ids);
    EXPECT_EQ(byKey, ids);
    // Without a text there are 26 questions, which fill three pages; a page past the end is empty.
    EXPECT_EQ(Dash("questions", {{"size", "10"}, {"page", "4"}})["questions"].size(), 0u);
}

TEST_F(QuestionSearch, TotalsAreCountedUpToTheLimit) {
    {
        auto c = db->Acquire();
        // seq_1_to_10005 is a virtual table of MariaDB's Sequence engine, so one statement makes
        // all the rows, with ids rising along with the number in the title.
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) SELECT ?, CONCAT('计数 ', seq), '', '判断', '[]', '对', ''"
                " FROM seq_1_to_10005",
                {t1});
        // An empty clause indexes every question in the table.
        site::IndexQuestions(*c, "");
    }
    LogIn(t1);
    struct Case {
        Fields query;
        int64_t total;
        bool capped;
    };
    // The first two cases need more rows than kCountLimit; if the limit is raised beyond 10005,
    // the insert above has to grow with it. "计数 10005" matches a single title, so its total is
    // exact and not capped.
    const Case cases[] = {
        {{{"q", "计数"}}, site::kCountLimit, true},
        {{}, site::kCountLimit, true},
        {{{"q", "计数 10005"}}, 1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(json(k.query).dump());
        json j = Dash("questions", k.query);
        EXPECT_EQ(j["total"], k.total);
        EXPECT_EQ(j["totalCapped"], k.capped);
    }
    // 判断 counts as truefalse, and the total does not depend on the page size of 1.
    EXPECT_EQ(Dash("bank", {{"kind", "truefalse"}, {"size", "1"}})["total"], site::kCountLimit);
    // Deep pages still come, in order.
    json deep = Dash("questions", {{"q", "计数"}, {"size", "10"}, {"page", "1000"}});
    ASSERT_EQ(deep["questions"].size(), 10u);
    // Newest first, 999 pages of 10 skip 9990 rows, from 10005 down to 16, so page 1000 starts at
    // 15.
    EXPECT_EQ(deep["questions"][0]["title"], "计数 15");
}

// Imported through the uploader's calls, deleted from the dashboard, removed with a teacher:
// the index follows each change in its transaction.
TEST_F(QuestionSearch, TheIndexFollowsImportDeleteAndATeachersRemoval) {
    // Login comes before the uploader's calls, LogIn before the dashboard's.
    Login("t1", "teacher-one-pw");
    json parsed = Parse(TemplateXlsx({{"导入的听力题", ""}, {"Imported listening", ""}}, dir));
    ASSERT_EQ(parsed["status"], "ok") << parsed.dump();
    json done = Call("importquestion.import",
                     {{"start", "0"}, {"limit", "300"}, {"eid", "0"}, {"token", parsed["token"]}});
    ASSERT_EQ(done["count"], 2) << done.dump();
    LogIn(t1);
    // Asserted rather than expected, because the delete below takes the first row of the
    // "listening" search.
    ASSERT_EQ(Found("听力"), Titles{"导入的听力题"});
    ASSERT_EQ(Found("listening"), Titles{"Imported listening"});
    EXPECT_EQ(Dash("bank", {{"kind", "single"}})["total"], 2) << "the template's type 单选题";

    const int64_t gone = Search("listening")["questions"][0]["id"];
    Dash("questiondelete", {{"id", std::to_string(gone)}}, "POST");
    ASSERT_EQ(status, 200);
    // A search could come back empty just because the question's row is gone; counting the terms
    // shows that none are left behind.
    EXPECT_EQ(Terms(gone), 0);
    EXPECT_EQ(Found("listening"), Titles{});

    const int64_t kept = Question(t2, "kept after removal");
    const int64_t deleted = Question(t1, "deleted with the teacher");
    LogIn(admin);
    Dash("teacherremove", {{"id", std::to_string(t2)}, {"questions", "keep"}}, "POST");
    ASSERT_EQ(status, 200);
    Dash("teacherremove", {{"id", std::to_string(t1)}, {"questions", "delete"}}, "POST");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(Found("removal"), Titles{"kept after removal"});
    EXPECT_EQ(Found("听力"), Titles{});
    // Keeps the last comparison from holding merely as 0 equals 0.
    EXPECT_GT(Terms(kept), 0);
    EXPECT_EQ(Terms(deleted), 0);
    // The kept question is the only one left, so the whole index must be its terms; a leftover of
    // any other question, the imported ones included, would raise the count.
    EXPECT_EQ(std::stoll(*(*db->Acquire()->QueryOne("SELECT COUNT(*) FROM question_terms", {}))[0]),
              Terms(kept));
}

// A database of the step before gets the index, and its media their names, when it migrates.
TEST_F(QuestionSearch, TheMigrationIndexesTheQuestionsThatAreThere) {
    site::Database old(site::DbOptions{config.dbHost, config.dbPort, config.dbUser,
                                       config.dbPassword,
                                       testsupport::SiteServers::Get().NewDatabaseName()});
    // The third argument stops the migration at step 6, so the rows below go in before the index
    // exists; the later call without it does the rest.
    site::Migrate(old, 1 << 20, 6);
    {
        auto c = old.Acquire();
        // The first question points to entry 0 of the import 'tok'; the second has NULL there and
        // so no import to take a name from.
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis, import_token, import_idx) VALUES (1, '旧的听力题', '', '单选', '[]',"
                " 'A', '', 'tok', 0), (1, 'Old reading', '', '判断', '[]', '对', '', NULL, NULL)");
        // Both questions get the same stored path, which is also the import file's, so the path
        // alone cannot decide who gets the name.
        c->Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size)"
                " SELECT id, 0, 'media/x.mp3', 'audio/mpeg', 10 FROM questions");
        c->Exec("INSERT INTO import_files (token, idx, position, client_name, stored_path, size)"
                " VALUES ('tok', 0, 0, 'listening 1.mp3', 'media/x.mp3', 10)");
    }
    site::Migrate(old, 1 << 20);
    auto c = old.Acquire();
    for (const auto& [query, title] : std::vector<std::pair<std::string, std::string>>{
             {"听力", "旧的听力题"}, {"reading", "Old reading"}}) {
        // Asked directly through FindQuestions, since old is a database of its own beside the
        // fixture's db.
        site::QuestionQuery q;
        q.text = query;
        site::QuestionPage p = site::FindQuestions(*c, q);
        ASSERT_EQ(p.ids.size(), 1u) << query;
        EXPECT_EQ(*(*c->QueryOne("SELECT title FROM questions WHERE id = ?", {p.ids[0]}))[0],
                  title);
    }
    site::QuestionQuery kind;
    kind.kind = site::Kind::TrueFalse;
    EXPECT_EQ(site::FindQuestions(*c, kind).total, 1);
    // Ordered by question id, so the first name belongs to the imported question and the second to
    // the one without an import.
    auto names = c->Query("SELECT m.name FROM question_media m JOIN questions q ON"
                          " q.id = m.question_id ORDER BY q.id");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0][0], "listening 1.mp3");
    EXPECT_EQ(names[1][0], "") << "a question without its import keeps no name";
}

} // namespace
} // namespace sitetest
