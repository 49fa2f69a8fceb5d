// Item statistics of a paper's results: the upper and lower groups of total scores and the
// discrimination index of a question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace site {

// The share of examinees in each of the two groups, in hundredths.
inline constexpr int64_t kGroupPercent = 27;

// How many examinees each group holds out of n: 27 % of n rounded half up (integer arithmetic,
// so 13.5 is 14), none below two examinees.
size_t GroupSize(size_t n);

// The upper and lower groups of these total scores. Each examinee has a weight in each group:
// 1 inside it, 0 outside; examinees tied on the score at a group's edge share the places left
// equally (3 tied for 2 places: 2/3 each), so the groups hold exactly GroupSize(n) and the order
// of tied examinees never matters.
struct Groups {
    size_t size = 0;
    std::vector<double> upper, lower; // per examinee, in the order of the totals given
};
Groups ExtremeGroups(const std::vector<int64_t>& totals);

// The discrimination index of one question: the correct share in the upper group minus the
// correct share in the lower group. correct[i]: examinee i answered it fully right; nullopt:
// examinee i did not get the question (a draw), so he counts in neither share. nullopt when a
// group holds nobody who got it.
std::optional<double> Discrimination(const Groups& groups,
                                     const std::vector<std::optional<bool>>& correct);

// The weighted correct share of one group (weights as in Groups); nullopt when it is empty.
std::optional<double> GroupShare(const std::vector<double>& weights,
                                 const std::vector<std::optional<bool>>& correct);

} // namespace site
