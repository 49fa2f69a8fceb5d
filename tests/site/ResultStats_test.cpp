// The upper and lower groups of total scores and the discrimination index, on small sets whose
// figures are worked out by hand, ties at a group's edge among them.
#include "site/core/ResultStats.h"

#include <gtest/gtest.h>

namespace {

// The row for 150 tells rounding half up from rounding half to even, which would turn 40.5 into
// 40. A single examinee gives 0.27, hence no group at all.
TEST(ResultStats, GroupsHold27PercentRoundedHalfUp) {
    struct Case {
        size_t n, size;
    };
    // 0.27 * 50 = 13.5 and 0.27 * 150 = 40.5 go up; 0.27 * 37 = 9.99 is 10.
    const Case cases[] = {{0, 0}, {1, 0},   {2, 1},   {3, 1},   {5, 1},    {6, 2},
                          {8, 2}, {37, 10}, {50, 14}, {51, 14}, {100, 27}, {150, 41}};
    for (const auto& c : cases)
        EXPECT_EQ(site::GroupSize(c.n), c.size) << c.n;
}

// Those tied at the edge split the places still open. With six totals each group has 2 places: the
// 9 takes one, and the three 7s share the other at 1/3 each. Weights thus add up to the group
// size, and they stand in the order of the totals given, not in sorted order.
TEST(ResultStats, TiedExamineesAtAGroupsEdgeShareItsPlaces) {
    struct Case {
        const char* what;
        std::vector<int64_t> totals;
        std::vector<double> upper, lower;
    };
    const double third = 1.0 / 3.0;
    const std::vector<Case> cases = {
        {"no ties",
         {10, 0, 8, 6, 4, 2, 9, 7, 5, 3}, // 3 of 10 each way
         {1, 0, 1, 0, 0, 0, 1, 0, 0, 0},
         {0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"three tied for the upper group's one place",
         {5, 5, 5, 1},
         {third, third, third, 0},
         {0, 0, 0, 1}},
        {"two places, the second shared by three",
         {9, 7, 7, 7, 3, 1},
         {1, third, third, third, 0, 0},
         {0, 0, 0, 0, 1, 1}},
        {"everybody tied: both groups are everybody a little",
         {4, 4, 4, 4},
         {0.25, 0.25, 0.25, 0.25},
         {0.25, 0.25, 0.25, 0.25}},
        {"one examinee: no groups", {7}, {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const site::Groups g = site::ExtremeGroups(c.totals);
        ASSERT_EQ(g.upper.size(), c.totals.size());
        for (size_t i = 0; i < c.totals.size(); ++i) {
            EXPECT_DOUBLE_EQ(g.upper[i], c.upper[i]) << i;
            EXPECT_DOUBLE_EQ(g.lower[i], c.lower[i]) << i;
        }
    }
}

// Each group's share is the weight of those who were right over the weight of those who got the
// question. A nullopt leaves both sums, so it does not count as wrong. If nobody in a group got
// the question, or there are no groups, there is no index.
TEST(ResultStats, DiscriminationIsTheUpperGroupsCorrectShareLessTheLowerGroups) {
    using O = std::optional<bool>;
    struct Case {
        const char* what;
        std::vector<int64_t> totals;
        std::vector<O> correct;
        std::optional<double> index;
    };
    const std::vector<Case> cases = {
        {"the best right, the worst wrong",
         {10, 8, 6, 4, 2, 0, 9, 7, 5, 3},
         {true, true, false, true, false, false, true, false, true, false},
         1.0},
        {"the reverse", {10, 0, 8, 6}, {false, true, true, true}, -1.0},
        // Upper: 9 right (1), the three 7s for one place (1/3 each): right, wrong, not given
        // (a draw) -> (1 + 1/3) / (1 + 2/3) = 0.8; lower: 3 wrong, 1 right -> 0.5.
        {"a tie and a question not everybody got",
         {9, 7, 7, 7, 3, 1},
         {true, true, false, std::nullopt, false, true},
         0.3},
        {"nobody of the lower group got it",
         {9, 7, 3, 1},
         {true, true, std::nullopt, std::nullopt},
         std::nullopt},
        {"a single examinee", {5}, {true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = site::Discrimination(site::ExtremeGroups(c.totals), c.correct);
        // Settles first whether there is an index, so that got is dereferenced below only when it
        // holds one.
        ASSERT_EQ(got.has_value(), c.index.has_value());
        if (c.index) {
            // Weights such as 1/3 have no exact binary form, so 0.8 - 0.5 is compared with a
            // tolerance.
            EXPECT_NEAR(*got, *c.index, 1e-12);
        }
    }
}

} // namespace
