// A cookie-keeping HTTP client for the dashboard's calls, and data the tests put in place.
#pragma once

#include "site/core/Accounts.h"
#include "site/core/Database.h"
#include "tests/browser/DashSite.h"

#include <httplib.h>

#include <fstream>
#include <map>
#include <regex>

namespace th::test {

// Sends HTTP requests to the running site and carries its cookies from one call to the next, so a
// series of calls acts as one browser session. The request methods share one path: the cookie map
// becomes a Cookie header, the request goes out, and the Set-Cookie headers of the answer update
// the map. The form helpers build on this by first fetching the dashboard page for its token, then
// posting it with the fields. A separate session needs a separate object.
class DashClient {
public:
    explicit DashClient(const SiteFront& site) : http_(site.Address(), site.Port()) {
        http_.set_connection_timeout(5, 0);
        http_.set_read_timeout(15, 0);
        http_.set_write_timeout(15, 0);
    }

    // The query is appended as it stands to a target that already has a "?", so it must start with
    // "&" and be URL-encoded, as in "&firstuse=1".
    httplib::Result Get(const std::string& task, const std::string& query = "",
                        const httplib::Headers& extra = {}) {
        auto r = http_.Get(Target(task) + query, Headers(extra));
        Keep(r);
        return r;
    }
    httplib::Result Post(const std::string& task, const httplib::Params& fields) {
        auto r = http_.Post(Target(task), Headers({}), fields);
        Keep(r);
        return r;
    }
    httplib::Result PostFile(const std::string& task,
                             const httplib::MultipartFormDataItems& items) {
        auto r = http_.Post(Target(task), Headers({}), items);
        Keep(r);
        return r;
    }
    httplib::Result GetPath(const std::string& path) {
        auto r = http_.Get(path, Headers({}));
        Keep(r);
        return r;
    }
    httplib::Result PostPath(const std::string& path, const httplib::Params& fields) {
        auto r = http_.Post(path, Headers({}), fields);
        Keep(r);
        return r;
    }

    // The token of the page's forms (from its csrf meta element).
    std::string PageToken(const std::string& query = "") {
        auto r = Get("dashboard.opn", query);
        std::smatch m;
        if (!r ||
            !std::regex_search(r->body, m, std::regex("name=\"csrf\" content=\"([a-z0-9]*)\"")))
            return {};
        return m[1];
    }
    // Logs in through the form; the status of the answer (303 on success).
    int Login(const std::string& name, const std::string& password) {
        // Fetched before the post because this also stores the cookies set with the page, which
        // the post then sends back beside the token.
        std::string token = PageToken();
        auto r =
            Post("dashboard.login", {{"csrf", token}, {"username", name}, {"password", password}});
        // httplib does not follow redirects by default, so a 303 shows up here as itself; -1 means
        // no answer came at all.
        return r ? r->status : -1;
    }
    int FirstUse(const std::string& current, const std::string& password,
                 const std::string& repeat) {
        std::string token = PageToken("&firstuse=1");
        auto r = Post("dashboard.firstuse", {{"csrf", token},
                                             {"username", "admin"},
                                             {"current", current},
                                             {"password", password},
                                             {"repeat", repeat}});
        return r ? r->status : -1;
    }

    std::map<std::string, std::string> cookies;

private:
    std::string Target(const std::string& task) {
        return "/index.php?option=com_exams&task=" + task;
    }
    httplib::Headers Headers(const httplib::Headers& extra) {
        httplib::Headers h = extra;
        std::string c;
        // Cookies a=1 and b=2 give "a=1; b=2".
        for (const auto& [k, v] : cookies)
            c += (c.empty() ? "" : "; ") + k + "=" + v;
        if (!c.empty())
            h.emplace("Cookie", c);
        return h;
    }
    void Keep(const httplib::Result& r) {
        if (!r)
            return;
        // An answer may repeat Set-Cookie, once per cookie, so a single lookup would lose some.
        auto range = r->headers.equal_range("Set-Cookie");
        for (auto it = range.first; it != range.second; ++it) {
            // Drops the attributes: "sid=ab; Path=/" becomes "sid=ab", stored as sid with value
            // ab.
            std::string v = it->second.substr(0, it->second.find(';'));
            auto eq = v.find('=');
            if (it->second.find("Max-Age=0") != std::string::npos)
                cookies.erase(v.substr(0, eq));
            else
                cookies[v.substr(0, eq)] = v.substr(eq + 1);
        }
    }

    httplib::Client http_;
};

} // namespace th::test
