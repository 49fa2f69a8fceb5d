#include "site/core/ExamSite.h"

#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/Pages.h"
#include "site/core/Schema.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include <iostream>

namespace site {

struct ExamSite::Stores {
    Database db;
    Cache cache;
    SiteContext ctx;
    Stores(const SiteConfig& config)
        : db(DbOptions{config.dbHost, config.dbPort, config.dbUser, config.dbPassword,
                       config.dbName}),
          cache(CacheOptions{config.redisHost, config.redisPort}), ctx{config, db, cache} {}
};

WebAnswer FailureAnswer(const std::exception& e, const std::string& what) {
    // The details go to the log, not to the client.
    std::cerr << "winsvs: " << what << ": " << e.what() << std::endl;
    // A server of the stack that is not running: the answer says which, and the next request
    // connects again by itself.
    if (dynamic_cast<const CacheError*>(&e))
        return ErrorAnswer("The exam server's cache is not running", 503);
    if (auto* db = dynamic_cast<const DbError*>(&e); db && db->ServerGone())
        return ErrorAnswer("The exam server's database is not running", 503);
    return ErrorAnswer("the server cannot answer now, try again later", 500);
}

ExamSite::ExamSite(SiteConfig config) : config_(std::move(config)) {
    backupLock_ = std::make_unique<BackupLock>(BackupLockPath(config_));
}

ExamSite::~ExamSite() = default;

ExamSite::Stores& ExamSite::Ready() {
    std::lock_guard lock(m_);
    if (!stores_) {
        // Only a migrated database is kept; a failed start is tried again on the next call.
        auto s = std::make_unique<Stores>(config_);
        site::Migrate(s->db, config_.defaultQuotaBytes);
        // Nothing of this process has reserved or begun a transfer yet (each needs the
        // stores): what is there was left by a backend that ended during a transfer.
        if (int64_t parts = ForgetTransfers(s->ctx))
            std::cerr << "winsvs: removed " << parts << " files of broken-off transfers"
                      << std::endl;
        stores_ = std::move(s);
    }
    return *stores_;
}

void ExamSite::Migrate() {
    bool fresh = false;
    {
        std::lock_guard lock(m_);
        fresh = !stores_;
    }
    Stores& s = Ready();
    // Ready() has just migrated a fresh start; a running site checks again.
    if (!fresh)
        site::Migrate(s.db, config_.defaultQuotaBytes);
}

std::optional<WebAnswer> ExamSite::Handle(const WebRequest& request) {
    bool students = request.path == "/students.html";
    const std::string* option = FindValue(request.query, "option");
    if (!students && !(request.path == "/index.php" && option && *option == "com_exams"))
        return std::nullopt;
    const std::string* taskValue = FindValue(request.query, "task");
    std::string task = taskValue ? *taskValue : std::string();
    bool client = IsClientTask(task);
    try {
        if (students)
            return DashboardStudents(Ready().ctx, request);
        if (client) {
            if (request.method != "POST")
                return ErrorAnswer("use POST for " + task, 405);
            return RunClientTask(Ready().ctx, task, request);
        }
        if (IsDashboardTask(task))
            return RunDashboardTask(Ready().ctx, task, request);
        if (IsPageTask(task))
            return RunPageTask(Ready().ctx, task, request);
        return ErrorAnswer("unknown-task", 404);
    } catch (const SiteError& e) {
        return ErrorAnswer(e.what());
    } catch (const std::exception& e) {
        return FailureAnswer(e, task.empty() ? request.path : task);
    }
}

SweepReport ExamSite::Sweep(const SweepOptions& options) {
    Stores& s = Ready();
    std::lock_guard lock(sweep_);
    return site::Sweep(s.ctx, *backupLock_, options);
}

std::optional<UploadGrant> ExamSite::Claim(const std::string& token) {
    return ClaimUpload(Ready().ctx, token);
}

bool ExamSite::AcceptSize(const UploadGrant& grant, int64_t size, std::string& why) {
    return AcceptUploadSize(Ready().ctx, grant, size, why);
}

std::string ExamSite::Commit(const UploadGrant& grant, const std::string& tempPath, int64_t size) {
    return CommitUpload(Ready().ctx, grant, tempPath, size);
}

void ExamSite::Abort(const UploadGrant& grant) {
    AbortUpload(Ready().ctx, grant);
}

} // namespace site
