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
};

std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& hash, const std::string& password);

std::optional<User> FindUser(DbConnection& c, const std::string& name);
std::optional<User> UserById(DbConnection& c, int64_t id);
// The user when name and password match; nullopt otherwise (no hint which of them was wrong).
std::optional<User> CheckLogin(DbConnection& c, const std::string& name,
                               const std::string& password);
// The same with a connection of the pool held only for the lookup, not during the hash.
std::optional<User> CheckLogin(Database& db, const std::string& name, const std::string& password);

struct UserChange {
    std::optional<std::string> password;
    std::optional<bool> canUpload;
    std::optional<int64_t> quotaBytes;
};
// Creates the user (then a password is required) or changes the given parts. Returns true
// when it was created. Throws SiteError on a bad name or value.
bool SetUser(DbConnection& c, const std::string& name, const UserChange& change,
             int64_t defaultQuota);
std::vector<User> ListUsers(DbConnection& c);

// Quota minus what is stored minus what uploads in flight hold.
int64_t SpaceLeft(DbConnection& c, int64_t userId);

} // namespace site
