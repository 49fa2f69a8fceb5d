// Who may call a route: the one place where sessions are looked up and rights checked.
#pragma once

#include "site/core/ClientTasks.h"
#include "site/core/Routes.h"

#include <optional>

namespace site {

enum class AccessStage {
    Head, // the request's head is there: method, the session, the account and its rights
    Body, // the body is there too: the form token (dashboard) or the login's field (uploader)
};

// The answer that refuses the request at this stage, nullopt when it may go on. At Head it
// loads the caller's session and account into request.caller, ending a session whose account
// is gone or had a new password or changed right since (authGeneration); at Body it checks what
// needs the body. Answers the way the route's callers expect: the uploader's JSON error, the
// dashboard's JSON or login page, the examinee's JSON.
std::optional<WebAnswer> CheckAccess(SiteContext& ctx, const Route& route, WebRequest& request,
                                     AccessStage stage);

// Whether a route's callers are the uploader's (its JSON errors), not a browser's.
bool ClientCaller(const Route& route);

// The cookie and the cache key prefix of each kind of session.
inline constexpr const char* kExamineeCookie = "THEXAM";
std::string SessionKeyOf(Access access, const std::string& sid);

// The dashboard session a public page may show (the login page of a logged-in teacher or
// administrator): the same checks as for Access::Staff, without the form token.
bool LoadDashboardCaller(SiteContext& ctx, WebRequest& request);

} // namespace site
