// A limit of tries per key (an address, an account) kept in the cache, so that every backend
// process shares it. A try is taken before the costly check it guards, in one step on the
// server: tries sent at once count one after the other, and only the free ones get through.
#pragma once

#include <cstdint>
#include <string>

namespace site {

class Cache;

struct TryRule {
    int freeTries = 3;        // tries before the first wait
    int firstWaitSeconds = 2; // the wait after the last free try, doubled with each further try
    int maxWaitSeconds = 300; // the longest wait
    int memorySeconds = 900;  // tries are forgotten this long after the last one
};

class TryLimit {
public:
    TryLimit(Cache& cache, TryRule rule) : cache_(cache), rule_(rule) {}

    // Takes a try for key: 0 when it may go ahead (it counts from now on), else the seconds
    // left to wait (nothing was taken).
    int64_t Take(const std::string& key);
    // The taken try failed: the wait it leads to counts from now, not from when it was taken.
    void Fail(const std::string& key);
    // Gives a taken try back: it succeeded, or the check never ran.
    void Release(const std::string& key);

    // For checks too cheap to guard by taking a try first (many right ones may run at once
    // from one address): the seconds a wait still stands for key, 0 when none.
    int64_t Waiting(const std::string& key);
    // ... and a wrong one, counted after its check: its wait starts now.
    void Miss(const std::string& key);

private:
    Cache& cache_;
    TryRule rule_;
};

} // namespace site
