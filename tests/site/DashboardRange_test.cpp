// Range headers of media requests: what part of a file they ask for.
#include "site/core/Dashboard.h"

#include <gtest/gtest.h>

namespace {

using site::RangeAsk;

// Both offsets are inclusive, so a 100-byte file ends at 99. A suffix counts from the end:
// "bytes=-10" starts at 100 - 10 = 90. Headers that can't be read as one range fall back to Whole,
// while readable ones that select no byte are Unsatisfiable.
TEST(DashboardRange, HeadersOfAFileOf100Bytes) {
    struct Case {
        std::string header;
        RangeAsk ask;
        uint64_t first, last;
    };
    const std::vector<Case> cases = {
        {"", RangeAsk::Whole, 0, 99},
        {"bytes=0-", RangeAsk::Part, 0, 99},
        {"bytes=10-19", RangeAsk::Part, 10, 19},
        {"bytes=90-500", RangeAsk::Part, 90, 99}, // cut at the end
        {"bytes=-10", RangeAsk::Part, 90, 99},
        {"bytes=-500", RangeAsk::Part, 0, 99},
        {"bytes=100-", RangeAsk::Unsatisfiable, 0, 0},
        {"bytes=20-10", RangeAsk::Unsatisfiable, 0, 0},
        {"bytes=-0", RangeAsk::Unsatisfiable, 0, 0},
        {"bytes=0-1,5-6", RangeAsk::Whole, 0, 99}, // several ranges: the whole file
        {"items=0-5", RangeAsk::Whole, 0, 99},
        {"bytes=abc-5", RangeAsk::Whole, 0, 99},
        {"bytes=5-x", RangeAsk::Whole, 0, 99},
        {"bytes=-", RangeAsk::Whole, 0, 99},
        {"bytes=99999999999999999999-", RangeAsk::Whole, 0, 99}, // too long a number
    };
    for (const auto& c : cases) {
        // No row expects 7, so offsets that ParseRange leaves unset fail the comparison.
        uint64_t first = 7, last = 7;
        RangeAsk ask = site::ParseRange(c.header, 100, first, last);
        EXPECT_EQ(ask, c.ask) << c.header;
        // The 0, 0 in the Unsatisfiable rows are placeholders and are not compared.
        if (ask != RangeAsk::Unsatisfiable) {
            EXPECT_EQ(first, c.first) << c.header;
            EXPECT_EQ(last, c.last) << c.header;
        }
    }
}

// With size 0 there is no last byte to name, so even an open range from 0 is Unsatisfiable.
TEST(DashboardRange, AnEmptyFileHasNoPart) {
    uint64_t first, last;
    EXPECT_EQ(site::ParseRange("bytes=0-", 0, first, last), RangeAsk::Unsatisfiable);
    EXPECT_EQ(site::ParseRange("", 0, first, last), RangeAsk::Whole);
}

} // namespace
