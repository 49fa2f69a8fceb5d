#include "site/core/ExamSite.h"

#include "site/core/Access.h"
#include "site/core/Cache.h"
#include "site/core/ClientTasks.h"
#include "site/core/Dashboard.h"
#include "site/core/Database.h"
#include "site/core/ExamPage.h"
#include "site/core/ExamRoom.h"
#include "site/core/Grading.h"
#include "site/core/Pages.h"
#include "site/core/Papers.h"
#include "site/core/Schema.h"
#include "site/core/SiteError.h"
#include "site/core/Sitting.h"
#include "site/core/Sweep.h"

#include <iostream>

namespace site {

// As many connections as the web server has workers (WebServerOptions::threads): a worker that
// waits for a connection while the database has room to spare caps the rate of examinees'
// saves, each of which takes a connection.
constexpr size_t kStoreConnections = 64;

struct ExamSite::Stores {
    Database db;
    Cache cache;
    SiteContext ctx;
    Stores(const SiteConfig& config)
        : db(DbOptions{config.dbHost, config.dbPort, config.dbUser, config.dbPassword,
                       config.dbName, DbOptions{}.timeoutSeconds, kStoreConnections}),
          cache(CacheOptions{config.redisHost, config.redisPort, config.redisPassword,
                             CacheOptions{}.timeoutMs, kStoreConnections}),
          ctx{config, db, cache} {}
};

namespace {

struct Failure {
    std::string sentence;
    int status;
};

Failure FailureOf(const std::exception& e, const std::string& what) {
    // The details go to the log, not to the client.
    std::cerr << "winsvs: " << what << ": " << e.what() << std::endl;
    // A server of the stack that is not running: the answer says which, and the next request
    // connects again by itself.
    if (dynamic_cast<const CacheError*>(&e))
        return {"The exam server's cache is not running", 503};
    if (auto* db = dynamic_cast<const DbError*>(&e); db && db->ServerGone())
        return {"The exam server's database is not running", 503};
    return {"the server cannot answer now, try again later", 500};
}

} // namespace

WebAnswer FailureAnswer(const std::exception& e, const std::string& what) {
    Failure f = FailureOf(e, what);
    return ErrorAnswer(f.sentence, f.status);
}

WebAnswer FailureAnswer(const std::exception& e, const Route& route, const WebRequest& request) {
    Failure f = FailureOf(e, *route.task ? route.task : request.path);
    return DashboardPage(route) ? DashboardFailurePage(request, f.sentence, f.status)
                                : ErrorAnswer(f.sentence, f.status);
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

namespace {

WebAnswer UnknownTask(SiteContext&, const WebRequest&) {
    return ErrorAnswer("unknown-task", 404);
}

const RouteTable& Routes() {
    static const RouteTable table = [] {
        RouteTable t;
        AddClientRoutes(t);
        AddDashboardRoutes(t);
        AddPageRoutes(t);
        AddPaperRoutes(t);
        AddExamApiRoutes(t);
        AddGradingRoutes(t);
        AddResultRoutes(t);
        AddExamPageRoutes(t);
        AddExamRoomRoutes(t);
        return t;
    }();
    return table;
}

// index.php?option=com_exams with a task the site does not know: still the site's.
const Route kUnknownTask{.method = "", .task = "", .handler = &UnknownTask};

} // namespace

const RouteTable& SiteRoutes() {
    return Routes();
}

const Route* ExamSite::Match(const WebRequest& head) const {
    if (const Route* r = Routes().Match(head.method, head.path, head.query))
        return r;
    if (head.path == "/index.php")
        if (const std::string* option = FindValue(head.query, "option");
            option && *option == "com_exams")
            return &kUnknownTask;
    return nullptr;
}

std::optional<WebAnswer> ExamSite::Admit(const Route& route, WebRequest& head) {
    if (&route == &kUnknownTask)
        return std::nullopt;
    try {
        return CheckAccess(Ready().ctx, route, head, AccessStage::Head);
    } catch (const std::exception& e) {
        return FailureAnswer(e, route, head);
    }
}

WebAnswer ExamSite::Run(const Route& route, WebRequest& request) {
    try {
        SiteContext& ctx = Ready().ctx;
        if (&route != &kUnknownTask)
            if (auto refused = CheckAccess(ctx, route, request, AccessStage::Body))
                return std::move(*refused);
        return route.handler(ctx, request);
    } catch (const SiteError& e) {
        if (route.access == Access::Examinee)
            return ExamineeError(400, "refused", e.what(), e.what());
        return ClientCaller(route) ? ErrorAnswer(e.what()) : DashboardError(e.what());
    } catch (const std::exception& e) {
        return FailureAnswer(e, route, request);
    }
}

SweepReport ExamSite::Sweep(const SweepOptions& options) {
    Stores& s = Ready();
    std::lock_guard lock(sweep_);
    return site::Sweep(s.ctx, *backupLock_, options);
}

int64_t ExamSite::CloseOverdueAttempts() {
    Stores& s = Ready();
    return site::CloseOverdueAttempts(s.db, NowMs(config_));
}

std::optional<WebAnswer> ExamSite::Handle(const WebRequest& request) {
    const Route* route = Match(request);
    if (!route)
        return std::nullopt;
    WebRequest r = request;
    if (auto refused = Admit(*route, r))
        return refused;
    return Run(*route, r);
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
