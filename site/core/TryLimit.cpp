#include "site/core/TryLimit.h"

#include "site/core/Cache.h"

#include <string>

namespace site {
namespace {

// The wait after the n-th try: none before the free ones are used up, then the first wait,
// doubled with each further try, up to the longest. ARGV: free tries, first wait, longest wait.
constexpr const char* kWaitFunction = R"(
local function wait_after(n)
  local free = tonumber(ARGV[1])
  if n < free then return 0 end
  return math.min(tonumber(ARGV[2]) * 2 ^ math.min(n - free, 20), tonumber(ARGV[3]))
end
)";

// KEYS: count, wait. ARGV: free tries, first wait, longest wait, memory. The try that uses up
// the free ones (and each after it) starts the wait at once, so that tries sent with it are
// refused while it is being checked.
constexpr const char* kTake = R"(
local left = redis.call('TTL', KEYS[2])
if left > 0 then return left end
local n = redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], ARGV[4])
local w = wait_after(n)
if w > 0 then redis.call('SET', KEYS[2], '1', 'EX', string.format('%d', w)) end
return 0
)";

// KEYS: count, wait. ARGV: free tries, first wait, longest wait. A failed try's wait starts
// when the failure is known.
constexpr const char* kFail = R"(
local n = tonumber(redis.call('GET', KEYS[1]) or '0')
local w = wait_after(n)
if w > 0 then redis.call('SET', KEYS[2], '1', 'EX', string.format('%d', w)) end
return n
)";

// KEYS: count, wait. ARGV: free tries. With fewer tries left than the free ones, no wait
// stands any more.
constexpr const char* kRelease = R"(
local n = redis.call('DECR', KEYS[1])
if n <= 0 then redis.call('DEL', KEYS[1]) end
if n < tonumber(ARGV[1]) then redis.call('DEL', KEYS[2]) end
return n
)";

// KEYS: count, wait. ARGV: free tries, first wait, longest wait, memory.
constexpr const char* kMiss = R"(
local n = redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], ARGV[4])
local w = wait_after(n)
if w > 0 then redis.call('SET', KEYS[2], '1', 'EX', string.format('%d', w)) end
return n
)";

std::string CountKey(const std::string& key) {
    return "tries:" + key;
}
std::string WaitKey(const std::string& key) {
    return "trywait:" + key;
}

} // namespace

int64_t TryLimit::Take(const std::string& key) {
    return cache_.Eval(std::string(kWaitFunction) + kTake, {CountKey(key), WaitKey(key)},
                       {std::to_string(rule_.freeTries), std::to_string(rule_.firstWaitSeconds),
                        std::to_string(rule_.maxWaitSeconds), std::to_string(rule_.memorySeconds)});
}

void TryLimit::Fail(const std::string& key) {
    cache_.Eval(std::string(kWaitFunction) + kFail, {CountKey(key), WaitKey(key)},
                {std::to_string(rule_.freeTries), std::to_string(rule_.firstWaitSeconds),
                 std::to_string(rule_.maxWaitSeconds)});
}

int64_t TryLimit::Waiting(const std::string& key) {
    int64_t left = cache_.Ttl(WaitKey(key));
    return left > 0 ? left : 0;
}

void TryLimit::Miss(const std::string& key) {
    cache_.Eval(std::string(kWaitFunction) + kMiss, {CountKey(key), WaitKey(key)},
                {std::to_string(rule_.freeTries), std::to_string(rule_.firstWaitSeconds),
                 std::to_string(rule_.maxWaitSeconds), std::to_string(rule_.memorySeconds)});
}

void TryLimit::Release(const std::string& key) {
    cache_.Eval(kRelease, {CountKey(key), WaitKey(key)}, {std::to_string(rule_.freeTries)});
}

} // namespace site
