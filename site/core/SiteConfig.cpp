/*
 * Builds the backend's settings from a JSON file laid over the defaults of SiteConfig.
 * LoadSiteConfig first derives the program folder from the file's own place, because relative
 * paths in it, password files included, are resolved against that folder. A value overwrites its
 * default only when the file gives one, and the ranges are checked last, on the merged result. A
 * bad file or value throws SiteError, so the caller never gets half-read settings.
 */
#include "site/core/SiteConfig.h"

#include "site/core/SiteError.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace site {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// The size is checked before anything is read, so a wrong path to a huge file costs no memory.
// Exactly 1048576 bytes still pass, one more is refused.
std::string ReadSmallFile(const fs::path& path, const std::string& what) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec)
        throw SiteError("cannot read " + what + " " + path.string() + ": " + ec.message());
    if (size > kMaxConfigBytes)
        throw SiteError(what + " " + path.string() + " is larger than 1 MB");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open ends up here too: the stream then has its fail bit set without end of file.
    if (!in && !in.eof())
        throw SiteError("cannot read " + what + " " + path.string());
    return text.str();
}

// Folds "." and ".." by text alone, without following links or needing the path to exist: under
// /opt/site, "state/../keys/a" becomes /opt/site/keys/a.
std::string Resolve(const std::string& programDir, const std::string& path) {
    fs::path p(path);
    return (p.is_absolute() ? p : fs::path(programDir) / p).lexically_normal().string();
}

// A missing key and an explicit null both leave target as it was, which is how the defaults
// survive.
template <typename T>
void Take(const json& obj, const char* key, T& target, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return;
    try {
        target = it->get<T>();
    } catch (const json::exception&) {
        throw SiteError(where + ": \"" + key + "\" has the wrong type");
    }
}
// The first line of the file an object's "passwordFile" names; empty when it names none. Read
// while the program still runs as root, who alone may read the file.
std::string PasswordFrom(const json& obj, const std::string& programDir, const std::string& where) {
    std::string passwordFile;
    Take(obj, "passwordFile", passwordFile, where);
    if (passwordFile.empty())
        return {};
    std::string text = ReadSmallFile(Resolve(programDir, passwordFile), "password file");
    // Cuts at the first CR or LF, so a file saved with CRLF leaves no stray CR in the password.
    // Without a line end, find_first_of gives npos and the whole text is kept.
    return text.substr(0, text.find_first_of("\r\n"));
}
} // namespace

SiteConfig LoadSiteConfig(const std::string& backendJsonPath) {
    fs::path file = fs::absolute(backendJsonPath);
    SiteConfig c;
    // Made absolute first, or "conf/backend.json" would leave an empty folder here;
    // /opt/site/conf/backend.json gives /opt/site.
    c.programDir = file.parent_path().parent_path().lexically_normal().string();
    json j;
    try {
        // A SiteError from ReadSmallFile is no json::exception, so it passes the handler below
        // with its own message.
        j = json::parse(ReadSmallFile(file, "settings file"));
    } catch (const json::exception& e) {
        throw SiteError(file.string() + " is no valid JSON: " + e.what());
    }
    if (!j.is_object())
        throw SiteError(file.string() + " must hold a JSON object");
    const std::string where = file.string();

    std::string userData = "resources/userdata";
    Take(j, "userdata", userData, where);
    c.userDataDir = Resolve(c.programDir, userData);

    // Without the section its defaults stand and no password file is read. A null section is
    // refused, unlike a null for a single setting.
    if (auto db = j.find("database"); db != j.end()) {
        if (!db->is_object())
            throw SiteError(where + ": \"database\" must be an object");
        Take(*db, "host", c.dbHost, where);
        Take(*db, "port", c.dbPort, where);
        Take(*db, "user", c.dbUser, where);
        Take(*db, "name", c.dbName, where);
        c.dbPassword = PasswordFrom(*db, c.programDir, where);
    }
    if (auto r = j.find("redis"); r != j.end()) {
        if (!r->is_object())
            throw SiteError(where + ": \"redis\" must be an object");
        Take(*r, "host", c.redisHost, where);
        Take(*r, "port", c.redisPort, where);
        c.redisPassword = PasswordFrom(*r, c.programDir, where);
    }
    Take(j, "clientToken", c.clientToken, where);
    Take(j, "minClientVersion", c.minClientVersion, where);
    Take(j, "dashboardToken", c.dashboardToken, where);
    Take(j, "sessionTtl", c.sessionTtlSeconds, where);
    Take(j, "uploadTokenTtl", c.uploadTokenTtlSeconds, where);
    Take(j, "maxUploadBytes", c.maxUploadBytes, where);
    Take(j, "defaultQuota", c.defaultQuotaBytes, where);
    Take(j, "importLifetime", c.importLifetimeSeconds, where);
    Take(j, "sweepInterval", c.sweepIntervalSeconds, where);
    std::string backupLock = "state/.backup-restore.lock";
    Take(j, "backupLock", backupLock, where);
    c.backupLockPath = Resolve(c.programDir, backupLock);

    auto port = [&](int p, const char* what) {
        if (p <= 0 || p > 65535)
            throw SiteError(where + ": " + what + " port " + std::to_string(p) +
                            " is out of range");
    };
    // Checked after both sections are merged, so the ports are valid whichever source they came
    // from.
    port(c.dbPort, "database");
    port(c.redisPort, "redis");
    if (c.sessionTtlSeconds <= 0 || c.uploadTokenTtlSeconds <= 0)
        throw SiteError(where + ": sessionTtl and uploadTokenTtl must be positive");
    // A default quota of 0 is allowed, an upload limit of 0 is not.
    if (c.maxUploadBytes <= 0 || c.defaultQuotaBytes < 0)
        throw SiteError(where + ": maxUploadBytes must be positive, defaultQuota not negative");
    if (c.importLifetimeSeconds <= 0 || c.sweepIntervalSeconds <= 0)
        throw SiteError(where + ": importLifetime and sweepInterval must be positive");
    if (c.clientToken.empty() || c.dashboardToken.empty())
        throw SiteError(where + ": clientToken and dashboardToken must not be empty");
    return c;
}

int64_t NowMs(const SiteConfig& config) {
    if (config.clock)
        return config.clock();
    using namespace std::chrono;
    // Wall-clock time, so it can jump when the system's clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace site
