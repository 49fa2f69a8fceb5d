// An examinee sitting a paper: attempts and their deadlines, answers that keep
// the highest sequence, closing and the automatic part of grading. The examinee's calls over
// HTTP are in ExamApi.cpp; this is what they and the backend's timer share.
#pragma once

#include "site/core/ClientTasks.h"

#include <cstdint>
#include <optional>
#include <string>

namespace site {

// Saves still in flight when the deadline passes are taken this long after it; then the
// attempt closes.
inline constexpr int64_t kSaveGraceMs = 20000;
// The deadline of an attempt that has neither a time limit nor a window's end.
inline constexpr int64_t kNoDeadline = 253402300799000; // 9999-12-31 23:59:59 UTC
// An examinee's session lives this long after its last call.
inline constexpr int kExamineeSessionSeconds = 12 * 3600;
// The last contact of an attempt's page lives this long in the cache.
inline constexpr int kPresenceSeconds = 120;

// The deadline of an attempt: the time limit from its start, at the latest the window's end,
// then the extensions. timeLimitS 0: until the window's end.
int64_t AttemptDeadline(int64_t startedAt, int64_t timeLimitS, std::optional<int64_t> closesAt,
                        int64_t extensionS);

// The cache key of an attempt's last contact (milliseconds of the site's clock).
std::string PresenceKey(int64_t attempt);
// The cache key that names the one live session of an examinee.
std::string ExamineeLiveKey(int64_t examinee);

// Closes an open attempt in the caller's transaction (its row locked by the caller) and grades
// the objective answers: state "submitted", "expired" or "ended", closedAt its time.
void CloseAttempt(DbConnection& c, int64_t attempt, const std::string& state, int64_t closedAt);

// Closes every open attempt whose deadline and grace have passed at nowMs (state "expired",
// closed at its deadline, graded). Returns how many it closed.
int64_t CloseOverdueAttempts(Database& db, int64_t nowMs);

// Gives an open attempt more time (seconds, may be negative); false when it is not open.
bool ExtendAttempt(Database& db, int64_t attempt, int64_t seconds);

// The examinee's calls (/exam/api/...) into the site's table.
void AddExamApiRoutes(RouteTable& table);

// An examinee call's refusal: {"ok":false,"error","message","message_zh"}.
WebAnswer ExamineeError(int status, const std::string& error, const std::string& message,
                        const std::string& messageZh);

} // namespace site
