/*
 * Builds small .xlsx and .docx files in memory, feeds them to site::ReadQuestionTemplate and
 * compares the outcome as text. A reading that succeeds is flattened by Render to one line per
 * question, and one that is refused is reduced by ErrorOf to its message, so the case tables hold
 * plain strings and a change in wording or order shows up. Later tests go below that level: they
 * hold a ParseTurn themselves or pass their own row sink to ReadXlsxRows to watch how readings
 * share turns. The number of turns is static state of ParseTurn, so the tests that change it set
 * it to 0 when they finish.
 */
#include "site/core/OfficeTable.h"
#include "site/core/QuestionTemplate.h"
#include "site/core/SampleTemplate.h"
#include "site/core/SiteError.h"

#include "tests/site/OfficeFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace fixtures;

namespace {

// The separator goes in front of each element but the first, so {"A", "B"} gives "A/B" and an
// empty list gives an empty string. A list holding one empty string renders the same as an empty
// list.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i)
        out += (i ? "/" : "") + v[i];
    return out;
}

// "index:title|type|options|answer|analysis|media", lists joined by "/".
std::vector<std::string> Render(const site::TemplateParse& parse) {
    // Empty fields still get their bar, so a position in the line identifies a field: "0:Q|||D||"
    // is title Q, no type, no options, answer D, no analysis and no media.
    std::vector<std::string> out;
    for (const auto& q : parse.questions)
        out.push_back(std::to_string(q.index) + ":" + q.title + "|" + q.type + "|" +
                      Join(q.options) + "|" + q.answer + "|" + q.analysis + "|" + Join(q.media));
    return out;
}

// A template that is accepted yields "(no error)", which matches no expected message, so a missing
// refusal fails the comparison. SiteError alone is caught; an exception of another type escapes to
// the test framework and fails the test there.
std::string ErrorOf(const std::string& bytes, const std::string& name,
                    const site::ReaderLimits& limits = {}) {
    try {
        site::ReadQuestionTemplate(bytes, name, limits);
    } catch (const site::SiteError& e) {
        return e.what();
    }
    return "(no error)";
}

// One accepted file. The extension in fileName picks the format, and it is matched without regard
// to case, as the entries with "T.XLSX" and "t.Docx" show.
struct ReadCase {
    const char* name;
    std::string bytes;
    const char* fileName;
    std::vector<std::string> expected;
};

TEST(QuestionTemplate, ReadsQuestions) {
    // Tab stops in paragraph properties are no text; the second paragraph would show one.
    const std::string wordTabs =
        "<w:tc><w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>"
        "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
        "<w:r><w:t>d</w:t></w:r></w:p></w:tc>";
    // A whole cell holding a paragraph, a table and an empty closing paragraph. The expected text
    // is "outer\ninner": the inner table adds a line to its cell instead of rows to the outer
    // table, and the empty paragraph adds no line at the end.
    const std::string nested =
        "<w:tc><w:p><w:r><w:t>outer</w:t></w:r></w:p>" + Tbl({Tr({"inner"})}) + "<w:p/></w:tc>";
    // With this span the title header covers grid columns 1 and 2, which puts the answer header in
    // column 3. In the row "Q", "note", "D" the answer is therefore "D"; counting header cells
    // instead of grid columns would give "note".
    const std::string span2 = "<w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>";
    // Some inputs need tracing. In the row with E2 ahead of B2, the references decide the column,
    // not the order. In the shared strings, the runs "Hello", " " and "World" join to one title
    // while the phonetic text is left out, and _x000D_ is the escape for a carriage return, so
    // that cell splits into two options at one line end. Media names split at both kinds of
    // semicolon and at line ends, but the space inside "c 1.mp4" stays.
    const std::vector<ReadCase> cases = {
        {"english headers",
         Xlsx(Cells(1, {"Question", "Type", "Options", "Answer", "Analysis", "Media"}) +
              Cells(2, {"Q1", "single", "A\nB", "A", "because", "a.mp3"})),
         "t.xlsx",
         {"0:Q1|single|A/B|A|because|a.mp3"}},
        {"chinese headers in another order, padded and case-blind",
         Xlsx(Cells(1, {" 媒体文件 ", "ANSWER", "　题目", "选项"}) +
              Cells(2, {"v.mp4", "B", "  Q2 ", "x\ny"})),
         "T.XLSX",
         {"0:Q2||x/y|B||v.mp4"}},
        {"cells placed by their reference, columns skipped",
         Xlsx(XRow(1, Is("B1", "题目") + Is("E1", "答案")) +
              XRow(2, Is("E2", "C") + Is("B2", "Q3"))),
         "t.xlsx",
         {"0:Q3|||C||"}},
        {"shared strings with rich runs, phonetic hints and escapes",
         Xlsx(XRow(1, Ss("A1", 0) + Is("B1", "选项")) + XRow(2, Ss("A2", 1) + Ss("B2", 2)),
              "<si><t>题目</t></si>"
              "<si><r><t>Hello</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\"> </t></r>"
              "<r><t>World</t></r><rPh><t>ignored</t></rPh></si>"
              "<si><t>line_x000D_\ntwo</t></si>"),
         "t.xlsx",
         {"0:Hello World||line/two|||"}},
        {"numbers as their text",
         Xlsx(Cells(1, {"题目", "答案"}) + XRow(2, Num("A2", "12") + Num("B2", "3.5"))),
         "t.xlsx",
         {"0:12|||3.5||"}},
        {"media separators",
         Xlsx(Cells(1, {"题目", "媒体文件"}) +
              Cells(2, {"Q", " a.mp3; b.mp3；c 1.mp4\n d.wav ;; \r\n"})),
         "t.xlsx",
         {"0:Q|||||a.mp3/b.mp3/c 1.mp4/d.wav"}},
        {"options one a line, blank lines dropped",
         Xlsx(Cells(1, {"题目", "选项"}) + Cells(2, {"Q", "A. x\r\n\n  B. y  \n \n"})),
         "t.xlsx",
         {"0:Q||A. x/B. y|||"}},
        {"empty rows skipped, index counts questions",
         Xlsx(Cells(1, {"题目", "题型"}) + Cells(2, {"Q1"}) + Cells(3, {"  ", " "}) +
              Cells(5, {"Q2"})),
         "t.xlsx",
         {"0:Q1|||||", "1:Q2|||||"}},
        {"docx: first of two tables, paragraphs, tabs and breaks",
         Docx("<w:p/>" + Tbl({Tr({"题目", "选项", "解析"}), Tr({"Q1", "A\n\nB", wordTabs})}) +
              Tbl({Tr({"题目"}), Tr({"other"})})),
         "t.docx",
         {"0:Q1||A/B||a\tb\nc\nd|"}},
        {"docx: nested table is part of its cell",
         Docx(Tbl({Tr({"Question", "Analysis"}), Tr({"Q1", nested}), Tr({"Q2", ""})})),
         "t.Docx",
         {"0:Q1||||outer\ninner|", "1:Q2|||||"}},
        {"docx: merged header cell spans grid columns",
         Docx(Tbl({Tr({Tc("题目", span2), "答案"}), Tr({"Q", "note", "D"})})),
         "t.docx",
         {"0:Q|||D||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal here is recorded as a failure of this one case and the loop goes on. Without
        // the catch, the first SiteError would end the test and hide the results of the later
        // cases.
        try {
            EXPECT_EQ(Render(site::ReadQuestionTemplate(c.bytes, c.fileName)), c.expected);
        } catch (const site::SiteError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// One refused file. Entries that leave out limits are read with the default limits. The expected
// text is held as a bare pointer, so a message built at run time must live in a string that
// outlasts the case list.
struct ErrorCase {
    const char* name;
    std::string bytes;
    const char* fileName;
    const char* expected; // the whole message
    site::ReaderLimits limits = {};
};

TEST(QuestionTemplate, RefusesBadTemplates) {
    site::ReaderLimits small;
    small.maxUnpackedBytes = 1u << 20;
    // The case for this limit has a header and three questions, so it is over 2 whether or not the
    // header is counted.
    site::ReaderLimits fewRows;
    fewRows.maxRows = 2;
    site::ReaderLimits tinyFile;
    tinyFile.maxFileBytes = 100;
    const std::string header = Cells(1, {"题目", "媒体文件"});
    // Puts the name under test second in its cell, after a valid one, and in row 3, after a valid
    // row. The message must then pick out both the right row and the right name within the list.
    auto media = [&](const std::string& name) {
        return Xlsx(header + Cells(2, {"Q1", "ok.mp3"}) + Cells(3, {"Q2", "a.mp3;" + name}));
    };
    // The 200000 opened elements are closed again, so the XML is well formed and the refusal has
    // to come from the depth, not from mismatched tags.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<w:x>";
    for (int i = 0; i < 200000; ++i)
        deep += "</w:x>";
    std::vector<Part> bomb = XlsxParts(Cells(1, {"题目"}) + Cells(2, {"Q"}));
    // Part 4 is the sheet, as the messages naming sheet2.xml show. The 12 is the length of
    // "</worksheet>", so 2 MiB of spaces go in ahead of the closing tag: harmless as XML, but
    // twice the 1 MiB that `small` allows.
    bomb[4].data.insert(bomb[4].data.size() - 12, std::string(2u << 20, ' '));
    std::vector<Part> lying = bomb;
    // The same oversized sheet now claims 1000 bytes, which is within the limit. A check of the
    // claimed size alone would let it pass; the mismatch has to be found while unpacking, and it
    // is reported as damage instead of as a size over the limit.
    lying[4].lyingSize = true;
    lying[4].claimedSize = 1000;

    // Rows are named by their number in the sheet, not by a count of rows present: the row without
    // a title is written as row 4 with row 3 absent, and the message says 4. Oversized cells are
    // named by column letter in a workbook and by column number in a document.
    const std::vector<ErrorCase> cases = {
        {"missing title header", Xlsx(Cells(1, {"Type", "答案"}) + Cells(2, {"a", "b"})), "t.xlsx",
         "模板缺少“题目”列"},
        {"two title columns", Xlsx(Cells(1, {"题目", "question"}) + Cells(2, {"a", "b"})), "t.xlsx",
         "模板中有两个“题目”列，请只保留一个"},
        {"row without a title but with other content",
         Xlsx(Cells(1, {"题目", "答案"}) + Cells(2, {"Q", "A"}) + Cells(4, {" ", "B"})), "t.xlsx",
         "第4行没有填写题目"},
        {"docx row without a title",
         Docx(Tbl({Tr({"题目", "答案"}), Tr({"Q", "A"}), Tr({"", "B"})})), "t.docx",
         "第3行没有填写题目"},
        {"1 MB cell",
         Xlsx(Cells(1, {"题目", "解析"}) + Cells(2, {"Q", std::string(1u << 20, 'x')})), "t.xlsx",
         "第2行B列的内容过长（超过64 KB）"},
        {"1 MB docx cell", Docx(Tbl({Tr({"题目"}), Tr({"Q"}), Tr({std::string(1u << 20, 'x')})})),
         "t.docx", "第3行第1列的内容过长（超过64 KB）"},
        {"header only", Xlsx(Cells(1, {"题目", "答案"})), "t.xlsx", "模板中没有题目"},
        {"empty sheet", Xlsx(""), "t.xlsx", "模板是空的"},
        {"docx cell nested too deep for a recursive walk",
         Docx(Tbl({Tr({"题目"}), Tr({"<w:tc>" + deep + "</w:tc>"})})), "t.docx",
         "Word文档（.docx）的结构嵌套过深，无法读取"},
        {"docx without a table", Docx("<w:p><w:r><w:t>题目</w:t></w:r></w:p>"), "t.docx",
         "文档中没有表格，请把题目填写在表格中"},
        {"not a zip", "题目,答案\nQ,A\n", "t.xlsx", "文件不是有效的Excel工作簿（.xlsx）"},
        {"old binary format", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", "t.docx",
         "文件不是有效的Word文档（.docx）（可能是旧版格式或设置了密码），请另存为Word文档（."
         "docx）"},
        {"a document renamed to .xlsx", Docx(Tbl({Tr({"题目"}), Tr({"Q"})})), "t.xlsx",
         "文件不是有效的Excel工作簿（.xlsx）"},
        {"a workbook renamed to .docx", Xlsx(Cells(1, {"题目"}) + Cells(2, {"Q"})), "t.docx",
         "文件不是有效的Word文档（.docx）"},
        {"other file kind", Xlsx(Cells(1, {"题目"})), "t.xls", "模板只能是 .xlsx 或 .docx 文件"},
        {"file over its limit", Xlsx(Cells(1, {"题目"})), "t.xlsx", "模板文件超过上限（100 字节）",
         tinyFile},
        {"part over the unpacked limit", Zip(bomb), "t.xlsx", "文件解压后超过上限（1 MB）", small},
        {"part whose header understates its size", Zip(lying), "t.xlsx",
         "Excel工作簿（.xlsx）已损坏，无法读取其中的 xl/worksheets/sheet2.xml", small},
        {"too many rows",
         Xlsx(Cells(1, {"题目"}) + Cells(2, {"a"}) + Cells(3, {"b"}) + Cells(4, {"c"})), "t.xlsx",
         "行数超过上限（2行）", fewRows},
        {"shared string index out of range", Xlsx(XRow(1, Ss("A1", 5))), "t.xlsx",
         "Excel工作簿（.xlsx）已损坏：第1行A列引用了不存在的文字"},
        {"media name climbing out", media("../secret.mp3"), "t.xlsx",
         "第3行的媒体文件名“../secret.mp3”无效：只能填写媒体文件夹中的文件名，不能带路径"},
        {"media name with a folder", media("sub/a.mp3"), "t.xlsx",
         "第3行的媒体文件名“sub/a.mp3”无效：只能填写媒体文件夹中的文件名，不能带路径"},
        {"media name with a backslash", media("sub\\a.mp3"), "t.xlsx",
         "第3行的媒体文件名“sub\\a.mp3”无效：只能填写媒体文件夹中的文件名，不能带路径"},
        {"absolute media name", media("/etc/passwd"), "t.xlsx",
         "第3行的媒体文件名“/etc/passwd”无效：只能填写媒体文件夹中的文件名，不能带路径"},
        {"media name with a drive", media("C:a.mp3"), "t.xlsx",
         "第3行的媒体文件名“C:a.mp3”无效：只能填写媒体文件夹中的文件名，不能带路径"},
        {"media name that is the parent", media(".."), "t.xlsx",
         "第3行的媒体文件名“..”无效：只能填写媒体文件夹中的文件名，不能带路径"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.bytes, c.fileName, c.limits), c.expected);
    }
}

// A small file whose XML holds millions of empty elements is refused by its element count, in
// the sheet and in the shared strings alike, long before its bytes run out.
TEST(QuestionTemplate, RefusesFilesOfTooManyElements) {
    // One element takes 4 bytes, so 5000000 of them make about 20 MB of XML that repeats one
    // pattern and compresses to very little.
    auto empties = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "<x/>";
        return s;
    };
    const std::string bomb =
        Zip(XlsxParts(Cells(1, {"题目"}) + Cells(2, {"Q"}) + empties(5000000)));
    // The other parts with a lowered count: the same rule, at a tenth of the cost.
    const std::string many = empties(200000);
    // The sheet itself has just two cells, so the count of 100000 can be passed only through the
    // 200000 elements that follow the shared strings.
    const std::string sharedBomb = Zip(XlsxParts(XRow(1, Ss("A1", 0)) + XRow(2, Ss("A2", 1)),
                                                 "<si><t>题目</t></si><si><t>Q</t></si>" + many));
    const std::string docBomb = Docx(many + Tbl({Tr({"题目"}), Tr({"Q"})}));
    site::ReaderLimits lowered;
    lowered.maxElements = 100000;
    site::ReaderLimits few;
    few.maxElements = 30;
    auto tooMany = [](const std::string& n) {
        return "文件中的内容过于繁杂（超过" + n +
               "个XML元素），请删除多余的格式或空白单元格后再上传";
    };
    // These strings need names because the cases keep their c_str() pointers until the loop
    // compares them; pointers into temporaries would dangle by then.
    const std::string over4M = tooMany("4000000"), over100k = tooMany("100000"),
                      over30 = tooMany("30");
    const std::vector<ErrorCase> cases = {
        {"sheet of 5 million empty elements", bomb, "t.xlsx", over4M.c_str()},
        {"shared strings of many empty elements", sharedBomb, "t.xlsx", over100k.c_str(), lowered},
        {"document of many empty elements", docBomb, "t.docx", over100k.c_str(), lowered},
        {"an ordinary template over a lowered count",
         Xlsx(Cells(1, {"题目", "答案"}) + Cells(2, {"Q1", "A"}) + Cells(3, {"Q2", "B"}) +
              Cells(4, {"Q3", "C"}) + Cells(5, {"Q4", "D"})),
         "t.xlsx", over30.c_str(), few},
    };
    EXPECT_LT(bomb.size(), 256u << 10); // a small file
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.bytes, c.fileName, c.limits), c.expected);
    }
    // The same template within the count reads.
    few.maxElements = 400;
    EXPECT_EQ(site::ReadQuestionTemplate(Xlsx(Cells(1, {"题目"}) + Cells(2, {"Q1"})), "t.xlsx", few)
                  .questions.size(),
              1u);
}

// Office parts declare no document type; entity tricks in one are refused as damage.
TEST(QuestionTemplate, RefusesADocumentType) {
    // Entity b would expand to ten times ten characters, 100 in all, and nothing refers to it.
    // That is far too little to reach a size limit, so the refusal must come from the declaration
    // itself.
    const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
    std::vector<Part> parts = XlsxParts(Cells(1, {"题目"}) + Cells(2, {"Q"}));
    // Everything ahead of the root element is cut off first, so the part ends up with one XML
    // declaration, at its very start, and the document type is the one thing wrong with it.
    parts[4].data = laughs + parts[4].data.substr(parts[4].data.find("<worksheet"));
    EXPECT_EQ(ErrorOf(Zip(parts), "t.xlsx"),
              "Excel工作簿（.xlsx）已损坏，无法读取其中的 xl/worksheets/sheet2.xml");
}

// Readings run one per turn; a reading that finds every turn taken past its wait is refused
// with a sentence, and one that waits within its wait goes on once a turn is free.
TEST(QuestionTemplate, ReadingsTakeTurns) {
    const std::string good = Xlsx(Cells(1, {"题目"}) + Cells(2, {"Q1"}));
    site::office::ParseTurn::SetTurns(1);
    site::ReaderLimits brief;
    brief.turnWaitMs = 50;
    // An optional lets the test give the turn back in the middle of the function, by reset(),
    // instead of at the end of the scope.
    std::optional<site::office::ParseTurn> held;
    held.emplace(brief);
    // The single turn is held by this same thread, so the reading cannot get it however long it
    // waits; the 50 ms in `brief` keep the refusal quick.
    EXPECT_EQ(ErrorOf(good, "t.xlsx", brief), "服务器正忙于读取其他文件，请稍后再试");
    size_t read = 0;
    // This reading uses the default wait, which has to last until the reset below. The thread may
    // also start after the reset and find the turn free; both orders must give one question.
    // `read` needs no lock, since it is looked at after the join.
    std::thread waiter([&] { read = site::ReadQuestionTemplate(good, "t.xlsx").questions.size(); });
    held.reset();
    waiter.join();
    EXPECT_EQ(read, 1u);
    site::office::ParseTurn::SetTurns(0);
}

// Six readings at once with two turns: never more than two inside a reading.
TEST(QuestionTemplate, AtMostTheTurnsReadAtOnce) {
    // Shared by the six readings and guarded by m: `now` is how many are inside their first row,
    // `most` the highest value `now` has reached.
    struct Inside {
        std::mutex m;
        std::condition_variable cv;
        int now = 0, most = 0;
    } inside;
    // Each reading stays inside its first row until a third joins or a while has passed.
    class Lingering : public site::office::RowSink {
    public:
        explicit Lingering(Inside& in) : in_(in) {}
        bool Wants(size_t) const override { return true; }
        void Row(site::office::TableRow&) override {
            // Each reading has its own sink, so this counts the rows of one reading. Rows after
            // the first return at once, and a reading lingers a single time.
            if (seen_++)
                return;
            std::unique_lock lock(in_.m);
            // The count goes up before the maximum is taken, so a reading counts itself. The wait
            // below releases the mutex, which lets others in, and holds it again when it returns,
            // so the decrement is guarded too.
            in_.most = std::max(in_.most, ++in_.now);
            in_.cv.notify_all();
            // With two turns, `now` cannot pass 2 and the full 300 ms go by. A third reading let
            // in by mistake would raise it to 3 and wake the others early.
            in_.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return in_.now > 2; });
            --in_.now;
        }

    private:
        Inside& in_;
        int seen_ = 0;
    };
    const std::string good = Xlsx(Cells(1, {"题目"}) + Cells(2, {"Q1"}));
    site::office::ParseTurn::SetTurns(2);
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
        readers.emplace_back([&] {
            Lingering sink(inside);
            // The test takes no turn of its own, so the limit it measures must be applied inside
            // ReadXlsxRows. Six readings in pairs need about 900 ms, which the default wait has to
            // cover.
            site::office::ReadXlsxRows(good, {}, sink);
        });
    for (auto& t : readers)
        t.join();
    site::office::ParseTurn::SetTurns(0);
    // Exactly 2 is asked for: 3 would mean the limit leaks, and 1 that readings run singly
    // although two turns exist.
    EXPECT_EQ(inside.most, 2);
}

TEST(QuestionTemplate, RemarksNameSkippedRowsAndIgnoredColumns) {
    // Row 3 empty, 5-6 absent, 8 blank; trailing formatted rows are no news to the teacher.
    const auto parse = site::ReadQuestionTemplate(
        Xlsx(Cells(1, {"题目", "备注", "分值"}) + Cells(2, {"Q1", "note only"}) +
             Cells(3, {"", "note only"}) + Cells(4, {"Q2"}) + Cells(7, {"Q3"}) + Cells(8, {" "}) +
             Cells(9, {"Q4"}) + XRow(10, "<c r=\"A10\" s=\"1\"/>") + Cells(11, {" "})),
        "t.xlsx");
    EXPECT_EQ(parse.questions.size(), 4u);
    // Row 3 does hold text, but under a header that is not recognised, so it counts as empty.
    // Neighbouring rows merge into a range, and rows 10 and 11 go unmentioned because no question
    // follows them.
    EXPECT_EQ(parse.remarks, (std::vector<std::string>{"第3、5-6、8行是空行，已跳过",
                                                       "未识别的列已忽略：“备注”、“分值”"}));
}

TEST(QuestionTemplate, SampleTemplateReadsBackAsItsTwoQuestions) {
    const std::string sample = site::SampleTemplateXlsx();
    const auto parse = site::ReadQuestionTemplate(sample, "示例模板.xlsx");
    // Asserted, not just expected, because the lines below index both questions.
    ASSERT_EQ(parse.questions.size(), 2u);
    EXPECT_TRUE(parse.remarks.empty());
    EXPECT_EQ(parse.questions[0].media, std::vector<std::string>{"听力1.mp3"});
    EXPECT_EQ(parse.questions[1].media, std::vector<std::string>{"实验1.mp4"});
    for (const auto& q : parse.questions) {
        EXPECT_FALSE(q.title.empty());
        EXPECT_EQ(q.options.size(), 3u);
        EXPECT_FALSE(q.answer.empty());
    }
    // Two calls must give identical bytes, so nothing that varies from one call to the next may
    // enter the file.
    EXPECT_EQ(site::SampleTemplateXlsx(), sample);
}

} // namespace
