// The exam room while a paper runs: what the invigilation page shows of every examinee of the
// paper's classes (long-polled by the page), and the invigilator's actions on attempts and
// sessions, each written to the audit log in the transaction that does it.
#pragma once

#include "site/core/Routes.h"

#include <cstdint>

namespace site {

// A page silent this long has lost its connection: the examinee's page calls at least every
// 10 s while a paper is open.
inline constexpr int64_t kLostAfterMs = 30000;
// The invigilation page's long poll: looked at again this often while nothing changed, and
// answered "unchanged" after this long at the latest.
inline constexpr int kRoomCheckMs = 500;
inline constexpr int64_t kRoomHoldMs = 20000;

// dashboard.room, .roomextend, .roomend, .roomreopen, .roomresume into the site's table.
void AddExamRoomRoutes(RouteTable& table);

} // namespace site
