/*
 * Checks percent-encoding, ASCII-only case handling, trimming and the search for control
 * characters, mostly by tables of input and expected text.
 */
#include "common/Text.h"

#include <gtest/gtest.h>

namespace {
TEST(Text, PercentEncodesEverythingOutsideTheUnreservedSet) {
    // Encoding goes byte by byte, so one Chinese character gives three groups. A space becomes %20
    // and not a plus. The explicit length keeps the NUL, where a C string would end.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"aZ09-._~", "aZ09-._~"},
        {"a b&c=d+e", "a%20b%26c%3Dd%2Be"},
        {"张三", "%E5%BC%A0%E4%B8%89"},
        {std::string("x\0y", 3), "x%00y"},
        {"/?#%", "%2F%3F%23%25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(th::PercentEncode(c.in), c.out) << c.in;
}

TEST(Text, CaseAndTrimmingTouchOnlyAsciiLettersAndBlanks) {
    EXPECT_EQ(th::Lower("AbC-Ü.JPG"), "abc-Ü.jpg"); // UTF-8 bytes stay
    EXPECT_TRUE(th::EqualNoCase("Backup.SQL", "backup.sql"));
    EXPECT_FALSE(th::EqualNoCase("backup.sql", "backup.sq"));
    EXPECT_FALSE(th::EqualNoCase("Ü", "ü"));
    // NUL and 0x1f are trimmed like blanks; TrimEnd leaves the leading NUL in place.
    struct Case {
        std::string in, both, end;
    } cases[] = {
        {"", "", ""},
        {" \t\r\n", "", ""},
        {"\t a b \r\n", "a b", "\t a b"},
        {std::string("\0x\x1f", 3), "x", std::string("\0x", 2)},
        {"张三 ", "张三", "张三"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(th::Trim(c.in), c.both) << c.in;
        EXPECT_EQ(th::TrimEnd(c.in), c.end) << c.in;
    }
}
} // namespace

TEST(Text, ControlCharactersAnywhereAreFound) {
    for (const char* s : {"a\nb", "\r", "tab\t", "end\x7f"})
        EXPECT_TRUE(th::HasControlChar(s)) << s;
    // The length of 5 takes in the NUL and the x after it.
    EXPECT_TRUE(th::HasControlChar(std::string("nul\0x", 5)));
    for (const char* s : {"", "/srv/Exam Rooms/考试 1", "a\"b$c\\d%e"})
        EXPECT_FALSE(th::HasControlChar(s)) << s;
}
