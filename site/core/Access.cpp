#include "site/core/Access.h"

#include "site/core/Accounts.h"
#include "site/core/Dashboard.h"
#include "site/core/Sitting.h"

#include <algorithm>
#include <cctype>

namespace site {
namespace {

using json = nlohmann::json;

const char* CookieOf(Access access) {
    switch (access) {
    case Access::Teacher:
    case Access::Upload:
        return kSessionCookie;
    case Access::Admin:
    case Access::Staff:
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

// How the examinee's page is refused: JSON with a sentence in English and in Chinese.
WebAnswer ExamineeRefusal(const Route& route, Denial denial) {
    switch (denial) {
    case Denial::Method:
        return ExamineeError(405, "method", std::string("Use ") + route.method + ".",
                             std::string("请使用 ") + route.method + "。");
    case Denial::FormToken:
        return ExamineeError(403, "csrf", "The page has expired; reload it.",
                             "页面已过期，请刷新页面。");
    case Denial::Replaced:
        return ExamineeError(
            401, "replaced",
            "This exam was opened on another computer. This page no longer "
            "saves; continue there.",
            "本场考试已在另一台电脑上打开。此页面不再保存答案，请在那台电脑上继续。");
    case Denial::Session:
    case Denial::Rights:
    case Denial::InitialPassword:
        break;
    }
    return ExamineeError(401, "login", "Log in first.", "请先登录。");
}

// The refusal as the route's callers read it.
WebAnswer Refuse(const Route& route, const WebRequest& r, Denial denial) {
    if (ClientCaller(route)) {
        if (denial == Denial::Method)
            return ErrorAnswer(std::string("use ") + route.method + " for " + route.task, 405);
        return ErrorAnswer(denial == Denial::Rights ? "norights" : "invalid-session");
    }
    switch (route.access) {
    case Access::None:
    case Access::Admin:
    case Access::Staff:
    case Access::Teacher:
    case Access::Upload:
        return DashboardRefusal(route, r, denial);
    case Access::Examinee:
        return ExamineeRefusal(route, denial);
    }
    return DashboardRefusal(route, r, denial);
}

// The account behind a session record, as the session began with it.
struct Holder {
    int64_t user = 0;
    int64_t generation = 0; // the account's authGeneration when the session began
};

std::optional<Holder> HolderOf(const json& s) {
    if (!s.is_object() || !s["user"].is_number_integer() || !s["generation"].is_number_integer())
        return std::nullopt;
    return Holder{s["user"].get<int64_t>(), s["generation"].get<int64_t>()};
}

// An examinee's session lives on while it is used, and so does the name of the examinee's one
// live session; a session that a newer login replaced stays behind to say so.
std::optional<Denial> LoadExaminee(SiteContext& ctx, const std::string& sid, WebRequest& r) {
    auto stored = ctx.cache.GetEx(SessionKeyOf(Access::Examinee, sid), kExamineeSessionSeconds);
    if (!stored)
        return Denial::Session;
    json s = json::parse(*stored, nullptr, false);
    if (!s.is_object() || !s["user"].is_number_integer() || s["user"].get<int64_t>() <= 0)
        return Denial::Session;
    if (s.value("replaced", false))
        return Denial::Replaced;
    const int64_t user = s["user"].get<int64_t>();
    ctx.cache.Expire(ExamineeLiveKey(user), kExamineeSessionSeconds);
    r.caller = {sid, std::move(*stored), user, 0};
    return std::nullopt;
}

// At Head: the session's record (one cache read) and the account behind it. The account must
// still exist, be of the session's kind and have had no new password or changed right since
// the session began (its authGeneration); else the session ends here, before any body byte is
// read. Every administrator's and teacher's session is read through this one function.
std::optional<Denial> LoadCaller(SiteContext& ctx, Access access, WebRequest& r) {
    const std::string* sid = FindValue(r.cookies, CookieOf(access));
    if (!sid || !TokenShape(*sid, 32))
        return Denial::Session;
    const std::string key = SessionKeyOf(access, *sid);
    if (access == Access::Examinee)
        return LoadExaminee(ctx, *sid, r);
    auto stored = ctx.cache.Get(key);
    if (!stored)
        return Denial::Session;
    json s = json::parse(*stored, nullptr, false);
    auto holder = HolderOf(s);
    if (!holder)
        return Denial::Session;
    std::optional<User> user;
    {
        auto c = ctx.db.Acquire();
        user = UserById(*c, holder->user);
    }
    // A right taken away says so, as long as the account is there.
    if (user && access == Access::Upload && !user->canUpload)
        return Denial::Rights;
    if (!user || user->authGeneration != holder->generation) {
        ctx.cache.Del(key);
        return Denial::Session;
    }
    // A teacher's dashboard session stays his when he reaches for an administrator's call.
    if (access == Access::Admin && !user->isAdmin)
        return Denial::Rights;
    if (access == Access::Admin || access == Access::Staff)
        ctx.cache.Expire(key, ctx.config.sessionTtlSeconds);
    r.caller = {*sid, std::move(*stored), user->id, user->authGeneration};
    return std::nullopt;
}

// At Body, for the dashboard: a POST carries its session's form token; a session opened with
// the initial password reaches only the routes that replace it.
std::optional<Denial> CheckAdmin(const Route& route, const WebRequest& r, bool formToken) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["csrf"].is_string())
        return Denial::Session;
    if (formToken && r.method == "POST" &&
        !SameSecret(s["csrf"].get<std::string>(), FieldOf(r, "csrf")))
        return Denial::FormToken;
    if (s.value("mustChange", false) && !route.beforePasswordChange)
        return Denial::InitialPassword;
    return std::nullopt;
}

// At Body, for the examinee's page: a POST carries its session's form token.
std::optional<Denial> CheckExaminee(const WebRequest& r) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["csrf"].is_string())
        return Denial::Session;
    if (r.method == "POST" && !SameSecret(s["csrf"].get<std::string>(), FieldOf(r, "csrf")))
        return Denial::FormToken;
    return std::nullopt;
}

// At Body, for the uploader: the field its login named carries "1".
std::optional<Denial> CheckTeacher(const WebRequest& r) {
    json s = json::parse(r.caller.record, nullptr, false);
    if (!s.is_object() || !s["field"].is_string())
        return Denial::Session;
    if (FieldOf(r, s["field"].get<std::string>()) != "1")
        return Denial::Session;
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
    case Access::Staff:
        return "dash:" + sid;
    case Access::Examinee:
        return "exam:" + sid;
    default:
        return "sess:" + sid;
    }
}

std::optional<WebAnswer> CheckAccess(SiteContext& ctx, const Route& route, WebRequest& r,
                                     AccessStage stage) {
    std::optional<Denial> denial;
    if (stage == AccessStage::Head) {
        if (r.method != route.method)
            return Refuse(route, r, Denial::Method);
        if (route.access != Access::None) {
            r.caller = {};
            denial = LoadCaller(ctx, route.access, r);
        }
    } else if (route.access != Access::None && r.caller.user == 0) {
        denial = Denial::Session; // the head's check did not admit a caller
    } else if (route.access == Access::Teacher || route.access == Access::Upload) {
        denial = CheckTeacher(r);
    } else if (route.access == Access::Admin || route.access == Access::Staff) {
        denial = CheckAdmin(route, r, true);
    } else if (route.access == Access::Examinee) {
        denial = CheckExaminee(r);
    }
    if (denial)
        return Refuse(route, r, *denial);
    return std::nullopt;
}

bool LoadDashboardCaller(SiteContext& ctx, WebRequest& r) {
    static const Route page{.method = "GET", .access = Access::Staff};
    r.caller = {};
    if (LoadCaller(ctx, Access::Staff, r))
        return false;
    auto denial = CheckAdmin(page, r, false);
    return !denial || *denial == Denial::InitialPassword;
}

} // namespace site
