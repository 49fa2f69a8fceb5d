// A private MariaDB and Redis for the tests of the site's storage: started once per test
// program on free loopback ports (never the stack's), stopped when the program ends.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class SiteServers {
public:
    // Starts both servers on first use; throws with the servers' output when they fail.
    static SiteServers& Get();
    ~SiteServers();

    int DbPort() const { return dbPort_; }
    int RedisPort() const { return redisPort_; }
    // The cache asks for a password, as the stack's does, so that every test goes through AUTH.
    const std::string& RedisPassword() const { return redisPassword_; }
    // A database name no other test of this program uses.
    std::string NewDatabaseName();

    struct Server;

private:
    SiteServers();
    std::string dir_;
    int dbPort_ = 0;
    int redisPort_ = 0;
    std::string redisPassword_;
    int serial_ = 0;
    std::unique_ptr<Server> db_, redis_;
};

// A Redis of one test's own, which the test may stop and start again on the same port (a cache
// that goes away and comes back).
class OwnRedis {
public:
    OwnRedis();
    ~OwnRedis();
    int Port() const { return port_; }
    void Stop();
    void Start(); // on the same port

private:
    int port_ = 0;
    std::string dir_;
    std::unique_ptr<SiteServers::Server> server_;
};

} // namespace testsupport
