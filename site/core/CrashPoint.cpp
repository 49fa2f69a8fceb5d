/*
 * Ends the process with SIGKILL when the given point matches the environment variable, read once
 * per process.
 */
#include "site/core/CrashPoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace site {

void CrashPoint(const char* point) {
    static const char* const wanted = std::getenv("WINSVS_CRASH_AT");
    if (wanted && std::strcmp(wanted, point) == 0)
        ::kill(::getpid(), SIGKILL);
}

} // namespace site
