// A private MariaDB and Redis for one test program: own data folders under a temporary
// folder, free loopback ports, stopped when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace th::test {

class SiteServers {
public:
    SiteServers(); // throws std::runtime_error naming what did not start
    ~SiteServers();
    SiteServers(const SiteServers&) = delete;
    SiteServers& operator=(const SiteServers&) = delete;

    int DbPort() const { return dbPort_; }
    int RedisPort() const { return redisPort_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    int dbPort_ = 0, redisPort_ = 0;
    pid_t db_ = -1, redis_ = -1;
};

// A loopback port nobody listens on right now.
int FreeLoopbackPort();

// Starts argv with standard output and error going to logPath, and waits at most timeoutMs
// until that output contains `ready`. An empty `ready` waits for the command's end instead
// and requires exit status 0 (returns -1). Throws std::runtime_error with the output's end.
pid_t StartAndAwait(const std::vector<std::string>& argv, const std::string& logPath,
                    const std::string& ready, int timeoutMs);
// SIGTERM, then SIGKILL after timeoutMs.
void StopProcess(pid_t pid, int timeoutMs);
// Waits at most timeoutMs for the child's end; true and its status when it ended.
bool WaitExit(pid_t pid, int timeoutMs, int& status);

} // namespace th::test
