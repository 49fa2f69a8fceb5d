// Settings of the exam site's backend, read from conf/backend.json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace site {

// Relative paths in backend.json are relative to the program folder (the parent of the folder
// that holds backend.json).
struct SiteConfig {
    std::string programDir;
    std::string userDataDir;          // "userdata", default programDir + "/resources/userdata"
    std::string dbHost = "127.0.0.1"; // "database": {"host","port","user","passwordFile","name"}
    int dbPort = 58581;
    std::string dbUser = "root";
    std::string dbPassword; // read from passwordFile when given (first line)
    std::string dbName = "tessarhost";
    std::string redisHost = "127.0.0.1"; // "redis": {"host","port","passwordFile"}
    int redisPort = 58582;
    std::string redisPassword; // read from passwordFile when given (first line); none: no AUTH
    std::string clientToken = "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d";      // "clientToken"
    std::string minClientVersion = "2.0";                            // "minClientVersion"
    std::string dashboardToken = "c7f05e19ab3d6e82f4a0c95d17be3a6c"; // "dashboardToken"
    int sessionTtlSeconds = 1800;                                    // "sessionTtl"
    int uploadTokenTtlSeconds = 3600;                                // "uploadTokenTtl"
    int64_t maxUploadBytes = 4LL << 30;                              // "maxUploadBytes": one file
    int64_t defaultQuotaBytes = 10LL << 30;                          // "defaultQuota": new teachers
    int64_t importLifetimeSeconds = 86400; // "importLifetime": an import left alone this long ends
    int sweepIntervalSeconds = 600;        // "sweepInterval": between two sweeps of the backend
    // "backupLock": the panel's backup and restore lock; the sweep removes files only while it
    // can take it. Default programDir + "/state/.backup-restore.lock".
    std::string backupLockPath;
    // The backend's clock in milliseconds since 1970 (UTC); empty: the system clock. Tests set
    // their own, so that deadlines pass without waiting.
    std::function<int64_t()> clock;
};

// Now, by the site's clock.
int64_t NowMs(const SiteConfig& config);

// Throws SiteError naming the file and the setting that is wrong.
SiteConfig LoadSiteConfig(const std::string& backendJsonPath);

} // namespace site
