/*
 * Follows a question from typed text to points: a type's text becomes a Kind, option lines become
 * lettered options, a typed key and a sent answer are each brought to a canonical string, and
 * grading compares the two strings. Choices are held as sorted, distinct capital letters,
 * true/false as T or F, and blanks as JSON, where the key has an array of accepted texts per blank
 * and the answer one string per blank. Most tests walk a table in one loop, with a trace that
 * names the failing row. The last test chains the real functions, so a format changed on one side
 * only shows up there.
 */
#include "site/core/QuestionKinds.h"

#include <gtest/gtest.h>

using site::Kind;

namespace {

// The options behind the key tests. Refusal sentences quote their range ("A to D"), so adding or
// removing one here changes the texts expected below.
std::vector<site::Option> Abcd() {
    return site::ParseOptions({"A. one", "B. two", "C. three", "D. four"});
}

// The whole text has to match once case, outer blanks, letter width and the hyphen or space
// between words are evened out. One trailing 题 is optional, but a second one, or the s of
// "singles", makes the type Unknown. So does 选择 alone, which does not tell single from multiple.
TEST(QuestionKinds, KindOfTypeReadsChineseAndEnglish) {
    const std::vector<std::pair<const char*, Kind>> cases = {
        {"单选", Kind::Single},
        {"单选题", Kind::Single},
        {" 单项选择题 ", Kind::Single},
        {"Single Choice", Kind::Single},
        {"single-choice", Kind::Single},
        {"ｓｉｎｇｌｅ", Kind::Single}, // full-width letters
        {"多选题", Kind::Multiple},
        {"多项选择", Kind::Multiple},
        {"MULTIPLE", Kind::Multiple},
        {"判断题", Kind::TrueFalse},
        {"True/False", Kind::TrueFalse},
        {"true or false", Kind::TrueFalse},
        {"填空", Kind::Fill},
        {"Fill in the blanks", Kind::Fill},
        {"问答题", Kind::Short},
        {"简答", Kind::Short},
        {"Essay", Kind::Short},
        {"short answer", Kind::Short},
        {"口语题", Kind::Spoken},
        {"录音", Kind::Spoken},
        {"Oral", Kind::Spoken},
        {"", Kind::Unknown},
        {"题", Kind::Unknown},
        {"选择", Kind::Unknown},
        {"singles", Kind::Unknown},
        {"单选题题", Kind::Unknown},
    };
    for (const auto& [type, kind] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(site::KindOfType(type), kind);
    }
}

TEST(QuestionKinds, KindNamesRoundTrip) {
    // Unknown is left out of this loop because its name is the empty string; the lines after the
    // loop check it separately.
    for (Kind k :
         {Kind::Single, Kind::Multiple, Kind::TrueFalse, Kind::Fill, Kind::Short, Kind::Spoken})
        EXPECT_EQ(site::KindFromName(site::KindName(k)), k) << site::KindName(k);
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(site::KindName(Kind::Unknown), "");
    EXPECT_EQ(site::KindFromName(""), Kind::Unknown);
    EXPECT_EQ(site::KindFromName("Single"), Kind::Unknown); // names are exact
}

TEST(QuestionKinds, ParseOptionsTakesLettersAndTheirMarks) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> options; // letter, text
    };
    const std::vector<Case> cases = {
        {"ASCII and Chinese marks",
         {"A. 苹果", "B、香蕉", "C．梨", "D:桃", "E：李", "F) 杏"},
         {{"A", "苹果"}, {"B", "香蕉"}, {"C", "梨"}, {"D", "桃"}, {"E", "李"}, {"F", "杏"}}},
        {"parentheses, full-width too",
         {"(A) red", "（B）green", "（Ｃ） blue"},
         {{"A", "red"}, {"B", "green"}, {"C", "blue"}}},
        {"full-width letter; the text keeps its own characters",
         {"Ａ．ＡＢＣ公司", "ｂ. low"},
         {{"A", "ＡＢＣ公司"}, {"B", "low"}}},
        {"lines without a letter take their position's",
         {"yes", "no", "C. maybe"},
         {{"A", "yes"}, {"B", "no"}, {"C", "maybe"}}},
        {"a blank after the position's own letter only",
         {"A apple", "I think so", "C cherry"},
         {{"A", "apple"}, {"B", "I think so"}, {"C", "cherry"}}},
        {"a lowercase letter with a blank is text",
         {"a cat", "b dog"},
         {{"A", "a cat"}, {"B", "b dog"}}},
        {"blanks around the text squeezed", {"  A.   wide\u3000 gap  "}, {{"A", "wide gap"}}},
        {"a letter alone", {"A", "B."}, {{"A", ""}, {"B", ""}}},
        {"explicit letters kept even out of order", {"B. x", "A. y"}, {{"B", "x"}, {"A", "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = site::ParseOptions(c.lines);
        // Ends the test on a size mismatch, so the loop below cannot index past the end of the
        // expected options.
        ASSERT_EQ(got.size(), c.options.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].letter, c.options[i].first) << i;
            EXPECT_EQ(got[i].text, c.options[i].second) << i;
        }
    }
}

// Row type shared by the test of accepted keys and the test of refused ones. An accepted row has
// an empty why, a refused row a null key.
struct KeyCase {
    Kind kind;
    const char* answer;
    const char* key; // nullptr: refused
    const char* why; // the sentence of a refusal
};

// Letters are folded to ASCII capitals, separators dropped, then sorted and made distinct: "Ｄ、Ｂ，a"
// gives "ABD" and "aa;b" gives "AB". In a fill key ";" parts the blanks and "|" the accepted texts
// of one blank. So " a  b | |c ;d;" gives two blanks: the empty alternative and the empty end
// after the last ";" are dropped, and inner blanks are squeezed to one. Short and spoken questions
// may have an empty key, as no automatic grading depends on it.
TEST(QuestionKinds, NormaliseKeyReadsEveryFormat) {
    const std::vector<KeyCase> cases = {
        {Kind::Single, "B", "B", ""},
        {Kind::Single, " ｂ ", "B", ""},
        {Kind::Single, "(C)", "C", ""},
        {Kind::Multiple, "A,C", "AC", ""},
        {Kind::Multiple, "CA", "AC", ""},
        {Kind::Multiple, "A C", "AC", ""},
        {Kind::Multiple, "Ｄ、Ｂ，a", "ABD", ""},
        {Kind::Multiple, "aa;b", "AB", ""},
        {Kind::Multiple, "B", "B", ""},
        {Kind::TrueFalse, "对", "T", ""},
        {Kind::TrueFalse, "正确", "T", ""},
        {Kind::TrueFalse, "√", "T", ""},
        {Kind::TrueFalse, "✓", "T", ""},
        {Kind::TrueFalse, "True", "T", ""},
        {Kind::TrueFalse, "ｙｅｓ", "T", ""},
        {Kind::TrueFalse, "是", "T", ""},
        {Kind::TrueFalse, "错", "F", ""},
        {Kind::TrueFalse, "错误", "F", ""},
        {Kind::TrueFalse, "×", "F", ""},
        {Kind::TrueFalse, "✗", "F", ""},
        {Kind::TrueFalse, " f ", "F", ""},
        {Kind::TrueFalse, "NO", "F", ""},
        {Kind::TrueFalse, "否", "F", ""},
        {Kind::Fill, "x", R"([["x"]])", ""},
        {Kind::Fill, "x|X2; y", R"([["x","X2"],["y"]])", ""},
        {Kind::Fill, "北京；上海｜沪", R"([["北京"],["上海","沪"]])", ""},
        {Kind::Fill, " a  b | |c ;d;", R"([["a b","c"],["d"]])", ""},
        {Kind::Short, "  Any reference\ntext  ", "Any reference\ntext", ""},
        {Kind::Short, "", "", ""},
        {Kind::Spoken, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(site::KindName(c.kind)) + " " + c.answer);
        // Starts non-empty so that the check below proves a success clears the message left by an
        // earlier call.
        std::string why = "stale";
        auto key = site::NormaliseKey(c.kind, c.answer, Abcd(), why);
        // Must stop here on a refusal, since the next line dereferences the optional.
        ASSERT_TRUE(key) << why;
        EXPECT_EQ(*key, c.key);
        EXPECT_EQ(why, "");
    }
}

// Each refusal carries a full sentence, compared word for word. A key of separators only, such as
// "," or " | ", counts as empty. An empty blank is refused when another follows it: "x;;y" names
// blank 2, whereas a trailing ";" is accepted in the test above. The byte \xff cannot occur in
// UTF-8, hence "not valid text".
TEST(QuestionKinds, NormaliseKeyRefusesWhatDoesNotFit) {
    const std::vector<KeyCase> cases = {
        {Kind::Single, "", nullptr, "The key is empty; it must name the correct option."},
        {Kind::Single, "AB", nullptr, "A single-choice key names one option; this one names AB."},
        {Kind::Single, "E", nullptr, "The key names option E, but the options go from A to D."},
        {Kind::Single, "1", nullptr,
         "The key must be option letters (A to D); it has other characters."},
        {Kind::Multiple, "A, 对", nullptr,
         "The key must be option letters (A to D); it has other characters."},
        {Kind::Multiple, ",", nullptr, "The key is empty; it must name the correct option."},
        {Kind::Multiple, "ACF", nullptr, "The key names option F, but the options go from A to D."},
        {Kind::TrueFalse, "maybe", nullptr, "A true/false key is 对 or 错 (T or F)."},
        {Kind::TrueFalse, "", nullptr, "A true/false key is 对 or 错 (T or F)."},
        {Kind::Fill, "", nullptr,
         "The key is empty; give the text of each blank, separated by \";\"."},
        {Kind::Fill, " | ", nullptr,
         "The key is empty; give the text of each blank, separated by \";\"."},
        {Kind::Fill, "x;;y", nullptr, "Blank 2 of the key is empty."},
        {Kind::Fill, "bad \xff", nullptr, "The key is not valid text."},
        {Kind::Unknown, "A", nullptr,
         "The question's type is none of single choice, multiple choice, true/false, fill in "
         "the blank, short answer or spoken answer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(site::KindName(c.kind)) + " " + c.answer);
        std::string why;
        EXPECT_FALSE(site::NormaliseKey(c.kind, c.answer, Abcd(), why));
        EXPECT_EQ(why, c.why);
    }
}

// The options are judged as well as the key. "B. x", "A. y" does contain an option A, yet key "A"
// is refused because the letters must run in order from A. The 27 lines go one past Z, the last
// letter a position can have.
TEST(QuestionKinds, ChoiceKeysNeedOptionsLetteredInOrder) {
    struct Case {
        std::vector<std::string> lines;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{}, "A choice question needs options; this one has none."},
        {{"B. x", "A. y"},
         "The options must be lettered A, B, C ... in order; option 1 is lettered B."},
        {{"A. x", "C. y"},
         "The options must be lettered A, B, C ... in order; option 2 is lettered C."},
        {std::vector<std::string>(27, "x"),
         "A choice question can have at most 26 options (A to Z)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both choice kinds must give the same sentence for the same bad options.
        for (Kind k : {Kind::Single, Kind::Multiple}) {
            std::string why;
            EXPECT_FALSE(site::NormaliseKey(k, "A", site::ParseOptions(c.lines), why));
            EXPECT_EQ(why, c.why);
        }
    }
    // Options without letters count as lettered by position.
    std::string why;
    // An optional compares unequal to a value when it is empty, so a refusal fails this check
    // without a dereference.
    EXPECT_EQ(site::NormaliseKey(Kind::Single, "B", site::ParseOptions({"x", "y"}), why), "B");
}

// Counts the outer array, not the accepted texts: [["x","X2"],["y"]] holds three texts but two
// blanks. Text that is not JSON, or JSON that is not an array, counts 0 instead of raising an
// error.
TEST(QuestionKinds, BlankCountOfAKey) {
    EXPECT_EQ(site::BlankCount(R"([["x","X2"],["y"]])"), 2u);
    EXPECT_EQ(site::BlankCount(R"([["x"]])"), 1u);
    EXPECT_EQ(site::BlankCount("not json"), 0u);
    EXPECT_EQ(site::BlankCount(R"({"a":1})"), 0u);
}

// Three outcomes must stay apart: a canonical answer, no value for a malformed one, and an empty
// string for an answer taken back. Empty input therefore skips the checks of its kind; a fill
// answer of "" passes although two blanks are expected.
TEST(QuestionKinds, NormaliseAnswer) {
    struct Case {
        Kind kind;
        const char* value;
        // The option count bounds the letters, 4 allowing A to D. The blank count is the exact
        // length the JSON array must have, so ["a"] against 2 is malformed. Kinds that use neither
        // pass 0.
        size_t options, blanks;
        const char* want; // nullptr: malformed
    };
    // One byte over the limit of 20000. It needs a name of its own because the table keeps only a
    // pointer into it, so it has to outlive the loop.
    const std::string longText(20001, 'x');
    const std::vector<Case> cases = {
        {Kind::Single, "B", 4, 0, "B"},
        {Kind::Single, "ｃ", 4, 0, "C"},
        {Kind::Single, "E", 4, 0, nullptr},
        {Kind::Single, "AB", 4, 0, nullptr},
        {Kind::Single, "?", 4, 0, nullptr},
        {Kind::Multiple, "CA", 4, 0, "AC"},
        {Kind::Multiple, "D,B,B", 4, 0, "BD"},
        {Kind::Multiple, "AE", 4, 0, nullptr},
        {Kind::TrueFalse, "T", 0, 0, "T"},
        {Kind::TrueFalse, "F", 0, 0, "F"},
        {Kind::TrueFalse, "X", 0, 0, nullptr},
        {Kind::Fill, R"(["a", "b"])", 0, 2, R"(["a","b"])"},
        {Kind::Fill, R"(["a"])", 0, 2, nullptr},
        {Kind::Fill, R"(["a", 2])", 0, 2, nullptr},
        {Kind::Fill, "a;b", 0, 2, nullptr},
        {Kind::Short, "free text\n", 0, 0, "free text\n"},
        {Kind::Short, longText.c_str(), 0, 0, nullptr},
        {Kind::Short, "bad \xc3", 0, 0, nullptr},
        {Kind::Spoken, "recordings/7/3-2.webm", 0, 0, "recordings/7/3-2.webm"},
        {Kind::Spoken, "/etc/passwd", 0, 0, nullptr},
        {Kind::Spoken, "recordings/../../x", 0, 0, nullptr},
        {Kind::Unknown, "A", 4, 0, nullptr},
        // An empty value withdraws the answer.
        {Kind::Single, "", 4, 0, ""},
        {Kind::Fill, "", 0, 2, ""},
        {Kind::Short, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        // The value is cut to 40 bytes to keep the 20001-byte row from flooding a failure message.
        SCOPED_TRACE(std::string(site::KindName(c.kind)) + " " +
                     std::string(c.value).substr(0, 40));
        auto got = site::NormaliseAnswer(c.kind, c.value, c.options, c.blanks);
        if (!c.want) {
            // The streamed part is evaluated only when the expectation fails, that is, when got
            // does hold a value.
            EXPECT_FALSE(got) << *got;
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.want);
        }
    }
    // Exactly 20000 bytes are taken.
    EXPECT_TRUE(site::NormaliseAnswer(Kind::Short, std::string(20000, 'x'), 0, 0));
}

// Points are integers and shares round down: one of three letters at 2000 gives 666. Fill
// questions always earn by the blank, even under the plain rules, while multiple choice does so
// only with partialCredit, where a single wrong letter brings the result to 0. Short and spoken
// answers give no value, which is not the same as 0: the points are still to be set by a teacher.
TEST(QuestionKinds, GradeAnswer) {
    struct Case {
        const char* name;
        Kind kind;
        const char* key;
        const char* answer;
        int points;
        site::GradeRules rules;
        std::optional<int> want;
    };
    // The variants each switch on one rule, so a row shows the effect of that rule alone. With
    // cased, "new york" misses "New York" but "ABC" matches, giving 1000 of 2000. Leaving plain
    // without an initialiser compiles only while the members of GradeRules have defaults, because
    // it is const.
    const site::GradeRules plain, partial{.partialCredit = true}, cased{.caseSensitive = true};
    const std::vector<Case> cases = {
        {"single right", Kind::Single, "B", "B", 2000, plain, 2000},
        {"single wrong", Kind::Single, "B", "C", 2000, plain, 0},
        {"single unanswered", Kind::Single, "B", "", 2000, plain, 0},
        {"true/false right", Kind::TrueFalse, "F", "F", 1000, plain, 1000},
        {"true/false wrong", Kind::TrueFalse, "F", "T", 1000, plain, 0},
        {"multiple exact", Kind::Multiple, "ACD", "ACD", 3000, plain, 3000},
        {"multiple short of one, all or nothing", Kind::Multiple, "ACD", "AC", 3000, plain, 0},
        {"multiple partial: two of three", Kind::Multiple, "ACD", "AC", 3000, partial, 2000},
        {"multiple partial rounds down", Kind::Multiple, "ACD", "A", 2000, partial, 666},
        {"multiple partial: a wrong letter costs all", Kind::Multiple, "ACD", "ABCD", 3000, partial,
         0},
        {"multiple partial: all", Kind::Multiple, "ACD", "ACD", 3000, partial, 3000},
        {"multiple partial unanswered", Kind::Multiple, "ACD", "", 3000, partial, 0},
        {"fill all blanks", Kind::Fill, R"([["x","X2"],["y"]])", R"(["X2","y"])", 2000, plain,
         2000},
        {"fill one of two", Kind::Fill, R"([["x","X2"],["y"]])", R"(["x","z"])", 2000, plain, 1000},
        {"fill one of three rounds down", Kind::Fill, R"([["a"],["b"],["c"]])", R"(["a","",""])",
         1000, plain, 333},
        {"fill normalised: blanks, widths, case", Kind::Fill, R"([["New  York"],["ABC"]])",
         "[\"  new\\u3000york \",\"ａｂｃ\"]", 2000, plain, 2000},
        {"fill case-sensitive", Kind::Fill, R"([["New York"],["ABC"]])", R"(["new york","ABC"])",
         2000, cased, 1000},
        {"fill malformed answer", Kind::Fill, R"([["x"]])", "x", 1000, plain, 0},
        {"fill empty answer", Kind::Fill, R"([["x"]])", "", 1000, plain, 0},
        {"short is the teacher's", Kind::Short, "ref", "text", 5000, plain, std::nullopt},
        {"spoken is the teacher's", Kind::Spoken, "", "recordings/1/1-1.webm", 5000, plain,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(site::GradeAnswer(c.kind, c.key, c.answer, c.points, c.rules), c.want);
    }
}

// A key and an answer read from what a teacher typed and an examinee sent grade as expected.
TEST(QuestionKinds, KeyAndAnswerMeetInGrading) {
    // Both sides come out as "AC", from "C、A" and from "ca", which is why grading can compare them
    // directly.
    std::string why;
    auto key = site::NormaliseKey(Kind::Multiple, "C、A", Abcd(), why);
    auto answer = site::NormaliseAnswer(Kind::Multiple, "ca", 4, 0);
    ASSERT_TRUE(key && answer);
    EXPECT_EQ(site::GradeAnswer(Kind::Multiple, *key, *answer, 2000, {}), 2000);
    // No options are passed, as a fill key does not look at them. The key becomes two blanks, the
    // second accepting either London or 伦敦.
    auto fill = site::NormaliseKey(Kind::Fill, "Paris；London|伦敦", {}, why);
    ASSERT_TRUE(fill);
    // The expected number of blanks is taken from the key itself, here 2, so the answer's array is
    // measured against the key that will grade it.
    auto given =
        site::NormaliseAnswer(Kind::Fill, R"(["paris","伦敦"])", 0, site::BlankCount(*fill));
    ASSERT_TRUE(given);
    EXPECT_EQ(site::GradeAnswer(Kind::Fill, *fill, *given, 4000, {}), 4000);
}

} // namespace
