// The exam site as winsvs runs it, inside a test or benchmark process: a private MariaDB and
// Redis, the site's own web server in front (its request parsing, ranges and forwarding), an
// Apache with a small configuration behind it, and the file service when asked for.
// Header only: its users link th_site_core.
#pragma once

#include "site/core/Database.h"
#include "site/core/ExamSite.h"
#include "site/core/FileService.h"
#include "site/core/WebServer.h"
#include "tests/support/ChildRun.h"
#include "tests/support/SiteServers.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace th::test {

// Apache serving dir/www on address:port, started in the foreground until StopProcess; its
// output in dir/apache.log. The stack's worker sizes, no access log.
inline pid_t StartApache(const std::string& dir, const std::string& address, int port) {
    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/logs");
    std::ofstream(dir + "/httpd.conf")
        << "ServerRoot " << dir << "\nServerName localhost\nDefaultRuntimeDir " << dir
        << "/logs\nPidFile " << dir << "/logs/httpd.pid\nListen " << address << ":" << port
        << "\nLoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so"
           "\nLoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so"
           "\nLoadModule mime_module /usr/lib/apache2/modules/mod_mime.so"
           "\nStartServers 1\nServerLimit 4\nThreadsPerChild 25\nMaxRequestWorkers 100"
           "\nKeepAliveTimeout 5\nErrorLog /dev/stderr\nLogLevel notice"
           "\nTypesConfig /etc/mime.types\nDocumentRoot "
        << dir << "/www\n<Directory " << dir << "/www>\n  Require all granted\n</Directory>\n";
    return StartAndAwait({"apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"},
                         dir + "/apache.log", "resuming normal operations", 30000);
}

struct SiteFrontOptions {
    std::string address = "127.0.0.1"; // of the web server, Apache and the file service
    bool apache = true;                // false: forwarded requests find nobody (502)
    int filePort = -1;                 // -1: no file service; 0: a free port
    int threads = 16;                  // of the web server
    std::function<int64_t()> clock;    // the site's clock (ms since 1970); empty: the system's
};

class SiteFront {
public:
    explicit SiteFront(SiteFrontOptions options = {}) : options_(std::move(options)) {
        char tmpl[] = "/tmp/th-sitefront-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("no temporary folder");
        dir_.path = tmpl;
        const std::string& dir = dir_.path;
        // Apache's workers (an unprivileged user when root starts it) must reach its files.
        ::chmod(dir.c_str(), 0755);
        config_.programDir = dir;
        config_.userDataDir = dir + "/userdata";
        std::filesystem::create_directories(config_.userDataDir);
        auto& servers = testsupport::SiteServers::Get();
        config_.dbPort = servers.DbPort();
        config_.dbName = servers.NewDatabaseName();
        config_.redisPort = servers.RedisPort();
        config_.redisPassword = servers.RedisPassword();
        config_.clock = options_.clock;
        site_ = std::make_unique<site::ExamSite>(config_);
        site_->Migrate();
        db_ = std::make_unique<site::Database>(site::DbOptions{
            config_.dbHost, config_.dbPort, config_.dbUser, config_.dbPassword, config_.dbName});

        apachePort_ = FreeLoopbackPort();
        if (options_.apache)
            apache_.pid = StartApache(dir + "/apache", options_.address, apachePort_);

        auto log = [](const std::string& line) {
            std::fprintf(stderr, "site: %s\n", line.c_str());
        };
        if (options_.filePort >= 0) {
            site::FileServiceOptions f;
            f.address = options_.address;
            f.port = options_.filePort;
            f.log = log;
            files_ = std::make_unique<site::FileService>(*site_, f);
            files_->Start();
        }
        site::WebServerOptions w;
        w.address = options_.address;
        w.port = 0;
        w.upstreamHost = options_.address;
        w.upstreamPort = apachePort_;
        w.threads = options_.threads;
        // Every client of a test or benchmark comes from the same loopback address.
        w.maxConnectionsPerAddress = 256;
        w.log = log;
        web_ = std::make_unique<site::WebServer>(*site_, w);
        web_->Start();
    }
    SiteFront(const SiteFront&) = delete;
    SiteFront& operator=(const SiteFront&) = delete;

    const std::string& Address() const { return options_.address; }
    int Port() const { return web_->Port(); }
    int ApachePort() const { return apachePort_; }
    pid_t ApachePid() const { return apache_.pid; }
    std::string Url(const std::string& pathAndQuery) const {
        return "http://" + options_.address + ":" + std::to_string(Port()) + pathAndQuery;
    }
    std::string Task(const std::string& task) const {
        return Url("/index.php?option=com_exams&task=" + task);
    }
    // "address:port" as a teacher types it into the uploader.
    std::string Server() const { return options_.address + ":" + std::to_string(Port()); }

    site::ExamSite& Site() { return *site_; }
    site::Database& Db() { return *db_; }
    const site::SiteConfig& Config() const { return config_; }
    const std::string& Dir() const { return dir_.path; }
    std::string UserData() const { return config_.userDataDir; }
    std::string Www() const { return dir_.path + "/apache/www"; } // Apache's files

private:
    // Members end in reverse order: servers first, the folder last, also when the
    // constructor throws half-way.
    struct OwnedDir {
        std::string path;
        ~OwnedDir() {
            std::error_code ec;
            if (!path.empty())
                std::filesystem::remove_all(path, ec);
        }
    };
    struct OwnedProcess {
        pid_t pid = -1;
        ~OwnedProcess() {
            if (pid > 0)
                StopProcess(pid, 10000);
        }
    };

    SiteFrontOptions options_;
    OwnedDir dir_;
    site::SiteConfig config_;
    std::unique_ptr<site::ExamSite> site_;
    std::unique_ptr<site::Database> db_;
    int apachePort_ = 0;
    OwnedProcess apache_;
    std::unique_ptr<site::FileService> files_;
    std::unique_ptr<site::WebServer> web_;
};

} // namespace th::test
