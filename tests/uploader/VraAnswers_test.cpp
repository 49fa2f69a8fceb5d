/*
 * Pins down how raw server answers become typed results, without network, client or threads. Each
 * test passes literal bodies, and for logins an HTTP status too, to a free function and compares
 * the struct that comes back. The answer tests walk from login through template parse to the paged
 * duplicate check and import, where a page also says whether to go on. The remaining tests cover
 * the helpers for percentages, index lists and the showing of server text. Most tests are tables
 * whose rows carry a label, so that a failed expectation names its row.
 */
#include "uploader/core/VraAnswers.h"

#include <gtest/gtest.h>

using namespace vra;

namespace {
// One quota is a JSON number and the other a quoted string, so every test that uses this body also
// checks that both spellings are read. The table below pairs it with bad statuses as well, to show
// that a perfect body does not rescue them.
const std::string kOkLogin = R"({"status":"ok","sessionid":"sid","sessiontoken":"tk",
    "spaceused":5000000000,"spaceavailable":"1099511627781","name":"张三","headImg":"h.png",
    "plan":"pro"})";
}

// The status is judged before the body: 500 and 0 fail even with a complete answer. After that the
// error text picks the state, and "ok" still needs a non-empty session token and two numeric
// quotas. Name, picture and plan may be absent. In the escape row the whole title sequence, from
// ESC to BEL, shrinks to one "?", which leaves "?x".
TEST(LoginAnswerTest, MapsAnswersToStates) {
    struct Case {
        const char* what;
        long status;
        std::string body;
        TNWLoginState state;
        std::string msg; // "*" = any non-empty text
    } cases[] = {
        // The server's trouble is named, so that nobody resets a correct password.
        {"status 500", 500, kOkLogin, lsFailed, "服务器回答了 HTTP 500"},
        {"status 404", 404, "<h1>Not Found</h1>", lsFailed, "服务器回答了 HTTP 404"},
        {"status unreadable", 0, kOkLogin, lsFailed, "服务器回答了 HTTP 0"},
        {"not JSON", 200, "<html>busy</html>", lsFailed, "不正确的返回数据：<html>busy</html>"},
        {"JSON array", 200, "[1,2]", lsFailed, "不正确的返回数据：[1,2]"},
        {"escape sequences shown as ?", 200,
         "{\"status\":\"error\",\"error\":\"\\u001b]0;pwned\\u0007x\"}", lsFailed, "?x"},
        {"norights", 200, R"({"status":"error","error":"norights"})", lsNoRights, "norights"},
        {"new version", 200, R"({"status":"error","error":"need-new-version"})", lsNeedUpgrade,
         "need-new-version"},
        {"other error", 200, R"({"status":"error","error":"login-failed"})", lsFailed,
         "login-failed"},
        {"error missing", 200, R"({"status":"error"})", lsFailed, ""},
        {"status missing", 200, R"({"error":"x"})", lsFailed, "x"},
        {"no session token", 200, R"({"status":"ok","spaceused":1,"spaceavailable":2})", lsFailed,
         "*"},
        {"empty session token", 200,
         R"({"status":"ok","sessiontoken":"","spaceused":1,"spaceavailable":2})", lsFailed, "*"},
        {"no quota", 200, R"({"status":"ok","sessiontoken":"t","spaceused":1})", lsFailed, "*"},
        {"quota not a number", 200,
         R"({"status":"ok","sessiontoken":"t","spaceused":"lots","spaceavailable":2})", lsFailed,
         "*"},
        {"user data missing", 200,
         R"({"status":"ok","sessiontoken":"t","spaceused":1,"spaceavailable":2})", lsSuccess, ""},
        {"complete", 200, kOkLogin, lsSuccess, ""},
    };
    for (const auto& c : cases) {
        LoginAnswer a = InterpretLogin(c.status, c.body);
        EXPECT_EQ(a.state, c.state) << c.what;
        // The starred rows fix only that the user gets some explanation; its wording may change
        // without breaking the test.
        if (c.msg == "*")
            EXPECT_FALSE(a.msg.empty()) << c.what;
        else
            EXPECT_EQ(a.msg, c.msg) << c.what;
    }
}

// Both quotas are too large for 32 bits, so a narrow type anywhere on the way would show up here
// as a wrong number.
TEST(LoginAnswerTest, KeepsQuotasBeyond32BitsAndTheUserData) {
    LoginAnswer a = InterpretLogin(200, kOkLogin);
    // Stops the test on a failed login, as the fields below mean nothing then.
    ASSERT_EQ(a.state, lsSuccess);
    // Cut to 32 bits this would read 705032704.
    EXPECT_EQ(a.spaceused, 5000000000LL);
    // This is 2^40 + 5, sent as a string; cut to 32 bits only 5 would be left.
    EXPECT_EQ(a.spaceavailable, 1099511627781LL);
    EXPECT_EQ(a.sessionid, "sid");
    EXPECT_EQ(a.sessiontoken, "tk");
    EXPECT_EQ(a.name, "张三");
    EXPECT_EQ(a.headImg, "h.png");
    EXPECT_EQ(a.plan, "pro");
}

// Numbers may come quoted or bare: the count is "12", the first index is 4 and the second is "7".
// All three must end up as plain integers.
TEST(ParserAnswerTest, ReadsCountTokenRemarksAndDuplicates) {
    ParserAnswer a = InterpretParserFile(
        R"({"status":"ok","count":"12","token":"imp1","message":"<ul><li>第3题缺少答案</li></ul>",
            "duplicates":[{"title":"A","index":4},{"title":"B","index":"7"}]})");
    ASSERT_EQ(a.result.state, rsSuccess);
    EXPECT_EQ(a.parsed.count, 12);
    EXPECT_EQ(a.token, "imp1");
    // The remarks are kept with their markup, because they contain a list item; the next test
    // shows what happens without one.
    EXPECT_EQ(a.parsed.msg, "<ul><li>第3题缺少答案</li></ul>");
    // Asserted rather than expected, since indexing a shorter vector below would be undefined
    // behaviour.
    ASSERT_EQ(a.parsed.duplicates.size(), 2u);
    EXPECT_EQ(a.parsed.duplicates[0].title, "A");
    EXPECT_EQ(a.parsed.duplicates[0].index, 4);
    EXPECT_EQ(a.parsed.duplicates[1].title, "B");
    EXPECT_EQ(a.parsed.duplicates[1].index, 7);
}

// An absent, null or empty duplicates field means that there are none, but another type or one
// malformed element spoils the whole answer. The count 4294967296 is 2^32, which would turn into 0
// if it were cut to 32 bits instead of being range-checked.
TEST(ParserAnswerTest, MapsEdgeAnswers) {
    struct Case {
        const char* what;
        std::string body;
        TNWPostResultState state;
        std::string msg; // "*" = any non-empty text
    } cases[] = {
        {"message without <li>", R"({"status":"ok","count":1,"token":"t","message":"解析完成"})",
         rsSuccess, ""},
        {"empty duplicates", R"({"status":"ok","count":1,"token":"t","duplicates":[]})", rsSuccess,
         ""},
        {"null duplicates", R"({"status":"ok","count":1,"token":"t","duplicates":null})", rsSuccess,
         ""},
        // An answer arrived: garbage is the server's fault, not the network's.
        {"not JSON", "Fatal error: out of memory", rsError, "*"},
        {"empty body", "", rsError, "*"},
        {"refused", R"({"status":"error","error":"模板格式不正确"})", rsError, "模板格式不正确"},
        {"refused without text", R"({"status":"fail"})", rsError, "*"},
        {"no count", R"({"status":"ok","token":"t"})", rsError, "*"},
        {"count out of range", R"({"status":"ok","count":4294967296,"token":"t"})", rsError, "*"},
        {"no token", R"({"status":"ok","count":3})", rsError, "*"},
        {"duplicates not a list", R"({"status":"ok","count":3,"token":"t","duplicates":{}})",
         rsError, "*"},
        {"duplicate without index",
         R"({"status":"ok","count":3,"token":"t","duplicates":[{"title":"x"}]})", rsError, "*"},
        {"duplicate not an object", R"({"status":"ok","count":3,"token":"t","duplicates":[1]})",
         rsError, "*"},
    };
    for (const auto& c : cases) {
        ParserAnswer a = InterpretParserFile(c.body);
        EXPECT_EQ(a.result.state, c.state) << c.what;
        if (c.msg == "*")
            EXPECT_FALSE(a.result.msg.empty()) << c.what;
        else
            EXPECT_EQ(a.result.msg, c.msg) << c.what;
        // A failure must not leave half an answer behind. The row with "duplicates":{} has a valid
        // count and token, yet the token must come back empty, so that no caller goes on with an
        // import that was refused.
        if (a.result.state != rsSuccess) {
            EXPECT_TRUE(a.parsed.duplicates.empty()) << c.what;
            EXPECT_TRUE(a.token.empty()) << c.what;
        }
    }
    // The table compares result.msg, the error text. This looks at parsed.msg, the remarks, which
    // must also be empty when the message holds no list item.
    EXPECT_EQ(InterpretParserFile(R"({"status":"ok","count":1,"token":"t","message":"解析完成"})")
                  .parsed.msg,
              "");
}

// Only "continue" and "finished" are known actions. Anything else ends the paging as a failure, so
// an unexpected word cannot keep a caller asking for pages.
TEST(PagingAnswerTest, DuplicatePagesContinueFinishOrFail) {
    struct Case {
        const char* what;
        std::string body;
        PageStep step;
        // Compared only where the step is Done; the value in the "continue" row is a filler.
        TNWPostResultState state;
        size_t duplicates;
    } cases[] = {
        {"continue", R"({"status":"ok","action":"continue"})", PageStep::Continue, rsError, 0},
        {"finished",
         R"({"status":"ok","action":"finished","duplicates":[{"index":3,"title":"Q"}]})",
         PageStep::Done, rsSuccess, 1},
        {"finished, none", R"({"status":"ok","action":"finished","duplicates":[]})", PageStep::Done,
         rsSuccess, 0},
        {"finished, field absent", R"({"status":"ok","action":"finished"})", PageStep::Done,
         rsSuccess, 0},
        {"refused", R"({"status":"error","error":"invalid-token"})", PageStep::Done, rsError, 0},
        {"not JSON", "<html>502</html>", PageStep::Done, rsError, 0},
        {"unknown action", R"({"status":"ok","action":"wait"})", PageStep::Done, rsError, 0},
        {"no action", R"({"status":"ok"})", PageStep::Done, rsError, 0},
        {"bad element", R"({"status":"ok","action":"finished","duplicates":[{"index":"x"}]})",
         PageStep::Done, rsError, 0},
    };
    for (const auto& c : cases) {
        DuplicatePage p = InterpretDuplicatePage(c.body);
        EXPECT_EQ(p.step, c.step) << c.what;
        if (c.step == PageStep::Done) {
            EXPECT_EQ(p.result.state, c.state) << c.what;
            if (c.state != rsSuccess) {
                EXPECT_FALSE(p.result.msg.empty()) << c.what;
            }
        }
        // Holds for failed rows too: the element with index "x" is not kept in part.
        EXPECT_EQ(p.duplicates.size(), c.duplicates) << c.what;
    }
    DuplicatePage p = InterpretDuplicatePage(R"({"status":"error","error":"invalid-token"})");
    EXPECT_EQ(p.result.msg, "invalid-token");
}

// Unlike the duplicate check, an import page must carry a count to succeed. With an unknown action
// the count of 5 survives beside the error, so the caller can still add those questions to its
// progress.
TEST(PagingAnswerTest, ImportPagesCarryTheirCount) {
    struct Case {
        const char* what;
        std::string body;
        PageStep step;
        TNWPostResultState state;
        // Empty means that the server gave no usable count, which is a failure; 0 is a valid count
        // and passes.
        std::optional<int64_t> count;
    } cases[] = {
        {"continue", R"({"status":"ok","action":"continue","count":300})", PageStep::Continue,
         rsError, 300},
        {"finished", R"({"status":"ok","action":"finished","count":50})", PageStep::Done, rsSuccess,
         50},
        {"finished with 0", R"({"status":"ok","action":"finished","count":0})", PageStep::Done,
         rsSuccess, 0},
        {"unknown action keeps the count", R"({"status":"ok","action":"x","count":5})",
         PageStep::Done, rsError, 5},
        {"no count", R"({"status":"ok","action":"finished"})", PageStep::Done, rsError,
         std::nullopt},
        {"refused", R"({"status":"error","error":"busy"})", PageStep::Done, rsError, std::nullopt},
        {"not JSON", "null", PageStep::Done, rsError, std::nullopt},
    };
    for (const auto& c : cases) {
        ImportPage p = InterpretImportPage(c.body);
        EXPECT_EQ(p.step, c.step) << c.what;
        if (c.step == PageStep::Done) {
            EXPECT_EQ(p.result.state, c.state) << c.what;
        }
        EXPECT_EQ(p.count, c.count) << c.what;
    }
}

// Exact halves go to the even neighbour: 12.5 gives 12 and 37.5 gives 38. A total of zero or less
// gives 100 without a division, and a negative imported count gives 0. The INT64_MAX row would
// overflow if the value were simply multiplied by 100 first.
TEST(ImportPercentTest, RoundsHalvesToEvenWithinZeroToHundred) {
    struct Case {
        int64_t imported, counts;
        int percent;
    } cases[] = {
        {300, 650, 46},
        {600, 650, 92},
        {650, 650, 100},
        {1, 8, 12},  // 12.5 -> 12
        {3, 8, 38},  // 37.5 -> 38
        {1, 200, 0}, // 0.5 -> 0
        {3, 200, 2}, // 1.5 -> 2
        {0, 650, 0},
        {5, 0, 100},
        {0, -1, 100},
        // A server that counts more than was sent never shows more than 100 %.
        {700, 650, 100},
        {3330, 10, 100},
        {INT64_MAX, 1, 100},
        {-5, 10, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImportPercent(c.imported, c.counts), c.percent) << c.imported << "/" << c.counts;
}

// No comma leads or trails, and an empty list gives an empty string.
TEST(JoinIndexesTest, JoinsWithCommas) {
    EXPECT_EQ(JoinIndexes({3, 7}), "3,7");
    EXPECT_EQ(JoinIndexes({3}), "3");
    EXPECT_EQ(JoinIndexes({}), "");
}

// The character takes three bytes in UTF-8, so the body is 600 bytes long and has to be shortened.
TEST(BadAnswerTextTest, QuotesLongAnswersShortWithoutSplittingCharacters) {
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += "错";
    std::string text = BadAnswerText(body);
    // The limit covers the wording around the quotation as well as the quotation itself.
    EXPECT_LT(text.size(), 400u);
    // Every quoted character is whole: the text is valid UTF-8 up to the ellipsis.
    size_t pos = text.find("错");
    ASSERT_NE(pos, std::string::npos);
    std::string quoted = text.substr(pos, text.rfind("…") - pos);
    // A cut inside a character would leave a remainder of 1 or 2.
    EXPECT_EQ(quoted.size() % 3, 0u);
}

// A whole escape sequence becomes a single "?", whether a title ends with BEL or with ESC and a
// backslash. For the one-character form U+009B only that character is replaced and the "2J" after
// it stays as harmless letters. Each invalid byte becomes U+FFFD, and a run of line breaks and
// tabs becomes one blank.
TEST(ShownTextTest, ServerTextCannotDriveTheTerminalOrFloodIt) {
    struct Case {
        const char* what;
        // The row with a NUL passes its length, 6, because the text would otherwise end at the
        // NUL. Some literals are split so that a hex escape does not swallow the letter or digit
        // after it.
        std::string in, out;
    } cases[] = {
        {"plain", "模板格式不正确", "模板格式不正确"},
        {"clear screen and title", "\x1b[2J\x1b[1;1Hhi\x1b]0;owned\x07!", "??hi?!"},
        {"title ended by ST", "a\x1b]2;t\x1b\\b", "a?b"},
        {"bell, backspace, NUL",
         std::string("a\x07\x08"
                     "b\0c",
                     6),
         "a??b?c"},
        {"C1 CSI",
         "a\xc2\x9b"
         "2Jb",
         "a?2Jb"},
        {"line breaks become one blank", "a\r\n\tb", "a b"},
        {"invalid UTF-8 replaced", "a\xff\xfe", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"escape at the end", "a\x1b", "a?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vra::ShownText(c.in), c.out) << c.what;
    // A 2 MB page is cut to a few hundred bytes, on a character boundary.
    std::string big;
    while (big.size() < 2 * 1024 * 1024)
        big += "错误";
    std::string shown = vra::ShownText(big);
    // The bound includes the ellipsis, which is itself three bytes long; the next two checks rely
    // on that.
    EXPECT_LE(shown.size(), 310u);
    EXPECT_EQ(shown.substr(shown.size() - 3), "…");
    EXPECT_EQ(shown.substr(0, shown.size() - 3).size() % 3, 0u);
    // A flood of bells is cut as well.
    EXPECT_LE(vra::ShownText(std::string(100000, '\x07')).size(), 310u);
}
