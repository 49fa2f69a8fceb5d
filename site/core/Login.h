// Password logins under the limits of wrong passwords, for every login of the site (the
// uploader's, the dashboard's). Two limits hold at once:
// - per address: 3 tries, then a wait of 2 s, doubled with each further try up to 300 s;
//   forgotten 15 minutes after the last try;
// - per account: 10 tries, then a wait of 30 s, doubled up to 300 s, forgotten after 15
//   minutes. It does not hold for this computer itself nor for addresses that logged in as
//   the account within the last 30 days, so guesses from elsewhere cannot lock the
//   administrator (or a teacher) out.
// A try is taken before the hash is checked and given back when the password was right.
#pragma once

#include "site/core/Accounts.h"
#include "site/core/ClientTasks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace site {

struct LoginCheck {
    std::optional<User> user; // the name and the password match, and `admit` took the user
    int64_t waitSeconds = 0;  // > 0: too many wrong passwords, no password was checked
};

// admit (when given) decides whether a user with the right password may log in here; one it
// refuses counts as a wrong password.
LoginCheck CheckLimitedLogin(SiteContext& ctx, const std::string& name, const std::string& password,
                             const std::string& remoteAddr,
                             const std::function<bool(const User&)>& admit = {});

// Loopback or one of this computer's own addresses.
bool IsOwnAddress(const std::string& addr);

} // namespace site
