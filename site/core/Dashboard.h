// The administrator's dashboard: login with sessions in Redis, the first-use password change,
// and the pages and JSON calls behind them (overview, teachers, question bank with media,
// examinees with photos, template download). Every task goes through one router table.
#pragma once

#include "site/core/ClientTasks.h"

#include <string>
#include <vector>

namespace site {

inline constexpr const char* kDashCookie = "THDASH";   // session id
inline constexpr const char* kDashPreCookie = "THPRE"; // CSRF token before a login

enum class DashAccess {
    Public,  // no session needed (login pages, static assets)
    Session, // a live administrator session; POST also needs its CSRF token
};

struct DashRoute {
    const char* task;
    const char* method; // "GET" or "POST"
    DashAccess access;
};

// The router table: the tests walk it so that no new page escapes the checks.
const std::vector<DashRoute>& DashboardRoutes();

bool IsDashboardTask(const std::string& task);
WebAnswer RunDashboardTask(SiteContext& ctx, const std::string& task, const WebRequest& request);
// /students.html: the examinee list with photos, for the uploader's link.
WebAnswer DashboardStudents(SiteContext& ctx, const WebRequest& request);

// The built-in administrator and its initial password; a session opened with it can only
// change the password.
inline constexpr const char* kInitialAdmin = "admin";
inline constexpr const char* kInitialPassword = "admin";

// What a Range header asks of a file of `size` bytes: one byte range ("bytes=a-b", "bytes=a-",
// "bytes=-n") in [first, last], none the server can give, or (missing, malformed, several
// ranges, another unit) the whole file.
enum class RangeAsk { Whole, Part, Unsatisfiable };
RangeAsk ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last);

} // namespace site
