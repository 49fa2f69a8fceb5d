/*
 * Works out how well a question separates strong from weak examinees. ExtremeGroups ranks the
 * totals and weights both ends, and Discrimination compares the correct shares that GroupShare
 * finds under those weights. Index i must mean the same examinee in the totals, the weights and
 * the correct answers.
 */
#include "site/core/ResultStats.h"

#include <algorithm>
#include <numeric>

namespace site {
namespace {

// Weights of the group of the `size` examinees that come first in `order` (sorted by score,
// best first for the upper group), ties at the edge sharing what is left.
std::vector<double> GroupWeights(const std::vector<int64_t>& totals,
                                 const std::vector<size_t>& order, size_t size) {
    std::vector<double> w(totals.size(), 0.0);
    if (size == 0)
        return w;
    // The score in the group's last place. It needs size to be no larger than the number of
    // examinees, which GroupSize ensures.
    const int64_t edge = totals[order[size - 1]];
    size_t inside = 0, tied = 0;
    for (size_t i : order) {
        if (totals[i] == edge)
            ++tied;
        else if (inside + tied < size)
            ++inside; // sorted: everything before the edge's score is inside
    }
    // With size 3 and best scores 9, 7, 7, 7, one is inside and three are tied for two places: 2/3
    // each. At least the edge examinee counts as tied, so the divisor is not zero.
    const double share = static_cast<double>(size - inside) / static_cast<double>(tied);
    for (size_t k = 0; k < inside; ++k)
        w[order[k]] = 1.0;
    for (size_t i : order)
        if (totals[i] == edge)
            w[i] = share;
    return w;
}

} // namespace

size_t GroupSize(size_t n) {
    if (n < 2)
        return 0;
    return std::max<size_t>(1, (n * kGroupPercent + 50) / 100);
}

Groups ExtremeGroups(const std::vector<int64_t>& totals) {
    Groups g;
    g.size = GroupSize(totals.size());
    std::vector<size_t> order(totals.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return totals[a] > totals[b]; });
    g.upper = GroupWeights(totals, order, g.size);
    // Worst first now, so the same function weights the lower group.
    std::reverse(order.begin(), order.end());
    g.lower = GroupWeights(totals, order, g.size);
    return g;
}

std::optional<double> GroupShare(const std::vector<double>& weights,
                                 const std::vector<std::optional<bool>>& correct) {
    double sum = 0, right = 0;
    for (size_t i = 0; i < weights.size() && i < correct.size(); ++i) {
        if (!correct[i] || weights[i] <= 0)
            continue;
        sum += weights[i];
        if (*correct[i])
            right += weights[i];
    }
    // Nobody with weight got the question; this also avoids dividing by zero.
    if (sum <= 0)
        return std::nullopt;
    return right / sum;
}

std::optional<double> Discrimination(const Groups& groups,
                                     const std::vector<std::optional<bool>>& correct) {
    auto upper = GroupShare(groups.upper, correct);
    auto lower = GroupShare(groups.lower, correct);
    if (!upper || !lower)
        return std::nullopt;
    return *upper - *lower;
}

} // namespace site
