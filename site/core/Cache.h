// Redis through hiredis: a small pool of connections with time limits. Commands are always
// sent as argument vectors, so no value can change what a command does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct redisContext;

namespace site {

struct CacheOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string password; // sent with AUTH after each connect when not empty
    int timeoutMs = 5000; // connect and each command
    size_t maxConnections = 16;
};

class CacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Cache {
public:
    explicit Cache(CacheOptions options);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    void SetEx(const std::string& key, const std::string& value, int seconds);
    std::optional<std::string> Get(const std::string& key);
    // The values of many keys in one round trip, in their order (nullopt: missing).
    std::vector<std::optional<std::string>> MGet(const std::vector<std::string>& keys);
    // Reads and deletes in one step: of two callers at most one gets the value.
    std::optional<std::string> GetDel(const std::string& key);
    // The value, its lifetime set anew to `seconds` in the same round trip.
    std::optional<std::string> GetEx(const std::string& key, int seconds);
    // false when the key does not exist (any more).
    bool Expire(const std::string& key, int seconds);
    void Del(const std::string& key);
    // Seconds left, -2 when missing, -1 without a lifetime.
    int64_t Ttl(const std::string& key);
    // Appends value to the list at key and gives the list a lifetime (a signal to waiters,
    // which may sit in another backend process).
    void Signal(const std::string& key, const std::string& value, int seconds);
    // Takes the first item of the list at key, waiting up to `seconds` (under the command time
    // limit) for one to arrive; nullopt when none came.
    std::optional<std::string> WaitFor(const std::string& key, int seconds);
    // Runs a Lua script on the server in one step (no other command runs in between); its
    // integer answer.
    int64_t Eval(const std::string& script, const std::vector<std::string>& keys,
                 const std::vector<std::string>& args);

private:
    struct Reply; // the parts of a reply we use
    Reply Command(const std::vector<std::string>& argv);
    redisContext* Connect();
    redisContext* Take(bool& pooled);
    void Give(redisContext* c);
    void Drop(redisContext* c);

    CacheOptions options_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<redisContext*> idle_;
    size_t open_ = 0;
};

} // namespace site
