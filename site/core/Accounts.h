// Accounts of teachers and the administrator: Argon2id password hashes, upload right, quota.
#pragma once

#include "site/core/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace site {

struct User {
    int64_t id = 0;
    std::string name;
    bool canUpload = false;
    bool isAdmin = false;
    int64_t quotaBytes = 0;
    int64_t spaceUsed = 0;
    // Grows with every change of the password or a right: sessions and upload grants carry the
    // value they were made under and end when it differs.
    int64_t authGeneration = 0;
};

// A user with the stored hash of the password, for a login's check.
struct LoginRecord {
    User user;
    std::string passwordHash;
};

std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& hash, const std::string& password);

// How many password hashes this process has checked (the tests count the checks with it).
uint64_t PasswordChecks();

std::optional<User> FindUser(DbConnection& c, const std::string& name);
std::optional<User> UserById(DbConnection& c, int64_t id);
// The record of name, read on a connection of the pool that goes back before any hash is
// checked: logins waiting for the hash must not hold the connections other requests need.
std::optional<LoginRecord> FindLogin(Database& db, const std::string& name);
// Whether password is the record's. An unknown name (nullopt) costs the same time and fails,
// so timing tells nothing about which names exist.
bool VerifyLogin(const std::optional<LoginRecord>& record, const std::string& password);
// Both in one: the user when name and password match; nullopt otherwise (no hint which of them
// was wrong). Without a limit of tries: logins go through CheckLimitedLogin (Login.h).
std::optional<User> CheckLogin(Database& db, const std::string& name, const std::string& password);

struct UserChange {
    std::optional<std::string> password;
    std::optional<bool> canUpload;
    std::optional<int64_t> quotaBytes;
};
// Creates the user (then a password is required) or changes the given parts. Returns true
// when it was created. A new password or a changed upload right ends the user's sessions and
// upload grants (authGeneration grows). Throws SiteError on a bad name or value.
bool SetUser(DbConnection& c, const std::string& name, const UserChange& change,
             int64_t defaultQuota);
std::vector<User> ListUsers(DbConnection& c);

// Quota minus what is stored minus what uploads in flight hold.
int64_t SpaceLeft(DbConnection& c, int64_t userId);

} // namespace site
