// The administrator's dashboard: login with sessions in Redis, the first-use password change,
// and the pages and JSON calls behind them (overview, teachers, question bank with media,
// examinees with photos, template download). Every call is a route of the site's table.
#pragma once

#include "site/core/ClientTasks.h"
#include "site/core/Routes.h"

#include <string>
#include <vector>

namespace site {

inline constexpr const char* kDashCookie = "THDASH";   // session id
inline constexpr const char* kDashPreCookie = "THPRE"; // CSRF token before a login

// The dashboard's routes (its pages and JSON calls, /students.html) into the site's table.
void AddDashboardRoutes(RouteTable& table);
// How the dashboard refuses a request of one of its routes (or another administrator's page).
WebAnswer DashboardRefusal(const Route& route, const WebRequest& request, Denial denial);
// A refusal of a dashboard call that the handler raised (SiteError).
WebAnswer DashboardError(const std::string& message);

// The built-in administrator and its initial password; a session opened with it can only
// change the password.
inline constexpr const char* kInitialAdmin = "admin";
inline constexpr const char* kInitialPassword = "admin";

// What a Range header asks of a file of `size` bytes: one byte range ("bytes=a-b", "bytes=a-",
// "bytes=-n") in [first, last], none the server can give, or (missing, malformed, several
// ranges, another unit) the whole file.
enum class RangeAsk { Whole, Part, Unsatisfiable };
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last);
// A stored file (its full path) answered whole or by the byte range asked (206, 416 when none
// can be given); refused when it is missing, unreadable or too large to be sent whole.
WebAnswer RangedFileAnswer(const std::string& fullPath, const std::string& range);

} // namespace site
