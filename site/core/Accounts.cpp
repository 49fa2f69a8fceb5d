/*
 * Reads and writes the users table and hashes passwords with libsodium. The lookups select
 * kColumns and turn the row into a User through FromRow, so column list and reader must change
 * together. A login runs FindLogin, then VerifyLogin, which compares hashes under a HashSlot. That
 * slot limits how many hashes run at once across the process, for new passwords as well as for
 * logins.
 */
#include "site/core/Accounts.h"

#include "site/core/SiteError.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>

namespace site {
namespace {
// sodium_init gives 1 when the library is already set up, so only a negative result is a failure.
// If the lambda throws, call_once leaves the flag unset and the next caller tries again.
void InitSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw SiteError("libsodium cannot start");
    });
}

// SQL NULL counts as 0; text that is no number makes stoll throw.
int64_t Int(const std::optional<std::string>& v) {
    return v ? std::stoll(*v) : 0;
}

// Reads by position: the indices 0 to 6 follow the order of kColumns.
User FromRow(const DbRow& r) {
    User u;
    u.id = Int(r[0]);
    u.name = r[1].value_or("");
    u.canUpload = Int(r[2]) != 0;
    u.isAdmin = Int(r[3]) != 0;
    u.quotaBytes = Int(r[4]);
    u.spaceUsed = Int(r[5]);
    u.authGeneration = Int(r[6]);
    return u;
}

// FindLogin appends password_hash after these seven columns, at index 7. A column added here moves
// kHashColumn and needs its line in FromRow.
constexpr const char* kColumns =
    "id, name, can_upload, is_admin, quota_bytes, space_used, auth_generation";
constexpr size_t kHashColumn = 7; // after kColumns

std::atomic<uint64_t> passwordChecks{0};

// Names are what people type at login: printable, no control characters, no surrounding blanks.
void CheckName(const std::string& name) {
    // The limit counts bytes, not characters: at three UTF-8 bytes each, 21 Chinese characters (63
    // bytes) fit and 22 do not.
    if (name.empty() || name.size() > 64)
        throw SiteError("a user name must have 1 to 64 bytes");
    // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and would then
    // pass for control characters.
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f)
            throw SiteError("a user name must not contain control characters");
    if (name.front() == ' ' || name.back() == ' ')
        throw SiteError("a user name must not begin or end with a blank");
}
// Each hash takes a core and 64 MiB for a noticeable time: at most one a core runs at once, so
// a crowd logging in together is served in turn instead of all of them slowly (and past their
// time limits), and memory stays bounded.
class HashSlots {
public:
    // hardware_concurrency may return 0 when the count is unknown, and a semaphore of 0 would let
    // nobody in. The upper bound is the semaphore's template maximum: 0 gives 1 slot, 8 gives 8,
    // 128 gives 64.
    HashSlots() : slots_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 64)) {}
    void Acquire() {
        // Waits up to 30 seconds for a slot, then gives up with an error instead of queueing on.
        if (!slots_.try_acquire_for(std::chrono::seconds(30)))
            throw SiteError("登录的人太多，请稍后再试");
    }
    void Release() { slots_.release(); }

private:
    std::counting_semaphore<64> slots_;
};

HashSlots& Slots() {
    static HashSlots slots;
    return slots;
}

// Holds one slot for its scope. When Acquire throws, the constructor has not finished and the
// destructor does not run, so no slot is released that was never taken. Copying is barred because
// a copy would release twice.
struct HashSlot {
    HashSlot() { Slots().Acquire(); }
    ~HashSlot() { Slots().Release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};
} // namespace

std::string HashPassword(const std::string& password) {
    InitSodium();
    HashSlot slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw SiteError("not enough memory to hash a password");
    // The text ends with a zero byte and carries salt and cost settings along with the hash, so
    // VerifyPassword needs nothing else stored.
    return out;
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
    InitSodium();
    HashSlot slot;
    passwordChecks.fetch_add(1, std::memory_order_relaxed);
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::optional<User> FindUser(DbConnection& c, const std::string& name) {
    auto r = c.QueryOne(std::string("SELECT ") + kColumns + " FROM users WHERE name = ?", {name});
    if (!r)
        return std::nullopt;
    return FromRow(*r);
}

std::optional<User> UserById(DbConnection& c, int64_t id) {
    auto r = c.QueryOne(std::string("SELECT ") + kColumns + " FROM users WHERE id = ?", {id});
    if (!r)
        return std::nullopt;
    return FromRow(*r);
}

std::optional<LoginRecord> FindLogin(Database& db, const std::string& name) {
    std::optional<DbRow> r;
    {
        auto c = db.Acquire();
        r = c->QueryOne(std::string("SELECT ") + kColumns +
                            ", password_hash FROM users"
                            " WHERE name = ?",
                        {name});
    }
    if (!r)
        return std::nullopt;
    return LoginRecord{FromRow(*r), (*r)[kHashColumn].value_or("")};
}

bool VerifyLogin(const std::optional<LoginRecord>& record, const std::string& password) {
    // Made at the first login check, which therefore hashes twice. HashPassword gives its slot
    // back before VerifyPassword takes one, so this works with a single slot too.
    static const std::string dummy = HashPassword("unused");
    // The hash check stands left of && so that it also runs when there is no record.
    return VerifyPassword(record ? record->passwordHash : dummy, password) && record;
}

std::optional<User> CheckLogin(Database& db, const std::string& name, const std::string& password) {
    auto record = FindLogin(db, name);
    if (!VerifyLogin(record, password))
        return std::nullopt;
    return record->user;
}

// Checks all values before the first write. A change can take three separate UPDATEs, so the
// caller should run it in a transaction.
bool SetUser(DbConnection& c, const std::string& name, const UserChange& change,
             int64_t defaultQuota) {
    CheckName(name);
    if (change.quotaBytes && *change.quotaBytes < 0)
        throw SiteError("a quota must not be negative");
    if (change.password && change.password->empty())
        throw SiteError("the password must not be empty");
    auto existing = FindUser(c, name);
    if (!existing) {
        if (!change.password)
            throw SiteError("a new user needs a password");
        c.Exec(
            "INSERT INTO users (name, password_hash, can_upload, quota_bytes) VALUES (?, ?, ?, ?)",
            {name, HashPassword(*change.password),
             static_cast<int64_t>(change.canUpload.value_or(true) ? 1 : 0),
             change.quotaBytes.value_or(defaultQuota)});
        return true;
    }
    if (change.password)
        c.Exec("UPDATE users SET password_hash = ?, auth_generation = auth_generation + 1"
               " WHERE id = ?",
               {HashPassword(*change.password), existing->id});
    // Only a right that really differs raises auth_generation; a new password raises it each time,
    // even if it is the same one. Both together take it from 4 to 6, and a new quota leaves it
    // alone.
    if (change.canUpload && *change.canUpload != existing->canUpload)
        c.Exec("UPDATE users SET can_upload = ?, auth_generation = auth_generation + 1"
               " WHERE id = ?",
               {static_cast<int64_t>(*change.canUpload ? 1 : 0), existing->id});
    if (change.quotaBytes)
        c.Exec("UPDATE users SET quota_bytes = ? WHERE id = ?", {*change.quotaBytes, existing->id});
    return false;
}

std::vector<User> ListUsers(DbConnection& c) {
    std::vector<User> out;
    for (const auto& r : c.Query(std::string("SELECT ") + kColumns + " FROM users ORDER BY name"))
        out.push_back(FromRow(r));
    return out;
}

uint64_t PasswordChecks() {
    return passwordChecks.load(std::memory_order_relaxed);
}

// With a quota of 1000, 600 used and 300 in unexpired reservations, 100 is left. COALESCE is
// needed because SUM over no rows is NULL, which would make the whole difference NULL and read as
// 0. An unknown user also gives 0.
int64_t SpaceLeft(DbConnection& c, int64_t userId) {
    auto r =
        c.QueryOne("SELECT u.quota_bytes - u.space_used - COALESCE((SELECT SUM(bytes) FROM"
                   " upload_reservations r WHERE r.user_id = u.id AND r.expires_at > NOW()), 0)"
                   " FROM users u WHERE u.id = ?",
                   {userId});
    return r ? Int((*r)[0]) : 0;
}

} // namespace site
