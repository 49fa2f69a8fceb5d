/*
 * Runs Redis commands over a bounded pool of hiredis connections. Each public call builds an
 * argument vector and passes it to Command, which takes a connection from Take, sends, copies the
 * answer into a Reply and hands the connection back through Give, or closes it through Drop when
 * no answer came. Take reuses an idle connection or opens one through Connect. The idle list and
 * the count of open connections are shared between threads under one mutex, and a condition
 * variable wakes callers waiting for a free place.
 */
#include "site/core/Cache.h"

#include <algorithm>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace site {

// Owns copies of what hiredis returned, so the redisReply can be freed before a caller reads the
// result.
struct Cache::Reply {
    int type = 0;
    long long integer = 0;
    std::string str;
    std::vector<std::optional<std::string>> items; // of an array, its string elements
};

namespace {
bool ConnectedToItself(int fd) {
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return false;
    return selfLen == peerLen && std::memcmp(&self, &peer, selfLen) == 0;
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 becomes 1 s and 500000
// us.
timeval Timeout(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}
} // namespace

Cache::Cache(CacheOptions options) : options_(std::move(options)) {
    // With a limit of zero, Take could never open a connection and each command would time out.
    if (options_.maxConnections == 0)
        options_.maxConnections = 1;
}

Cache::~Cache() {
    // Frees idle connections only, so no command may still be running on another thread here.
    for (redisContext* c : idle_)
        redisFree(c);
}

redisContext* Cache::Connect() {
    timeval tv = Timeout(options_.timeoutMs);
    redisContext* c = redisConnectWithTimeout(options_.host.c_str(), options_.port, tv);
    if (!c)
        throw CacheError("cannot reach the cache: out of memory");
    // hiredis reports a failed connect in a context that still has to be freed; the message is
    // copied first because errstr lives inside it.
    if (c->err) {
        std::string why = c->errstr;
        redisFree(c);
        throw CacheError("cannot reach the cache at " + options_.host + ":" +
                         std::to_string(options_.port) + ": " + why);
    }
    // Nothing listening yet, and the system chose the server's own port as this end's: TCP
    // then connects the socket to itself and holds the port the server is about to bind.
    if (ConnectedToItself(c->fd)) {
        redisFree(c);
        throw CacheError("cannot reach the cache at " + options_.host + ":" +
                         std::to_string(options_.port) + ": nothing listens there yet");
    }
    // The limit passed to the connect covers connecting; this one bounds the later reads and
    // writes.
    if (redisSetTimeout(c, tv) != REDIS_OK) {
        redisFree(c);
        throw CacheError("cannot set the cache's time limit");
    }
    if (!options_.password.empty()) {
        const char* argv[] = {"AUTH", options_.password.c_str()};
        const size_t lens[] = {4, options_.password.size()};
        auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens));
        // The server's answer names no secret; a refused password is said as such.
        std::string why = !r                             ? std::string(c->errstr)
                          : r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len)
                                                         : std::string();
        if (r)
            freeReplyObject(r);
        // A server started before its password was made (an upgrade until the stack restarts)
        // asks for none: it serves anyone, this backend too.
        if (why.find("without any password configured") != std::string::npos)
            why.clear();
        if (!why.empty()) {
            redisFree(c);
            throw CacheError("the cache at " + options_.host + ":" + std::to_string(options_.port) +
                             " refused the password: " + why);
        }
    }
    return c;
}

// Returns a connection the caller must pass to Give or Drop exactly once; pooled tells whether it
// was used before and so may have gone stale.
redisContext* Cache::Take(bool& pooled) {
    {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(options_.timeoutMs),
                          [&] { return !idle_.empty() || open_ < options_.maxConnections; }))
            throw CacheError("cache: all connections are busy");
        if (!idle_.empty()) {
            redisContext* c = idle_.back();
            idle_.pop_back();
            pooled = true;
            return c;
        }
        // The place is reserved under the lock, then the connect runs without it, so a slow
        // connect neither blocks other threads nor lets them exceed the limit.
        ++open_;
    }
    pooled = false;
    try {
        return Connect();
    } catch (...) {
        // Gives the reserved place back; otherwise each failed connect would shrink the pool for
        // good.
        std::lock_guard lock(m_);
        --open_;
        cv_.notify_one();
        throw;
    }
}

void Cache::Give(redisContext* c) {
    std::lock_guard lock(m_);
    idle_.push_back(c);
    cv_.notify_one();
}

void Cache::Drop(redisContext* c) {
    redisFree(c);
    std::lock_guard lock(m_);
    --open_;
    cv_.notify_one();
}

Cache::Reply Cache::Command(const std::vector<std::string>& argv) {
    // These pointers refer into argv's strings, which must stay unchanged until the command is
    // sent; explicit lengths let values contain zero bytes.
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    // A pooled connection the server has closed fails at once: retry once on a fresh one.
    for (int attempt = 0;; ++attempt) {
        bool pooled = false;
        redisContext* c = Take(pooled);
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
        if (!r) {
            std::string why = c->errstr;
            Drop(c);
            if (pooled && attempt == 0)
                continue;
            throw CacheError("cache: " + why);
        }
        Reply out;
        out.type = r->type;
        out.integer = r->integer;
        if (r->str)
            out.str.assign(r->str, r->len);
        // A blocking pop answers [key, value]: the value is what matters.
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[1]->str)
            out.str.assign(r->element[1]->str, r->element[1]->len);
        if (r->type == REDIS_REPLY_ARRAY)
            for (size_t i = 0; i < r->elements; ++i) {
                const redisReply* e = r->element[i];
                // Any other element type, such as nil for a missing key, becomes nullopt and keeps
                // its position.
                if (e->type == REDIS_REPLY_STRING)
                    out.items.emplace_back(std::string(e->str, e->len));
                else
                    out.items.emplace_back();
            }
        freeReplyObject(r);
        Give(c);
        // An error reply is still a complete answer, so the connection goes back to the pool
        // before the throw.
        if (out.type == REDIS_REPLY_ERROR)
            throw CacheError("cache: " + out.str);
        return out;
    }
}

void Cache::SetEx(const std::string& key, const std::string& value, int seconds) {
    Command({"SET", key, value, "EX", std::to_string(seconds)});
}

std::optional<std::string> Cache::Get(const std::string& key) {
    Reply r = Command({"GET", key});
    // A missing key answers nil and gives nullopt, while a stored empty string comes back as an
    // empty value.
    if (r.type != REDIS_REPLY_STRING)
        return std::nullopt;
    return r.str;
}

std::vector<std::optional<std::string>> Cache::MGet(const std::vector<std::string>& keys) {
    // Redis rejects MGET without keys, so an empty request is answered here.
    if (keys.empty())
        return {};
    std::vector<std::string> argv = {"MGET"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Reply r = Command(argv);
    if (r.type != REDIS_REPLY_ARRAY || r.items.size() != keys.size())
        throw CacheError("cache: MGET gave no list of the keys' values");
    return std::move(r.items);
}

std::optional<std::string> Cache::GetDel(const std::string& key) {
    Reply r = Command({"GETDEL", key});
    if (r.type != REDIS_REPLY_STRING)
        return std::nullopt;
    return r.str;
}

std::optional<std::string> Cache::GetEx(const std::string& key, int seconds) {
    Reply r = Command({"GETEX", key, "EX", std::to_string(seconds)});
    if (r.type != REDIS_REPLY_STRING)
        return std::nullopt;
    return r.str;
}

bool Cache::Expire(const std::string& key, int seconds) {
    return Command({"EXPIRE", key, std::to_string(seconds)}).integer == 1;
}

void Cache::Del(const std::string& key) {
    Command({"DEL", key});
}

int64_t Cache::Ttl(const std::string& key) {
    return Command({"TTL", key}).integer;
}

void Cache::Signal(const std::string& key, const std::string& value, int seconds) {
    Command({"RPUSH", key, value});
    // Must follow the push, since EXPIRE does nothing on a key that does not exist. Each signal
    // renews the lifetime of the whole list.
    Command({"EXPIRE", key, std::to_string(seconds)});
}

std::optional<std::string> Cache::WaitFor(const std::string& key, int seconds) {
    // Keeps the server's wait below the socket's limit: with 5000 ms, a request for 30 becomes 4.
    // The floor of 1 matters because BLPOP takes 0 as waiting forever.
    seconds = std::max(1, std::min(seconds, options_.timeoutMs / 1000 - 1));
    Reply r = Command({"BLPOP", key, std::to_string(seconds)});
    if (r.type != REDIS_REPLY_ARRAY)
        return std::nullopt;
    return r.str;
}

int64_t Cache::Eval(const std::string& script, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) {
    // The key count tells Redis where KEYS ends and ARGV begins: one key and two arguments give
    // EVAL, script, 1, key, arg, arg.
    std::vector<std::string> argv = {"EVAL", script, std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    Reply r = Command(argv);
    if (r.type != REDIS_REPLY_INTEGER)
        throw CacheError("cache: a script gave no number");
    return r.integer;
}

} // namespace site
