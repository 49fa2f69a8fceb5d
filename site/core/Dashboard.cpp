/*
 * Answers the staff dashboard: one HTML page, and the calls made from it for accounts, questions,
 * examinees, photos and unfinished imports. AddDashboardRoutes enters the handlers into the route
 * table with the access they need; a staff handler finds its caller in r.caller, which SessionOf
 * turns into a Session. Handlers whose result depends on whose rows they touch ask OwnerScope
 * first and shape their SQL by its answer. Answers are JSON, the page filled in by View, or file
 * bytes from RangedFileAnswer. Login state lives in the cache under the session id and carries the
 * account's generation.
 */
#include "site/core/Dashboard.h"

#include "site/core/Access.h"
#include "site/core/Accounts.h"
#include "site/core/DashboardAssets.h"
#include "site/core/ExamineeList.h"
#include "site/core/Examinees.h"
#include "site/core/Login.h"
#include "site/core/QuestionKinds.h"
#include "site/core/QuestionSearch.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include "common/Helpers.h"
#include "common/Net.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

namespace site {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kBase = "index.php?option=com_exams&task=";
// The sentences about password length spell out 8 and 1024, here and in the handlers for teachers,
// so a change of these two limits must reach those texts as well.
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 1024;
// A larger size in the query is not cut down to this: Number refuses it and PageOf keeps its
// default of 20.
constexpr int64_t kPageMax = 100;
// Answers are built in memory, so this bounds what one request without a range can take: 64 MiB,
// or 67108864 bytes.
constexpr uint64_t kWholeFileMax = 64u << 20; // without a Range header
constexpr uint64_t kRangeChunk = 4u << 20;    // the most one ranged answer carries
constexpr size_t kMaxSearch = 200;

// What a logged-in browser is known by. The sid travels in the cookie and names the cache record;
// csrf is the token written into the page; mustChange marks a login with the administrator's
// initial password.
struct Session {
    std::string sid;
    int64_t user = 0;
    std::string csrf;
    bool mustChange = false;
    int64_t generation = 0; // the account's authGeneration when the session began
};

// SaveSession, Logout and FirstUse build the cache key here, so that they address the same record.
std::string SessionKey(const std::string& sid) {
    return SessionKeyOf(Access::Staff, sid);
}

// True for exactly 32 lower-case letters or digits. Null is allowed and gives false, so the result
// of FindValue can be passed straight in, and a cookie of another shape gets neither into a cache
// key nor back into a Set-Cookie header.
bool PlainToken(const std::string* s) {
    return s && s->size() == 32 &&
           s->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

// A missing name and an empty value both give an empty string; a caller that must tell them apart
// uses FindValue itself.
std::string Value(const std::vector<std::pair<std::string, std::string>>& list,
                  const std::string& name) {
    const std::string* v = FindValue(list, name);
    return v ? *v : std::string();
}

// The session the access check found for this request (its account and generation checked
// there; the record parsed again, no lookup).
Session SessionOf(const WebRequest& r) {
    // Parsing without exceptions turns a broken record into a value that is no object. That test
    // has to come before j["csrf"], because operator[] throws on such a value; on an object
    // without the key it yields null, which then fails is_string.
    json j = json::parse(r.caller.record, nullptr, false);
    if (r.caller.user == 0 || !j.is_object() || !j["csrf"].is_string())
        throw SiteError("no session");
    // The user and generation come from the caller that was checked, not from the JSON, although
    // SaveSession writes both there.
    return {r.caller.sid, r.caller.user, j["csrf"].get<std::string>(), j.value("mustChange", false),
            r.caller.generation};
}

// A public page's view of a possible dashboard session (a teacher's or the administrator's).
std::optional<Session> LoadSession(SiteContext& ctx, const WebRequest& r) {
    // The request is const and the lookup fills in a caller, so it works on a copy that carries
    // nothing but the cookies.
    WebRequest copy;
    copy.cookies = r.cookies;
    if (!LoadDashboardCaller(ctx, copy))
        return std::nullopt;
    return SessionOf(copy);
}

// Whose rows a call of the dashboard sees and changes: nullopt for an administrator
// (everybody's), else the teacher's own account.
std::optional<int64_t> OwnerScope(SiteContext& ctx, const WebRequest& r) {
    // The connection taken here is given back on return. The handlers call this before they
    // acquire their own, so one request does not hold two for it. An account that no longer exists
    // counts as a teacher, which yields the narrower scope.
    const int64_t user = SessionOf(r).user;
    auto c = ctx.db.Acquire();
    auto u = UserById(*c, user);
    if (u && u->isAdmin)
        return std::nullopt;
    return user;
}

// Writes the record with a full lifetime. StartSession calls it for a new sid, ChangeOwnPassword
// for the existing one to put the new generation in. SessionOf reads csrf and mustChange back
// under these names.
std::string SaveSession(SiteContext& ctx, const Session& s) {
    json j{{"user", s.user},
           {"csrf", s.csrf},
           {"mustChange", s.mustChange},
           {"generation", s.generation}};
    ctx.cache.SetEx(SessionKey(s.sid), j.dump(), ctx.config.sessionTtlSeconds);
    return s.sid;
}

// Without Max-Age the browser drops the cookie when its own session ends; Max-Age=0 makes it drop
// the cookie at once. HttpOnly hides it from scripts, and SameSite=Strict keeps it off requests
// that come from other sites.
std::string Cookie(const std::string& name, const std::string& value, bool clear = false) {
    return name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
           (clear ? "; Max-Age=0" : "");
}

// For answers that depend on the caller. Asset and RangedFileAnswer set their own headers instead,
// since their caching rules differ.
void Secure(WebAnswer& a) {
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-store");
    // The dashboard link carries a token: keep it out of Referer headers.
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
}

WebAnswer Json(json j, int status = 200) {
    WebAnswer a = JsonAnswer(std::move(j), status);
    Secure(a);
    return a;
}

// The code is a fixed word a script can compare, such as "wrong" or "weak"; the message is the
// sentence for the user.
WebAnswer Fail(const std::string& code, const std::string& message, int status) {
    return Json(json{{"ok", false}, {"error", code}, {"message", message}}, status);
}

std::string Html(const std::string& s) {
    return HtmlEscape(s);
}

// The search goes on behind the inserted text, so a replacement that contains the mark itself does
// not loop. The mark must not be empty.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Where a login goes on to: the start page, or the examinee list it was asked for.
constexpr const char* kNextStudents = "students";

// Who the page is for, once somebody is logged in.
struct PageUser {
    std::string role; // "admin", "teacher", "" before a login
    std::string name;
};

// The one page; its script shows the part that `view` names.
WebAnswer View(const std::string& view, const std::string& csrf, const std::string& message,
               const std::string& messageKey, int status = 200, const PageUser& who = {},
               const std::string& next = "") {
    // DashboardAsset also reports a content type through this variable; it is not used here
    // because the page's type is set below.
    std::string type;
    std::string page(DashboardAsset("dashboard.html", type));
    // The view goes in unescaped, so it must be one of the fixed words the callers in this file
    // pass, not text from a request. The values below are escaped.
    ReplaceAll(page, "{{VIEW}}", view);
    ReplaceAll(page, "{{CSRF}}", Html(csrf));
    ReplaceAll(page, "{{MESSAGE}}", Html(message));
    ReplaceAll(page, "{{MESSAGEKEY}}", Html(messageKey));
    ReplaceAll(page, "{{ROLE}}", Html(who.role));
    ReplaceAll(page, "{{USER}}", Html(who.name));
    // The value may come from a form field, so it is compared and the constant is written;
    // anything but "students" leaves the mark empty.
    ReplaceAll(page, "{{NEXT}}", next == kNextStudents ? kNextStudents : "");
    WebAnswer a;
    a.status = status;
    a.contentType = "text/html; charset=utf-8";
    a.body = std::move(page);
    // Scripts and styles load from this site alone and inline ones do not run, so the page's
    // script has to be a separate asset. Images may also be data: URLs. No other site can put the
    // page into a frame.
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; media-src 'self'; "
                           "object-src 'none'; base-uri 'none'; form-action 'self'; "
                           "frame-ancestors 'none'");
    Secure(a);
    return a;
}

// Login and first-use forms carry a token that matches a cookie of their own (no session yet).
WebAnswer LoginView(const WebRequest& r, const std::string& view, const std::string& message,
                    const std::string& key, int status = 200, const std::string& next = "") {
    // A well-formed cookie keeps its token, so login forms open in several tabs stay valid
    // together. Otherwise a new token goes both into the form and into the cookie set below;
    // PreTokenOk later compares the two.
    const std::string* pre = FindValue(r.cookies, kDashPreCookie);
    std::string token = PlainToken(pre) ? *pre : RandomToken(32);
    // When no target is passed, the one posted with the form is used, so that a failed login does
    // not forget where the user wanted to go.
    WebAnswer a =
        View(view, token, message, key, status, {}, next.empty() ? Value(r.fields, "next") : next);
    if (!PlainToken(pre))
        a.headers.emplace_back("Set-Cookie", Cookie(kDashPreCookie, token));
    return a;
}

// A form from another site can send a csrf field but cannot read the cookie to match it.
// PlainToken has to come first: it rules out the null pointer, and an empty cookie that would
// equal a missing field.
bool PreTokenOk(const WebRequest& r) {
    const std::string* pre = FindValue(r.cookies, kDashPreCookie);
    return PlainToken(pre) && SameSecret(*pre, Value(r.fields, "csrf"));
}

// Status 303 makes the browser fetch the target with GET, so reloading the page after a login does
// not post the password again.
WebAnswer Redirect(const std::string& to) {
    WebAnswer a;
    a.status = 303;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "see " + to;
    a.headers.emplace_back("Location", to);
    Secure(a);
    return a;
}

std::string WaitSentence(int64_t seconds) {
    return "Too many wrong passwords. Try again in " + std::to_string(seconds) + " s.";
}

// The key carries the seconds apart from the sentence, "wait:30" for a wait of 30 s.
WebAnswer WaitView(const WebRequest& r, const std::string& view, int64_t seconds) {
    return LoginView(r, view, WaitSentence(seconds), "wait:" + std::to_string(seconds), 429);
}

// An empty result means the password may be set. The initial password is refused even when it is
// not the current one, because Login would otherwise send the administrator back to the first-use
// page.
std::string PasswordProblem(const std::string& password, const std::string& repeat,
                            const std::string& current) {
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        return "The new password must have 8 to 1024 characters.";
    if (password != repeat)
        return "The two new passwords differ.";
    if (password == current || password == kInitialPassword)
        return "Choose a password other than the old one.";
    return {};
}

WebAnswer StartSession(SiteContext& ctx, const User& user, bool mustChange,
                       const std::string& next = "") {
    // The session id and the form token are drawn separately, so the csrf token in the page's HTML
    // does not reveal the HttpOnly cookie. The generation comes from the User passed in; after a
    // password change the caller must have read that User again, or the session starts under the
    // old one.
    Session s{RandomToken(32), user.id, RandomToken(32), mustChange, user.authGeneration};
    SaveSession(ctx, s);
    // A forced password change overrides the wanted target: the dashboard page is where Open shows
    // the first-use form. A login with next=students and no forced change goes to the examinee
    // list.
    WebAnswer a =
        Redirect(next == kNextStudents && !mustChange ? std::string("/students.html")
                                                      : std::string(kBase) + "dashboard.opn");
    a.headers.emplace_back("Set-Cookie", Cookie(kDashCookie, s.sid));
    return a;
}

bool IsAdmin(const User& u) {
    return u.isAdmin;
}

// A name and password, under the limits of wrong passwords; `admit` says whose account may
// pass (nullptr: anybody's).
LoginCheck CheckAccount(SiteContext& ctx, const WebRequest& r, const std::string& name,
                        const std::string& password, bool (*admit)(const User&)) {
    // Out-of-range input gives the empty LoginCheck, which callers report as a wrong name or
    // password. It returns before CheckLimitedLogin, so an oversized password is not hashed there.
    if (name.empty() || name.size() > 64 || password.size() > kMaxPassword)
        return {};
    std::function<bool(const User&)> rule;
    if (admit)
        rule = admit;
    return CheckLimitedLogin(ctx, name, password, r.remoteAddr, rule);
}

// FirstUse takes administrators through here, so a teacher's correct password is answered there
// like a wrong one.
LoginCheck CheckAdmin(SiteContext& ctx, const WebRequest& r, const std::string& name,
                      const std::string& password) {
    return CheckAccount(ctx, r, name, password, IsAdmin);
}

WebAnswer Login(SiteContext& ctx, const WebRequest& r) {
    // The form token is checked before the password, so an expired form does not use up one of the
    // allowed attempts.
    if (!PreTokenOk(r))
        return LoginView(r, "login", "The form has expired; please try again.", "expired", 403);
    std::string password = Value(r.fields, "password");
    // Teachers log in with the account the uploader uses, the administrator with his.
    LoginCheck login = CheckAccount(ctx, r, Value(r.fields, "username"), password, nullptr);
    // The wait is looked at before the user, because a login that is held back has no user either
    // and would read as a wrong password.
    if (login.waitSeconds)
        return WaitView(r, "login", login.waitSeconds);
    if (!login.user)
        return LoginView(r, "login", "Wrong user name or password.", "wrong", 403);
    // The administrator's initial password opens only the page that replaces it.
    // Decided by the account, not by the typed name (names compare case-blind).
    return StartSession(ctx, *login.user, login.user->isAdmin && password == kInitialPassword,
                        Value(r.fields, "next"));
}

// Replaces the administrator's password from a form that needs no session: the name and current
// password in it are checked again. The new password is judged after that, so its rules are
// answered only to someone who knows the current one.
WebAnswer FirstUse(SiteContext& ctx, const WebRequest& r) {
    if (!PreTokenOk(r))
        return LoginView(r, "firstuse", "The form has expired; please try again.", "expired", 403);
    std::string current = Value(r.fields, "current");
    std::string password = Value(r.fields, "password");
    LoginCheck login = CheckAdmin(ctx, r, Value(r.fields, "username"), current);
    if (login.waitSeconds)
        return WaitView(r, "firstuse", login.waitSeconds);
    if (!login.user)
        return LoginView(r, "firstuse", "Wrong user name or password.", "wrong", 403);
    const User& user = *login.user;
    std::string problem = PasswordProblem(password, Value(r.fields, "repeat"), current);
    if (!problem.empty())
        return LoginView(r, "firstuse", problem, "weak", 400);
    UserChange change;
    change.password = password;
    std::optional<User> changed;
    {
        // The account is read again after the change because StartSession needs its new
        // generation. The inner block gives the connection back before the session is written.
        auto c = ctx.db.Acquire();
        SetUser(*c, user.name, change, ctx.config.defaultQuotaBytes);
        changed = UserById(*c, user.id);
    }
    if (!changed)
        return LoginView(r, "firstuse", "Wrong user name or password.", "wrong", 403);
    // Sessions opened with the old password end with it; this one is gone from the cache too.
    if (const std::string* sid = FindValue(r.cookies, kDashCookie); PlainToken(sid))
        ctx.cache.Del(SessionKey(*sid));
    return StartSession(ctx, *changed, false);
}

// The role shown on the page is read from the account now, not from the session. An account
// deleted since the session was checked ends in the same error as a missing session.
PageUser PageUserOf(SiteContext& ctx, const Session& s) {
    auto c = ctx.db.Acquire();
    auto u = UserById(*c, s.user);
    if (!u)
        throw SiteError("no session");
    return {u->isAdmin ? "admin" : "teacher", u->name};
}

WebAnswer Open(SiteContext& ctx, const WebRequest& r) {
    // The token of the dashboard link only says where the link came from; it opens nothing.
    auto s = LoadSession(ctx, r);
    // A session that still has to change its password gets the first-use form instead of the
    // application. That form carries the token of the login forms, not the session's csrf.
    if (s && s->mustChange)
        return LoginView(r, "firstuse", "", "");
    if (s)
        return View("app", s->csrf, "", "", 200, PageUserOf(ctx, *s));
    return LoginView(r, Value(r.query, "firstuse") == "1" ? "firstuse" : "login", "", "");
}

WebAnswer Asset(const WebRequest& r) {
    std::string name = Value(r.query, "name");
    std::string type;
    // The page itself is not handed out here, since its marks are filled in by View. An empty body
    // stands for this case and for an unknown name alike.
    std::string_view body =
        name == "dashboard.html" ? std::string_view() : DashboardAsset(name, type);
    if (body.empty())
        return Fail("not-found", "No such file.", 404);
    WebAnswer a;
    a.contentType = type;
    a.body = std::string(body);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // With no-cache a browser may keep the file but has to ask again before using it, so a changed
    // script is not overlooked.
    a.headers.emplace_back("Cache-Control", "no-cache");
    return a;
}

WebAnswer Logout(SiteContext& ctx, const Session& s) {
    // Deleting the record ends the session on the server, even if the browser keeps the cookie.
    // The clearing cookie must have the same name and path as the one from StartSession, or the
    // browser treats it as another cookie.
    ctx.cache.Del(SessionKey(s.sid));
    WebAnswer a = Json(json{{"ok", true}});
    a.headers.emplace_back("Set-Cookie", Cookie(kDashCookie, "", true));
    return a;
}

// Takes the session by value and changes that copy. It serves both the ordinary change and the
// forced one, which is why its route is open before the password change. The current password goes
// through the same attempt limits as a login.
WebAnswer ChangeOwnPassword(SiteContext& ctx, const WebRequest& r, Session s) {
    std::optional<User> me;
    {
        auto c = ctx.db.Acquire();
        me = UserById(*c, s.user);
    }
    std::string current = Value(r.fields, "current");
    // If the account is gone, the empty LoginCheck leads to the same answer as a wrong password.
    LoginCheck check = me ? CheckAccount(ctx, r, me->name, current, nullptr) : LoginCheck{};
    if (check.waitSeconds)
        return Fail("wait", WaitSentence(check.waitSeconds), 429);
    if (!check.user)
        return Fail("wrong", "The current password is wrong.", 403);
    std::string password = Value(r.fields, "password");
    std::string problem = PasswordProblem(password, Value(r.fields, "repeat"), current);
    if (!problem.empty())
        return Fail("weak", problem, 400);
    UserChange change;
    change.password = password;
    {
        auto c = ctx.db.Acquire();
        SetUser(*c, me->name, change, ctx.config.defaultQuotaBytes);
        // Read again for the generation that belongs to the new password; with the old one this
        // session would end along with the others.
        me = UserById(*c, s.user);
    }
    if (!me)
        return Fail("login", "Log in first.", 401);
    // This session goes on under the new password; the account's other sessions end.
    s.mustChange = false;
    // The sid and csrf stay as they are, so the open page can go on without a reload.
    s.generation = me->authGeneration;
    SaveSession(ctx, s);
    return Json(json{{"ok", true}});
}

// ---- numbers from the form

std::optional<int64_t> Number(const std::string& text, int64_t max) {
    // At most 18 digits always fit an int64_t, so stoll cannot throw. A sign, a blank or a decimal
    // point is refused, so "-5" and "1.5" give nullopt, while "007" gives 7.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int64_t v = std::stoll(text);
    if (v > max)
        return std::nullopt;
    return v;
}

// Changes take the id from the form and reads could take it from the query. A missing or malformed
// id throws; zero passes and is left to the lookup.
int64_t Id(const WebRequest& r, bool fromQuery = false) {
    auto v = Number(Value(fromQuery ? r.query : r.fields, "id"), INT64_MAX / 2);
    if (!v)
        throw SiteError("a number is needed for id");
    return *v;
}

// No row and a NULL both count as 0.
int64_t Count(DbConnection& c, const std::string& sql, const std::vector<DbValue>& params = {}) {
    auto rows = c.Query(sql, params);
    return rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

// NULL becomes an empty string. A column index beyond the row throws through at().
std::string Text(const DbRow& row, size_t i) {
    return row.at(i).value_or("");
}

// NULL becomes 0, so code that must tell "nobody" from an id tests the column first, as
// PhotoRemove does with photo_user.
int64_t Int(const DbRow& row, size_t i) {
    return row.at(i) ? std::stoll(*row.at(i)) : 0;
}

// "?,?,?": n placeholders for IN (...).
std::string Marks(size_t n) {
    // Zero gives an empty string, and "IN ()" is no valid SQL, so callers skip the query when they
    // have no ids.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += i ? ",?" : "?";
    return s;
}

struct Paging {
    int64_t page = 1, size = 20;
};

// Bad values fall back instead of failing: page=0 becomes 1, size=0 becomes 1, and size=500 is
// above kPageMax and leaves 20. With these limits the offset (page - 1) * size stays below 10^11.
Paging PageOf(const WebRequest& r) {
    Paging p;
    if (auto v = Number(Value(r.query, "page"), 1000000000))
        p.page = std::max<int64_t>(*v, 1);
    if (auto v = Number(Value(r.query, "size"), kPageMax))
        p.size = std::max<int64_t>(*v, 1);
    return p;
}

// Unlike a bad page number, a search text over the limit is refused, since cutting it would show
// results for another search.
std::string Search(const WebRequest& r) {
    std::string q = Value(r.query, "q");
    if (q.size() > kMaxSearch)
        throw SiteError("the search text is too long");
    return q;
}

// ---- overview

// The whole site's figures for the administrator; a teacher's own questions and space (the
// examinees are everybody's).
WebAnswer Overview(SiteContext& ctx, const WebRequest& r) {
    const auto owner = OwnerScope(ctx, r);
    auto c = ctx.db.Acquire();
    json j;
    auto count = [&](const std::string& sql, const std::vector<DbValue>& params = {}) {
        return Count(*c, sql, params);
    };
    if (owner) {
        j["questions"] = count("SELECT COUNT(*) FROM questions WHERE user_id = ?", {*owner});
        j["media"] = count("SELECT COUNT(*) FROM question_media m"
                           " JOIN questions q ON q.id = m.question_id WHERE q.user_id = ?",
                           {*owner});
        j["mediaBytes"] = count("SELECT COALESCE(SUM(m.size), 0) FROM question_media m"
                                " JOIN questions q ON q.id = m.question_id WHERE q.user_id = ?",
                                {*owner});
        if (auto me = UserById(*c, *owner)) {
            j["quota"] = me->quotaBytes;
            j["used"] = me->spaceUsed;
        }
    } else {
        j["teachers"] = count("SELECT COUNT(*) FROM users WHERE is_admin = 0");
        j["questions"] = count("SELECT COUNT(*) FROM questions");
        j["media"] = count("SELECT COUNT(*) FROM question_media");
        j["mediaBytes"] = count("SELECT COALESCE(SUM(size), 0) FROM question_media");
    }
    j["examinees"] = count("SELECT COUNT(*) FROM examinees");
    j["photos"] = count("SELECT COUNT(*) FROM examinees WHERE photo_path IS NOT NULL");
    j["photoBytes"] =
        count("SELECT COALESCE(SUM(photo_size), 0) FROM examinees WHERE photo_path IS NOT NULL");
    // The data directory may not exist yet; its parent then answers for it. The second call resets
    // ec when it succeeds.
    std::error_code ec;
    auto space = fs::space(ctx.config.userDataDir, ec);
    if (ec)
        space = fs::space(fs::path(ctx.config.userDataDir).parent_path(), ec);
    // Disk figures are for the administrator and are left out when neither directory could be
    // asked.
    if (!ec && !owner) {
        j["diskTotal"] = space.capacity;
        j["diskFree"] = space.available;
        // Used space is taken from free, not from available, which leaves out blocks reserved for
        // the system. With capacity 100, free 10 and available 5 the page gets used 90 and free 5,
        // so the two need not add up to the total.
        j["diskUsed"] = space.capacity - space.free;
    }
    // The addresses as the panel lists them, on the port this page came through.
    std::string port = "5858";
    if (auto colon = r.host.rfind(':');
        colon != std::string::npos && r.host.find(']', colon) == std::string::npos)
        port = r.host.substr(colon + 1);
    std::vector<std::string> ips;
    GetLocalIPList(ips);
    json addresses = json::array();
    for (const auto& ip : ips)
        addresses.push_back("http://" + ip + ":" + port + "/");
    j["addresses"] = addresses;
    return Json(j);
}

// ---- teachers

WebAnswer Teachers(SiteContext& ctx) {
    auto c = ctx.db.Acquire();
    // One grouped query replaces a count per user. Users without questions are not in its result;
    // operator[] below adds them with 0.
    std::map<int64_t, int64_t> questions;
    for (const auto& row : c->Query("SELECT user_id, COUNT(*) FROM questions GROUP BY user_id"))
        questions[Int(row, 0)] = Int(row, 1);
    json list = json::array();
    for (const auto& u : ListUsers(*c))
        list.push_back({{"id", u.id},
                        {"name", u.name},
                        {"canUpload", u.canUpload},
                        {"isAdmin", u.isAdmin},
                        {"quota", u.quotaBytes},
                        {"used", u.spaceUsed},
                        {"questions", questions[u.id]}});
    return Json(json{{"teachers", list}});
}

// A field that is missing or empty stays unset in the change, so the form can send the right or
// the quota alone. Any upload value other than "1" takes the right away, and a quota of 0 is
// accepted.
UserChange RightsAndQuota(const WebRequest& r) {
    UserChange change;
    std::string upload = Value(r.fields, "upload");
    if (!upload.empty())
        change.canUpload = upload == "1";
    std::string quota = Value(r.fields, "quota");
    if (!quota.empty()) {
        auto q = Number(quota, INT64_MAX / 2);
        if (!q)
            throw SiteError("the quota must be a number of bytes");
        change.quotaBytes = *q;
    }
    return change;
}

// Every change to an existing teacher passes through here, so an administrator's account cannot be
// altered or removed by the teacher calls.
User Teacher(DbConnection& c, int64_t id) {
    auto u = UserById(c, id);
    if (!u)
        throw SiteError("there is no such teacher");
    if (u->isAdmin)
        throw SiteError("the administrator is changed on the password page, not here");
    return *u;
}

WebAnswer TeacherAdd(SiteContext& ctx, const WebRequest& r) {
    std::string name = Value(r.fields, "name");
    std::string password = Value(r.fields, "password");
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        throw SiteError("the password must have 8 to 1024 characters");
    UserChange change = RightsAndQuota(r);
    change.password = password;
    auto c = ctx.db.Acquire();
    // SetUser works by name and also changes existing accounts, as in TeacherSet, so a taken name
    // has to be caught before it is called.
    if (FindUser(*c, name))
        throw SiteError("a user with this name exists already");
    try {
        SetUser(*c, name, change, ctx.config.defaultQuotaBytes);
    } catch (const DbError& e) {
        // Two requests can both find the name free; the database's unique key then stops the later
        // one, which gets the same sentence. Other database errors pass on unchanged.
        if (e.DuplicateKey())
            throw SiteError("a user with this name exists already");
        throw;
    }
    return Json(json{{"ok", true}});
}

WebAnswer TeacherSet(SiteContext& ctx, const WebRequest& r) {
    auto c = ctx.db.Acquire();
    User u = Teacher(*c, Id(r));
    SetUser(*c, u.name, RightsAndQuota(r), ctx.config.defaultQuotaBytes);
    return Json(json{{"ok", true}});
}

WebAnswer TeacherPassword(SiteContext& ctx, const WebRequest& r) {
    std::string password = Value(r.fields, "password");
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        throw SiteError("the password must have 8 to 1024 characters");
    auto c = ctx.db.Acquire();
    // The id is resolved to a name through Teacher because SetUser addresses accounts by name.
    User u = Teacher(*c, Id(r));
    UserChange change;
    change.password = password;
    SetUser(*c, u.name, change, ctx.config.defaultQuotaBytes);
    return Json(json{{"ok", true}});
}

// Deletes questions with their media records inside the caller's transaction. Returns the
// stored files no other question uses, marked for the sweep; bytes receives their sizes per
// owner.
std::vector<std::string> DeleteQuestions(DbConnection& c, const std::string& where,
                                         const std::vector<DbValue>& params,
                                         std::map<int64_t, int64_t>& bytes) {
    std::vector<std::string> unused;
    // The condition is pasted into the SQL, so it must be fixed text that uses the alias q, with
    // its values in params. The media are read first, while the questions they are joined to still
    // exist.
    auto media = c.Query("SELECT m.id, m.stored_path, m.size, q.user_id FROM question_media m"
                         " JOIN questions q ON q.id = m.question_id WHERE " +
                             where,
                         params);
    for (const auto& m : media) {
        // Deleting row by row before counting handles a file that several of these questions
        // share. With two rows on one path, the first deletion still counts 1 and leaves the file;
        // the second counts 0, so the file is listed and its size credited once.
        c.Exec("DELETE FROM question_media WHERE id = ?", {Int(m, 0)});
        auto others =
            c.QueryOne("SELECT COUNT(*) FROM question_media WHERE stored_path = ?", {Text(m, 1)});
        if (others && Text(*others, 0) == "0") {
            unused.push_back(Text(m, 1));
            // The size goes to the owner of the question whose row was the last to use the file.
            // The callers take it off users.space_used, or in TeacherRemove off what is handed
            // over.
            bytes[Int(m, 3)] += Int(m, 2);
            // The import it came with no longer holds it either.
            c.Exec("UPDATE import_files SET stored_path = NULL, size = NULL WHERE stored_path = ?",
                   {Text(m, 1)});
            MarkRemoved(c, Text(m, 1));
        }
    }
    // Has to run before the delete, because it is given the same condition on rows of questions.
    UnindexQuestions(c, where, params);
    c.Exec("DELETE q FROM questions q WHERE " + where, params);
    return unused;
}

WebAnswer TeacherRemove(SiteContext& ctx, const WebRequest& r, const Session& s) {
    // There is no default: a form without the choice is refused before anything is changed.
    std::string questions = Value(r.fields, "questions");
    if (questions != "keep" && questions != "delete")
        throw SiteError("say whether the teacher's questions stay (keep) or go (delete)");
    int64_t id = Id(r);
    std::vector<std::string> unused;
    int64_t moved = 0;
    {
        // The teacher's unfinished imports go first, with their files and charges.
        auto c = ctx.db.Acquire();
        // Checked before the imports are discarded, so that an unknown id or an administrator's
        // loses nothing.
        Teacher(*c, id);
        for (const auto& row : c->Query("SELECT token FROM imports WHERE user_id = ?", {id}))
            DiscardImport(ctx.db, row[0].value_or(""), id);
    }
    ctx.db.Transaction([&](DbConnection& c) {
        // Read again inside the transaction, because discarding the imports may have lowered
        // spaceUsed, which is used below.
        User u = Teacher(c, id);
        std::map<int64_t, int64_t> bytes;
        if (questions == "delete")
            unused = DeleteQuestions(c, "q.user_id = ?", {u.id}, bytes);
        else
            moved = static_cast<int64_t>(
                c.Exec("UPDATE questions SET user_id = ? WHERE user_id = ?", {s.user, u.id}));
        // What stays (kept questions, photos the teacher sent) now counts for the administrator.
        int64_t left = std::max<int64_t>(u.spaceUsed - bytes[u.id], 0);
        c.Exec("UPDATE users SET space_used = space_used + ? WHERE id = ?", {left, s.user});
        // The photos' sender changes together with the charge, so that PhotoRemove later takes
        // their size off the account that now carries it.
        c.Exec("UPDATE examinees SET photo_user = ? WHERE photo_user = ?", {s.user, u.id});
        c.Exec("DELETE FROM upload_reservations WHERE user_id = ?", {u.id});
        c.Exec("DELETE FROM users WHERE id = ?", {u.id});
    });
    return Json(json{
        {"ok", true}, {"questions", questions}, {"kept", moved}, {"filesRemoved", unused.size()}});
}

// ---- questions

// Options as the page shows them: a choice question's letters and texts, others' lines as given.
json OptionsOf(Kind kind, const std::string& column) {
    // The column should hold a JSON array of strings. Broken JSON or another type gives an empty
    // list, and entries that are no strings are skipped, so one bad record does not spoil the
    // whole page.
    json lines = json::parse(column, nullptr, false);
    std::vector<std::string> texts;
    if (lines.is_array())
        for (const auto& l : lines)
            if (l.is_string())
                texts.push_back(l.get<std::string>());
    json out = json::array();
    if (kind == Kind::Single || kind == Kind::Multiple) {
        for (const auto& o : ParseOptions(texts))
            out.push_back({{"letter", o.letter}, {"text", o.text}});
    } else {
        for (const auto& t : texts)
            out.push_back({{"letter", ""}, {"text", t}});
    }
    return out;
}

// The bank: a teacher's own questions, everybody's for the administrator. Pages go by number
// or, cheaper for the next page, from the last id of the page before (`before`).
WebAnswer Questions(SiteContext& ctx, const WebRequest& r) {
    Paging p = PageOf(r);
    QuestionQuery query;
    query.text = Search(r);
    query.owner = OwnerScope(ctx, r);
    query.limit = p.size;
    // A valid `before` wins over the page number, which is then merely echoed in the answer.
    // Otherwise page 3 of size 20 starts at offset 40.
    if (auto before = Number(Value(r.query, "before"), INT64_MAX / 2))
        query.before = *before;
    else
        query.offset = (p.page - 1) * p.size;
    auto c = ctx.db.Acquire();
    const QuestionPage found = FindQuestions(*c, query);
    json list = json::array();
    // Maps a question's id to its place in the list, so that one query can fetch the media of the
    // whole page and hang each row on its question.
    std::map<int64_t, size_t> at;
    std::vector<DbValue> ids(found.ids.begin(), found.ids.end());
    const std::string in = Marks(ids.size());
    if (!ids.empty()) {
        for (const auto& row :
             c->Query("SELECT q.id, u.name, q.title, q.type, q.options, q.answer, q.analysis,"
                      " q.created_at FROM questions q LEFT JOIN users u ON u.id = q.user_id"
                      " WHERE q.id IN (" +
                          in + ") ORDER BY q.id DESC",
                      ids)) {
            const Kind kind = KindOfType(Text(row, 3));
            // Taken before push_back, the size is the index the new entry will get.
            at[Int(row, 0)] = list.size();
            list.push_back({{"id", Int(row, 0)},
                            {"teacher", Text(row, 1)},
                            {"title", Text(row, 2)},
                            {"type", Text(row, 3)},
                            {"kind", KindName(kind)},
                            {"options", OptionsOf(kind, Text(row, 4))},
                            {"answer", Text(row, 5)},
                            {"analysis", Text(row, 6)},
                            {"created", Text(row, 7)},
                            {"media", json::array()}});
        }
        // Sorting by position within a question keeps its media in their stored order. A row whose
        // question is not in the list, deleted between the two queries for instance, is dropped.
        for (const auto& m : c->Query("SELECT id, question_id, mime, size, name FROM question_media"
                                      " WHERE question_id IN (" +
                                          in + ") ORDER BY question_id, position",
                                      ids))
            if (auto it = at.find(Int(m, 1)); it != at.end())
                list[it->second]["media"].push_back({{"id", Int(m, 0)},
                                                     {"mime", Text(m, 2)},
                                                     {"size", Int(m, 3)},
                                                     {"name", Text(m, 4)}});
    }
    json answer{{"total", found.total},
                {"totalCapped", found.totalCapped},
                {"page", p.page},
                {"size", p.size},
                {"questions", list}};
    // The last id of this page is what the page sends back as `before`; null says that there is
    // nothing more.
    answer["next"] = found.more && !found.ids.empty() ? json(found.ids.back()) : json(nullptr);
    return Json(answer);
}

WebAnswer QuestionDelete(SiteContext& ctx, const WebRequest& r) {
    int64_t id = Id(r);
    const auto owner = OwnerScope(ctx, r);
    std::vector<std::string> unused;
    bool found = false;
    ctx.db.Transaction([&](DbConnection& c) {
        // The lock keeps the question's owner fixed until the transaction ends and makes a second
        // delete of the same question wait; that one then finds no row.
        auto q = c.QueryOne("SELECT user_id FROM questions WHERE id = ? FOR UPDATE", {id});
        // Another teacher's question is not in this teacher's bank.
        if (!q || (owner && Int(*q, 0) != *owner))
            return;
        found = true;
        std::map<int64_t, int64_t> bytes;
        unused = DeleteQuestions(c, "q.id = ?", {id}, bytes);
        // Frees the space of the files nobody uses any more, and GREATEST keeps the figure from
        // going below zero. Files still shared are not in bytes and stay charged.
        for (const auto& [user, n] : bytes)
            c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
                   {n, user});
    });
    // A teacher gets the same answer for another's question as for one that does not exist, so the
    // ids of others are not confirmed.
    if (!found)
        return Fail("not-found", "There is no such question.", 404);
    return Json(json{{"ok", true}});
}

// ---- stored files, with byte ranges so that media can seek

// Photos of all examinees; media of the caller's own questions (a teacher's) or of all.
WebAnswer StoredFile(SiteContext& ctx, const WebRequest& r, bool photo) {
    auto number = Number(Value(r.query, "id"), INT64_MAX / 2);
    if (!number)
        return Fail("not-found", "No such file.", 404);
    int64_t id = *number;
    // Photos skip the scope because any staff member may see them. For media the owner goes into
    // the query, so another teacher's file looks like a missing one.
    const auto owner = photo ? std::nullopt : OwnerScope(ctx, r);
    auto c = ctx.db.Acquire();
    auto row = photo   ? c->QueryOne("SELECT photo_path FROM examinees WHERE id = ?", {id})
               : owner ? c->QueryOne("SELECT m.stored_path FROM question_media m"
                                     " JOIN questions q ON q.id = m.question_id"
                                     " WHERE m.id = ? AND q.user_id = ?",
                                     {id, *owner})
                       : c->QueryOne("SELECT stored_path FROM question_media WHERE id = ?", {id});
    if (!row || !(*row)[0])
        return Fail("not-found", "No such file.", 404);
    // The name comes from our own records; still, nothing outside userdata is served.
    fs::path rel = fs::path(*(*row)[0]).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..")
        return Fail("not-found", "No such file.", 404);
    return RangedFileAnswer((fs::path(ctx.config.userDataDir) / rel).string(), r.range);
}

// ---- examinees

// Everybody's examinees, for teachers too (papers go to classes); `removable` says whether the
// caller may remove the photo.
WebAnswer Examinees(SiteContext& ctx, const WebRequest& r) {
    Paging p = PageOf(r);
    std::string q = Search(r);
    const auto owner = OwnerScope(ctx, r);
    auto c = ctx.db.Acquire();
    std::vector<DbValue> params;
    std::string where;
    if (!q.empty()) {
        where = " WHERE login LIKE ? OR name LIKE ? OR class_name LIKE ?";
        // One pattern for each of the three LIKE marks. The values must stay in the order of the
        // marks, so the limit and offset are appended later.
        params = {Contains(q), Contains(q), Contains(q)};
    }
    // The inner LIMIT stops the count one row past kCountLimit. That extra row is how the answer
    // tells "exactly the limit" from "more", which it reports as totalCapped with the total cut to
    // the limit.
    auto counted = params;
    counted.push_back(kCountLimit + 1);
    auto total = c->QueryOne(
        "SELECT COUNT(*) FROM (SELECT 1 FROM examinees" + where + " LIMIT ?) x", counted);
    const int64_t n = total ? Int(*total, 0) : 0;
    params.push_back(p.size);
    params.push_back((p.page - 1) * p.size);
    // The page's ids first, then only their rows. A search reads the table through and sorts
    // what it found: walking the login index with a lookup per row is as quick for one caller
    // but several at once wait for each other (a tenth of the searches a second with 10).
    std::vector<DbValue> ids;
    for (const auto& row : c->Query("SELECT id FROM examinees" +
                                        std::string(q.empty() ? "" : " IGNORE INDEX (login)") +
                                        where + " ORDER BY login LIMIT ? OFFSET ?",
                                    params))
        ids.emplace_back(Int(row, 0));
    // The second query sorts again, because IN does not keep the order of the ids.
    json list = json::array();
    const std::string in = Marks(ids.size());
    if (!ids.empty())
        for (const auto& row :
             c->Query("SELECT id, login, name, class_name, photo_path IS NOT NULL, photo_user"
                      " FROM examinees WHERE id IN (" +
                          in + ") ORDER BY login",
                      ids)) {
            // The IS NOT NULL expression arrives as the text "1" or "0"; the path itself stays on
            // the server.
            const bool photo = Text(row, 4) == "1";
            list.push_back({{"id", Int(row, 0)},
                            {"login", Text(row, 1)},
                            {"name", Text(row, 2)},
                            {"className", Text(row, 3)},
                            {"photo", photo},
                            {"removable", photo && (!owner || (row[5] && Int(row, 5) == *owner))}});
        }
    return Json(json{{"total", std::min(n, kCountLimit)},
                     {"totalCapped", n > kCountLimit},
                     {"page", p.page},
                     {"size", p.size},
                     {"examinees", list}});
}

WebAnswer ExamineeImport(SiteContext& ctx, const WebRequest& r) {
    // If several files come under the name "file", the last one is taken; files under other names
    // are ignored.
    const WebRequest::File* file = nullptr;
    for (const auto& f : r.files)
        if (f.field == "file")
            file = &f;
    if (!file)
        throw SiteError("choose a .csv or .xlsx file of examinees");
    ReaderLimits limits;
    // The size is tested before the content is parsed, so an oversized upload costs no reading.
    if (file->content.size() > limits.maxFileBytes)
        throw SiteError("the file is larger than the limit");
    // The list is read completely before the transaction starts, so parsing holds no locks. The
    // rows are then stored in one transaction and take effect together or not at all.
    ExamineeList list = ReadExamineeList(file->content, file->fileName, limits);
    ExamineeCounts counts =
        ctx.db.Transaction([&](DbConnection& c) { return StoreExaminees(c, list.rows); });
    return Json(json{{"ok", true},
                     {"added", counts.added},
                     {"changed", counts.changed},
                     {"unchanged", counts.unchanged},
                     {"remarks", list.remarks}});
}

// The administrator removes any photo, a teacher the photos he sent.
WebAnswer PhotoRemove(SiteContext& ctx, const WebRequest& r) {
    int64_t id = Id(r);
    const auto owner = OwnerScope(ctx, r);
    // The transaction's function can just return, so it reports through these two: `others` for a
    // photo somebody else sent, an empty `stored` for no examinee or no photo.
    std::optional<std::string> stored;
    bool others = false;
    ctx.db.Transaction([&](DbConnection& c) {
        // The lock makes two removals of one photo follow each other. The later one finds the path
        // empty, so the size is not taken off the sender twice.
        auto row = c.QueryOne("SELECT photo_path, photo_size, photo_user FROM examinees"
                              " WHERE id = ? FOR UPDATE",
                              {id});
        if (!row || !(*row)[0])
            return;
        if (owner && (!(*row)[2] || Int(*row, 2) != *owner)) {
            others = true;
            return;
        }
        stored = (*row)[0];
        c.Exec("UPDATE examinees SET photo_path = NULL, photo_size = NULL, photo_user = NULL"
               " WHERE id = ?",
               {id});
        // Marked over the same connection as the update, so that the record's change and the mark
        // belong to one transaction.
        MarkRemoved(c, *stored);
        // Without a recorded sender nobody was charged, so there is nothing to give back.
        if ((*row)[2])
            c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
                   {Int(*row, 1), Int(*row, 2)});
    });
    if (others)
        return Fail("rights",
                    "Only the administrator or the teacher who sent this photo can remove it.",
                    403);
    if (!stored)
        return Fail("not-found", "This examinee has no photo.", 404);
    return Json(json{{"ok", true}});
}

// ---- imports not completed: an administrator sees everybody's, a teacher only their own

WebAnswer Imports(SiteContext& ctx, const WebRequest& r) {
    auto owner = OwnerScope(ctx, r);
    auto c = ctx.db.Acquire();
    // The lifetime goes along so that the page can tell how long an import has left.
    return Json(json{{"lifetime", ctx.config.importLifetimeSeconds},
                     {"imports", UnfinishedImports(*c, owner, ctx.config.importLifetimeSeconds)}});
}

WebAnswer ImportDiscard(SiteContext& ctx, const WebRequest& r) {
    std::string token = Value(r.fields, "token");
    // The scope is passed on so that a teacher's call is tied to that teacher's own imports, while
    // an administrator's is not.
    auto gone = DiscardImport(ctx.db, token, OwnerScope(ctx, r));
    if (!gone)
        return Fail("not-found", "There is no such import; it may have ended already.", 404);
    return Json(json{{"ok", true}, {"files", gone->files}, {"bytes", gone->bytes}});
}

// For the control panel on this computer: whether the administrator still has the initial
// password, so that its login hint shows that password only while it is valid. Loopback only.
// One hash check per password (its result kept under the account's generation, which every
// password change moves on), so that asking often costs nothing.
WebAnswer LoginInfo(SiteContext& ctx, const WebRequest& r) {
    // rfind with position 0 tests for a prefix. The third form is an IPv4 loopback address as an
    // IPv6 socket reports it, such as ::ffff:127.0.0.1.
    const std::string& a = r.remoteAddr;
    if (a.rfind("127.", 0) != 0 && a != "::1" && a.rfind("::ffff:127.", 0) != 0)
        return Fail("loopback", "Only this computer may ask.", 403);
    std::optional<LoginRecord> admin = FindLogin(ctx.db, kInitialAdmin);
    // If the account is missing or is no administrator, the answer is still ok but says that the
    // initial password does not apply.
    if (!admin || !admin->user.isAdmin)
        return Json(json{{"ok", true}, {"user", kInitialAdmin}, {"initialPassword", false}});
    // The generation is part of the key, so a changed password leads to a new key and the old
    // result is not read again.
    const std::string key = "logininfo:" + std::to_string(admin->user.id) + ":" +
                            std::to_string(admin->user.authGeneration);
    std::optional<std::string> known = ctx.cache.Get(key);
    bool initial;
    if (known) {
        initial = *known == "1";
    } else {
        initial = VerifyPassword(admin->passwordHash, kInitialPassword);
        // Both outcomes are kept, for a day, so a changed password also saves the hash check.
        // Results under old generations run out by themselves.
        ctx.cache.SetEx(key, initial ? "1" : "0", 86400);
    }
    return Json(json{{"ok", true}, {"user", admin->user.name}, {"initialPassword", initial}});
}

WebAnswer Students(SiteContext& ctx, const WebRequest& r) {
    Session s = SessionOf(r);
    return View("students", s.csrf, "", "", 200, PageUserOf(ctx, s));
}

} // namespace

// Teachers manage their own questions, the examinees and their photos, and their papers; the
// administrator everything, and alone the teachers' accounts.
void AddDashboardRoutes(RouteTable& t) {
    // The handlers under kNone do their own checking: Login and FirstUse compare the form token,
    // LoginInfo the address, and Open looks for a session itself. Those under kStaff and kAdmin
    // rely on the caller being filled in, since SessionOf throws without one.
    constexpr Access kNone = Access::None, kAdmin = Access::Admin, kStaff = Access::Staff;
    t.Add({.method = "GET", .task = "dashboard.opn", .access = kNone, .handler = &Open});
    t.Add({.method = "GET",
           .task = "dashboard.asset",
           .access = kNone,
           .handler = [](SiteContext&, const WebRequest& r) { return Asset(r); }});
    t.Add({.method = "POST", .task = "dashboard.login", .access = kNone, .handler = &Login});
    t.Add({.method = "GET", .task = "dashboard.logininfo", .access = kNone, .handler = &LoginInfo});
    t.Add({.method = "POST", .task = "dashboard.firstuse", .access = kNone, .handler = &FirstUse});
    // This route and dashboard.password are the two marked beforePasswordChange, so that a session
    // opened with the initial password can replace it or leave.
    t.Add({.method = "POST",
           .task = "dashboard.logout",
           .access = kStaff,
           .handler = [](SiteContext& c, const WebRequest& r) { return Logout(c, SessionOf(r)); },
           .beforePasswordChange = true});
    t.Add({.method = "POST",
           .task = "dashboard.password",
           .access = kStaff,
           .handler = [](SiteContext& c,
                         const WebRequest& r) { return ChangeOwnPassword(c, r, SessionOf(r)); },
           .beforePasswordChange = true});
    t.Add({.method = "GET", .task = "dashboard.overview", .access = kStaff, .handler = &Overview});
    t.Add({.method = "GET",
           .task = "dashboard.teachers",
           .access = kAdmin,
           .handler = [](SiteContext& c, const WebRequest&) { return Teachers(c); }});
    t.Add({.method = "POST",
           .task = "dashboard.teacheradd",
           .access = kAdmin,
           .handler = &TeacherAdd});
    t.Add({.method = "POST",
           .task = "dashboard.teacherset",
           .access = kAdmin,
           .handler = &TeacherSet});
    t.Add({.method = "POST",
           .task = "dashboard.teacherpassword",
           .access = kAdmin,
           .handler = &TeacherPassword});
    t.Add({.method = "POST",
           .task = "dashboard.teacherremove",
           .access = kAdmin,
           .handler = [](SiteContext& c, const WebRequest& r) {
               return TeacherRemove(c, r, SessionOf(r));
           }});
    t.Add(
        {.method = "GET", .task = "dashboard.questions", .access = kStaff, .handler = &Questions});
    t.Add({.method = "POST",
           .task = "dashboard.questiondelete",
           .access = kStaff,
           .handler = &QuestionDelete});
    // Media and photos share one handler; the flag picks the table and decides whether the
    // teacher's scope applies.
    t.Add({.method = "GET",
           .task = "dashboard.media",
           .access = kStaff,
           .handler = [](SiteContext& c, const WebRequest& r) { return StoredFile(c, r, false); }});
    t.Add({.method = "GET",
           .task = "dashboard.photo",
           .access = kStaff,
           .handler = [](SiteContext& c, const WebRequest& r) { return StoredFile(c, r, true); }});
    t.Add(
        {.method = "GET", .task = "dashboard.examinees", .access = kStaff, .handler = &Examinees});
    t.Add({.method = "POST",
           .task = "dashboard.examineeimport",
           .access = kStaff,
           .handler = &ExamineeImport});
    t.Add({.method = "POST",
           .task = "dashboard.photoremove",
           .access = kStaff,
           .handler = &PhotoRemove});
    t.Add({.method = "GET", .task = "dashboard.imports", .access = kStaff, .handler = &Imports});
    t.Add({.method = "POST",
           .task = "dashboard.importdiscard",
           .access = kStaff,
           .handler = &ImportDiscard});
    // The examinee list with photos, for the uploader's link.
    t.Add({.method = "GET", .path = "/students.html", .access = kStaff, .handler = &Students});
}

WebAnswer DashboardRefusal(const Route& route, const WebRequest& r, Denial denial) {
    // A route without a task is reached by its path and opened as a page, so its refusals end in
    // the login form instead of JSON.
    const bool page = *route.task == '\0';
    switch (denial) {
    case Denial::Method:
        // A login form reached by a plain link goes back to the start page.
        if (route.access == Access::None && r.method == "GET")
            return Redirect(std::string(kBase) + "dashboard.opn");
        return Fail("method", std::string("use ") + route.method, 405);
    case Denial::FormToken:
        return Fail("csrf", "The form has expired; reload the page.", 403);
    // For a page this falls through to the login form below, as do the cases of missing rights and
    // of a lost session.
    case Denial::InitialPassword:
        if (!page)
            return Fail("change-password", "Change the initial password first.", 403);
        break;
    case Denial::Rights:
        if (!page)
            return Fail("rights", "Only the administrator can do this.", 403);
        break;
    case Denial::Session:
    case Denial::Replaced:
        break;
    }
    // Passing kNextStudents puts the target into the form. Login hands it to StartSession, which
    // then leads back to /students.html.
    if (page)
        return LoginView(r, "login", "Log in to see the examinees.", "students", 401,
                         kNextStudents);
    return Fail("login", "Log in first.", 401);
}

// Wraps a refusal's sentence in the same JSON shape as Fail gives elsewhere, with the one code
// "refused".
WebAnswer DashboardError(const std::string& message) {
    return Fail("refused", message, 400);
}

// True for routes a browser opens or posts a form to directly, whose failures must therefore be
// HTML. The views make the comparisons go by content, not by pointer.
bool DashboardPage(const Route& route) {
    const std::string_view task = route.task, path = route.path;
    return task == "dashboard.opn" || task == "dashboard.login" || task == "dashboard.firstuse" ||
           (task.empty() && path == "/students.html");
}

// Passes no message key, so the page has just the sentence to show.
WebAnswer DashboardFailurePage(const WebRequest& request, const std::string& sentence, int status) {
    return LoginView(request, "login", sentence, "", status);
}

// Reads the asked part of the file into memory and answers 200, 206, 404, 413, 416 or 500. The
// path is opened as given; keeping it inside the data directory is up to the caller, as StoredFile
// does.
WebAnswer RangedFileAnswer(const std::string& fullPath, const std::string& range) {
    const fs::path path(fullPath);
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    if (ec)
        return Fail("missing", "The file is missing on the server.", 404);
    uint64_t first = 0, last = 0;
    RangeAsk ask = ParseRange(range, size, first, last);
    bool ranged = ask == RangeAsk::Part;
    WebAnswer a;
    a.contentType = GetMimeType(path.string());
    if (ask == RangeAsk::Unsatisfiable) {
        a.status = 416;
        // The form with "*" tells the client the real size, so that it can ask again with a range
        // that fits.
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return a;
    }
    // Refused rather than cut, because a shortened 200 answer would pass for the complete file. A
    // client that sends a Range header can still get it piece by piece.
    if (!ranged && size > kWholeFileMax)
        return Fail("too-large", "This file is too large to be sent whole.", 413);
    // A shorter part than asked is a valid 206. For "bytes=0-" on a file of 10485760 bytes, last
    // becomes 4194303, and the client goes on from 4194304.
    if (ranged)
        last = std::min(last, first + kRangeChunk - 1);
    std::ifstream in(path, std::ios::binary);
    // An empty file has first and last both 0, which would count as one byte, so its size is
    // tested separately.
    std::string body(size ? last - first + 1 : 0, '\0');
    in.seekg(static_cast<std::streamoff>(first));
    // This also catches a file that could not be opened, or that became shorter after its size was
    // taken.
    if (!body.empty() && !in.read(body.data(), static_cast<std::streamsize>(body.size())))
        return Fail("missing", "The file could not be read.", 500);
    a.body = std::move(body);
    if (ranged) {
        a.status = 206;
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(size));
    }
    a.headers.emplace_back("Accept-Ranges", "bytes");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "private, no-store");
    return a;
}

// Reads a Range header against a file of the given size. The bounds are inclusive and are set in
// every case, to the whole file unless a part is found. Several ranges in one header are not split
// up: a comma makes the answer the whole file.
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last) {
    first = 0;
    last = size ? size - 1 : 0;
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0 || header.find(',') != std::string::npos)
        return RangeAsk::Whole;
    std::string spec = header.substr(unit.size());
    size_t dash = spec.find('-');
    // Two numbers of 19 digits and the dash make 39 characters, so 40 leaves out no pair that num
    // would accept.
    if (dash == std::string::npos || spec.size() > 40)
        return RangeAsk::Whole;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto num = [](const std::string& s) -> std::optional<uint64_t> {
        // The largest number of 19 digits, 9999999999999999999, is below the limit of uint64_t,
        // 18446744073709551615, so stoull cannot overflow.
        if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(s);
    };
    auto from = num(a), to = num(b);
    // An empty side is allowed but not both, so "bytes=-" is malformed, and so is "bytes=5-x".
    if ((!a.empty() && !from) || (!b.empty() && !to) || (!from && !to))
        return RangeAsk::Whole; // malformed: ignored, as if there were none
    // An empty file has no byte to give, and the subtractions of 1 from size below would wrap
    // around.
    if (size == 0)
        return RangeAsk::Unsatisfiable;
    if (!from) { // the last n bytes
        if (*to == 0)
            return RangeAsk::Unsatisfiable;
        // "bytes=-500" on 2000 bytes gives 1500 to 1999; on 300 bytes it gives the whole file as a
        // part, 0 to 299. The end was already set above.
        first = *to >= size ? 0 : size - *to;
        return RangeAsk::Part;
    }
    // Offsets start at 0, so on 2000 bytes "bytes=2000-" is already past the end.
    if (*from >= size || (to && *to < *from))
        return RangeAsk::Unsatisfiable;
    first = *from;
    // An end beyond the file is cut back: "bytes=1500-5000" on 2000 bytes gives 1500 to 1999.
    last = to ? std::min(*to, size - 1) : size - 1;
    return RangeAsk::Part;
}

} // namespace site
