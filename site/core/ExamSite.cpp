#include "site/core/ExamSite.h"

#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/Pages.h"
#include "site/core/Schema.h"
#include "site/core/SiteError.h"

#include <iostream>

namespace site {

struct ExamSite::Stores {
    Database db;
    Cache cache;
    SiteContext ctx;
    Stores(const SiteConfig& config)
        : db(DbOptions{config.dbHost, config.dbPort, config.dbUser, config.dbPassword,
                       config.dbName}),
          cache(CacheOptions{config.redisHost, config.redisPort, config.redisPassword}),
          ctx{config, db, cache} {}
};

ExamSite::ExamSite(SiteConfig config) : config_(std::move(config)) {}

ExamSite::~ExamSite() = default;

ExamSite::Stores& ExamSite::Ready() {
    std::lock_guard lock(m_);
    if (!stores_) {
        // Only a migrated database is kept; a failed start is tried again on the next call.
        auto s = std::make_unique<Stores>(config_);
        site::Migrate(s->db, config_.defaultQuotaBytes);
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
        // Storage down or a fault of ours: the details go to the log, not to the client.
        std::cerr << "winsvs: " << (task.empty() ? request.path : task) << ": " << e.what()
                  << std::endl;
        return ErrorAnswer("the server cannot answer now, try again later", 500);
    }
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
