// Crash tests need the backend to die between two steps that no signal sent from outside hits
// on time (right after a commit, say). A backend started with WINSVS_CRASH_AT=<point> kills
// itself there, as kill -9 would. The service manager starts services with a clean
// environment, so only a backend run by hand can be told to.
#pragma once

namespace site {

void CrashPoint(const char* point);

} // namespace site
