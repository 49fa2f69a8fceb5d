/*
 * Finds out whether the site's administrator still has the initial password and words the login
 * hint to match. AskSiteLoginState queries the local web server; AdminLoginHint stores an answer
 * in the settings and falls back on the stored one when the site gave none.
 */
#include "panel/core/LoginHint.h"

#include "common/KeyValueUtility.h"
#include "common/SystemInfo.h"
#include "common/Tr.h"
#include "panel/core/PanelLinks.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace panel {
namespace {
constexpr const char* kChangedKey = "adminpasswordchanged";
constexpr const char* kChangedUserKey = "adminloginname";
constexpr size_t kMaxAnswer = 4096;

// libcurl treats a return value other than n as a write error and ends the transfer. With 4000
// bytes held, 96 more still fit and 97 are refused.
size_t Collect(char* data, size_t size, size_t count, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    const size_t n = size * count;
    if (body->size() + n > kMaxAnswer)
        return 0; // ends the transfer: no answer of ours is this long
    body->append(data, n);
    return n;
}
} // namespace

// Every failure, from no connection to an unexpected answer, gives nullopt, which means unknown
// and not "unchanged".
std::optional<SiteLoginState> AskSiteLoginState(int port, std::chrono::milliseconds limit) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::nullopt;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/index.php?option=com_exams&task=dashboard.logininfo&format=raw";
    std::string body;
    // Must be above 0, since libcurl takes a timeout of 0 as no limit on the transfer.
    long ms = static_cast<long>(limit.count());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Bypasses any proxy set in the environment, which could not reach this machine's loopback
    // address.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl.get()) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return std::nullopt;
    // With exceptions off, malformed text gives a discarded value that fails is_object(). The
    // contains() checks must precede the lookups, because operator[] on a const object requires
    // the key to exist.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("initialPassword") || !j["initialPassword"].is_boolean() ||
        !j.contains("user") || !j["user"].is_string() || j["user"].get<std::string>().empty())
        return std::nullopt;
    return SiteLoginState{j["user"].get<std::string>(), j["initialPassword"].get<bool>()};
}

std::string AdminLoginHint(const std::optional<SiteLoginState>& asked) {
    std::string changed, user;
    try {
        if (asked) {
            // The stored flag is the inverse of the answer: initialPassword true is kept as "0".
            TNCRegistryKeyValue::SetKeyValue(kChangedKey, asked->initialPassword ? "0" : "1", true);
            TNCRegistryKeyValue::SetKeyValue(kChangedUserKey, asked->user, true);
        }
        changed = TNCRegistryKeyValue::GetKeyValue(kChangedKey);
        user = TNCRegistryKeyValue::GetKeyValue(kChangedUserKey);
    } catch (const std::exception& e) {
        // A store that cannot be read or written: the answer still counts for this time.
        th::DebugOutput(std::string("Login hint: ") + e.what());
        if (asked) {
            changed = asked->initialPassword ? "0" : "1";
            user = asked->user;
        }
    }
    // An empty value, when nothing was ever stored, counts as not changed and shows the configured
    // login.
    if (changed != "1")
        return ContactFromSettings().adminLogin;
    return (user.empty() ? std::string("admin") : user) + ", " + TH_TR("panel", "password changed");
}

} // namespace panel
