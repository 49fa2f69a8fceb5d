/*
 * Decides in two stages whether a request may reach its route. Head compares the method, finds the
 * session through the cookie and puts its cached record into r.caller; Body parses that record and
 * checks it against what the route demands. Body therefore relies on Head having run for the same
 * request. Each check returns a Denial or nothing, and Refuse turns a Denial into the answer
 * format the caller understands.
 */
#include "site/core/Access.h"

#include "site/core/Accounts.h"
#include "site/core/Dashboard.h"

#include <algorithm>
#include <cctype>

namespace site {
namespace {

using json = nlohmann::json;

// Teacher and Upload name the same cookie, as they share the "sess:" key in SessionKeyOf: one
// login serves both, and only the right checked at Body differs.
const char* CookieOf(Access access) {
    switch (access) {
    case Access::Teacher:
    case Access::Upload:
        return kSessionCookie;
    case Access::Admin:
        return kDashCookie;
    case Access::Examinee:
        return kExamineeCookie;
    case Access::None:
        break;
    }
    return "";
}

// A missing field reads as an empty string, the same as one sent empty.
std::string FieldOf(const WebRequest& r, const std::string& name) {
    const std::string* v = FindValue(r.fields, name);
    return v ? *v : std::string();
}

// The refusal as the route's callers read it.
WebAnswer Refuse(const Route& route, const WebRequest& r, Denial denial) {
    if (ClientCaller(route)) {
        if (denial == Denial::Method)
            return ErrorAnswer(std::string("use ") + route.method + " for " + route.task, 405);
        return ErrorAnswer(denial == Denial::Rights ? "norights" : "invalid-session");
    }
    // Routes with Access::None, Teacher or Upload get here only when their task is empty or begins
    // with "dashboard.", so they are answered like the dashboard's own.
    switch (route.access) {
    case Access::None:
    case Access::Admin:
    case Access::Teacher:
    case Access::Upload:
        return DashboardRefusal(route, r, denial);
    case Access::Examinee: {
        WebAnswer a = JsonAnswer(
            json{{"ok", false},
                 {"error", denial == Denial::Method ? "method" : "login"},
                 {"message", denial == Denial::Method ? std::string("use ") + route.method
                                                      : std::string("Log in first.")}},
            denial == Denial::Method ? 405 : 401);
        return a;
    }
    }
    return DashboardRefusal(route, r, denial);
}

// At Head: the session's record, one cache read.
bool LoadRecord(SiteContext& ctx, Access access, WebRequest& r) {
    const std::string* sid = FindValue(r.cookies, CookieOf(access));
    // The cookie's shape is checked before its value becomes part of a cache key, so a malformed
    // one costs no cache read.
    if (!sid || !TokenShape(*sid, 32))
        return false;
    auto stored = ctx.cache.Get(SessionKeyOf(access, *sid));
    if (!stored)
        return false;
    r.caller.sid = *sid;
    r.caller.record = std::move(*stored);
    return true;
}

// At Body, for the dashboard: the account is still an administrator; the session lives on.
std::optional<Denial> CheckAdmin(SiteContext& ctx, const Route& route, WebRequest& r,
                                 bool formToken) {
    // With exceptions switched off, broken JSON gives a discarded value that fails is_object. On
    // an object, s["u"] adds a null for a missing key, which then fails the type test, so a
    // damaged record ends as Denial::Session and not as an exception.
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["u"].is_number_integer() || !s["c"].is_string())
        return Denial::Session;
    // A teacher removed or an administrator gone ends the session at once.
    auto c = ctx.db.Acquire();
    auto user = UserById(*c, s["u"].get<int64_t>());
    const std::string key = SessionKeyOf(Access::Admin, r.caller.sid);
    if (!user || !user->isAdmin) {
        ctx.cache.Del(key);
        return Denial::Session;
    }
    // Renewed at each check that finds the administrator, so the lifetime counts from the last
    // request and not from the login.
    ctx.cache.Expire(key, ctx.config.sessionTtlSeconds);
    r.caller.user = user->id;
    if (formToken && r.method == "POST" &&
        !SameSecret(s["c"].get<std::string>(), FieldOf(r, "csrf")))
        return Denial::FormToken;
    // Tested last, when caller.user is already set: LoadAdminCaller relies on this to count a
    // session that still has to change its password as logged in.
    if (s.value("m", false) && !route.beforePasswordChange)
        return Denial::InitialPassword;
    return std::nullopt;
}

// At Body, for the uploader: the field its login named carries "1"; the account still exists
// and (for Access::Upload) holds the right. A right taken away counts at once.
std::optional<Denial> CheckTeacher(SiteContext& ctx, const Route& route, WebRequest& r) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["u"].is_number_integer() || !s["f"].is_string())
        return Denial::Session;
    if (FieldOf(r, s["f"].get<std::string>()) != "1")
        return Denial::Session;
    auto c = ctx.db.Acquire();
    auto user = UserById(*c, s["u"].get<int64_t>());
    if (!user)
        return Denial::Session;
    if (route.access == Access::Upload && !user->canUpload)
        return Denial::Rights;
    r.caller.user = user->id;
    return std::nullopt;
}

// Takes the id from the record alone, without a database read.
std::optional<Denial> CheckExaminee(WebRequest& r) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["u"].is_number_integer())
        return Denial::Session;
    r.caller.user = s["u"].get<int64_t>();
    return std::nullopt;
}

} // namespace

// An empty task is no client's. The prefix compared is the 10 characters of "dashboard.", so a
// task "dashboard.x" gives false and a task "dash" on a Teacher route gives true.
bool ClientCaller(const Route& route) {
    return (route.access == Access::None || route.access == Access::Teacher ||
            route.access == Access::Upload) &&
           *route.task && std::string_view(route.task).substr(0, 10) != "dashboard.";
}

std::string SessionKeyOf(Access access, const std::string& sid) {
    switch (access) {
    case Access::Admin:
        return "dash:" + sid;
    case Access::Examinee:
        return "exam:" + sid;
    default:
        return "sess:" + sid;
    }
}

std::optional<WebAnswer> CheckAccess(SiteContext& ctx, const Route& route, WebRequest& r,
                                     AccessStage stage) {
    if (stage == AccessStage::Head) {
        if (r.method != route.method)
            return Refuse(route, r, Denial::Method);
        // Routes with Access::None skip the lookup, so their r.caller stays as it came.
        if (route.access != Access::None && !LoadRecord(ctx, route.access, r))
            return Refuse(route, r, Denial::Session);
        return std::nullopt;
    }
    std::optional<Denial> denial;
    switch (route.access) {
    case Access::None:
        break;
    case Access::Teacher:
    case Access::Upload:
        denial = CheckTeacher(ctx, route, r);
        break;
    case Access::Admin:
        denial = CheckAdmin(ctx, route, r, true);
        break;
    case Access::Examinee:
        denial = CheckExaminee(r);
        break;
    }
    if (denial)
        return Refuse(route, r, *denial);
    return std::nullopt;
}

bool LoadAdminCaller(SiteContext& ctx, WebRequest& r) {
    // Stands in for a real route, since CheckAdmin reads beforePasswordChange from one.
    static const Route page{.method = "GET", .access = Access::Admin};
    r.caller = {};
    if (!LoadRecord(ctx, Access::Admin, r))
        return false;
    auto denial = CheckAdmin(ctx, page, r, false);
    // InitialPassword still means a valid administrator session. After false, r.caller may hold a
    // sid and record all the same, so go by the return value.
    return !denial || *denial == Denial::InitialPassword;
}

} // namespace site
