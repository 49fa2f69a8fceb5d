// The window's administrator login hint, from what the site says of its administrator: the
// initial password is shown only while it still opens the dashboard.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace panel {

struct SiteLoginState {
    std::string user;     // the administrator's name
    bool initialPassword; // the password is still the initial one
};

// Asks the backend on this computer (127.0.0.1, the web port), within limit. nullopt when it
// does not answer in time, or not with a valid answer (not running, an older backend).
std::optional<SiteLoginState> AskSiteLoginState(int port, std::chrono::milliseconds limit);

// The hint: the configured one ("adminlogininfo", default "admin, admin") while the initial
// password holds, "<name>, password changed" once it was changed. What the site said last is
// kept in the settings ("adminpasswordchanged") and used while it cannot be asked.
std::string AdminLoginHint(const std::optional<SiteLoginState>& asked);

} // namespace panel
