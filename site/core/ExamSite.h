// The exam site: client tasks, dashboard pages and what the file service needs of it.
#pragma once

#include "site/core/Routes.h"
#include "site/core/SiteConfig.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace site {

class Database;
class Cache;
class BackupLock;
struct SweepOptions;
struct SweepReport;

struct UploadGrant {
    std::string token;     // as claimed
    int64_t maxBytes = 0;  // the most this upload may hold (quota left, the per-file maximum)
    std::string directory; // absolute folder under userdata where the file will live
    std::string opaque;    // the site's own data (what to record on commit)
};

class UploadSink {
public:
    virtual ~UploadSink() = default;
    // Single use: a second claim of the same token gives nullopt; so do unknown and expired ones.
    virtual std::optional<UploadGrant> Claim(const std::string& token) = 0;
    // The size arrived. false (and why) refuses it.
    virtual bool AcceptSize(const UploadGrant& grant, int64_t size, std::string& why) = 0;
    // The bytes are complete and fsynced in tempPath (inside grant.directory). Moves the file to
    // the name the sink chooses and records it; returns the stored path relative to userdata.
    // Throws on failure (the caller then removes tempPath).
    virtual std::string Commit(const UploadGrant& grant, const std::string& tempPath,
                               int64_t size) = 0;
    // The transfer broke off after AcceptSize: release what AcceptSize reserved.
    virtual void Abort(const UploadGrant& grant) = 0;
};

// The answer to a request that failed on something other than a refusal (SiteError): 503 with
// a sentence when the cache or the database is not running, else 500.
WebAnswer FailureAnswer(const std::exception& e, const std::string& what);

class ExamSite : public UploadSink, public WebSite {
public:
    // Connects lazily; opens the backup lock at once (the caller may give up root after).
    explicit ExamSite(SiteConfig config);
    ~ExamSite() override;
    ExamSite(const ExamSite&) = delete;
    ExamSite& operator=(const ExamSite&) = delete;

    // Creates or upgrades the schema (the program calls it at start; first use does it too).
    void Migrate();
    // The answer for the requests the site serves itself, the whole way the server takes
    // (match, admit, run) with the body already at hand; nullopt: not the site's (the server
    // forwards it to the web server).
    std::optional<WebAnswer> Handle(const WebRequest& request);

    const Route* Match(const WebRequest& head) const override;
    std::optional<WebAnswer> Admit(const Route& route, WebRequest& head) override;
    WebAnswer Run(const Route& route, WebRequest& request) override;

    std::optional<UploadGrant> Claim(const std::string& token) override;
    bool AcceptSize(const UploadGrant& grant, int64_t size, std::string& why) override;
    std::string Commit(const UploadGrant& grant, const std::string& tempPath,
                       int64_t size) override;
    void Abort(const UploadGrant& grant) override;

    const SiteConfig& Config() const { return config_; }

    // Ends what was left alone and removes the files no row names any more (Sweep.h).
    SweepReport Sweep(const SweepOptions& options);
    // Closes and grades the attempts whose deadline and grace passed; how many it closed.
    int64_t CloseOverdueAttempts();

private:
    struct Stores;
    Stores& Ready();

    SiteConfig config_;
    std::mutex m_;
    std::unique_ptr<Stores> stores_;
    std::unique_ptr<BackupLock> backupLock_;
    std::mutex sweep_;
};

// The site's route table (the access tests walk it).
const RouteTable& SiteRoutes();

} // namespace site
