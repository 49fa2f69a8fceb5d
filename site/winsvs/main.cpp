// winsvs: the exam site's backend. Serves the site's own requests on the web port, passes the
// rest to the web server, receives the uploaded files; or runs one administrator's command.
#include "common/SystemInfo.h"
#include "site/core/AdminCommands.h"
#include "site/core/ExamSite.h"
#include "site/core/ServiceAccount.h"
#include "site/core/ServiceSettings.h"
#include "site/core/SiteConfig.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void Log(const std::string& text) {
    std::fprintf(stderr, "winsvs: %s\n", text.c_str());
}

constexpr int kCloseIntervalSeconds = 5;

const char kUsage[] =
    "usage: winsvs -config <backend.json> -webconfig <web.json> -proxyconfig <proxy.json>\n"
    "       winsvs -config <backend.json> user set NAME [--rights upload|none] [--quota BYTES]\n"
    "       winsvs -config <backend.json> user list\n"
    "       winsvs -config <backend.json> examinees import FILE.csv\n"
    "       winsvs -config <backend.json> schema\n"
    "       winsvs -config <backend.json> sweep\n"
    "       winsvs --help\n"
    "The first form runs the service; the others run one command and exit with its status.\n"
    "\"user set\" reads the password as one line of standard input.\n";

// The database may start together with this service: the schema is brought up to date as soon
// as it answers, while the servers already run (the site's requests connect on their own).
class Migration {
public:
    explicit Migration(site::ExamSite& site) : thread_([this, &site] { Run(site); }) {}
    ~Migration() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void Run(site::ExamSite& site) {
        using namespace std::chrono;
        const auto started = steady_clock::now();
        auto nextReport = started;
        for (;;) {
            try {
                site.Migrate();
                Log("database schema is up to date");
                return;
            } catch (const std::exception& e) {
                // Reported at once, then every minute while it lasts.
                if (steady_clock::now() >= nextReport) {
                    Log(std::string("database not ready, retrying: ") + e.what());
                    nextReport = steady_clock::now() + minutes(1);
                }
            }
            std::unique_lock lock(m_);
            if (cv_.wait_for(lock, seconds(2), [this] { return stop_; }))
                return;
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Started by root, the service runs under the web server's account, which owns the user files:
// the backend writes them, the web server serves them. The settings and the database password
// were read before, as root; the ports are above 1024 and need no privilege. Dropping here
// rather than in a launcher keeps the password off any command line, environment and open
// file, and the process stays closed to the account's other processes (the web server's
// workers), which could otherwise read the password from its memory.
void RunAsWebAccount(const site::SiteConfig& config) {
    const site::ServiceAccount account = site::WebAccountFor(config.programDir);
    const site::GivenTree given = site::GiveTree(config.userDataDir, account.uid, account.gid);
    if (given.changed > 0)
        Log("gave " + config.userDataDir + " to " + account.name + " (" +
            std::to_string(given.changed) + " files and folders changed owner)");
    if (given.skipped > 0)
        Log("left " + std::to_string(given.skipped) + " links, special files and files with a " +
            "second name under " + config.userDataDir + " as they were");
    // A temporary folder of the account's own beside the user files: root's TMPDIR (a private
    // /tmp/user/0) and HOME are not the account's to write.
    const std::string tmp =
        (std::filesystem::path(config.userDataDir).parent_path() / ".backend.tmp").string();
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all, ec);
    site::GiveTree(tmp, account.uid, account.gid);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("HOME", tmp.c_str(), 1);
    site::DropTo(account);
    if (::access(config.userDataDir.c_str(), R_OK | W_OK | X_OK) != 0)
        throw site::SiteError("the backend's account " + account.name + " cannot write " +
                              config.userDataDir + "; put the program folder where " +
                              account.name + " can reach it");
    Log("running as " + account.name);
}

int Serve(const std::string& backend, const std::string& web, const std::string& proxy) {
    // Blocked here, before any thread starts, so that every thread inherits the mask and the
    // stop request reaches sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    site::ServiceSettings settings = site::LoadServiceSettings(web, proxy);
    // Made while still root: it opens the panel's backup lock in root's state folder.
    site::ExamSite site(site::LoadSiteConfig(backend));
    if (::geteuid() == 0)
        RunAsWebAccount(site.Config());

    site::FileService files(site, settings.files);
    files.Start();
    site::WebServer server(site, settings.web);
    server.Start();
    Log("listening on port " + std::to_string(server.Port()) + ", forwarding to port " +
        std::to_string(settings.web.upstreamPort) + "; files on port " +
        std::to_string(files.Port()));

    int signal = 0;
    {
        Migration migration(site);
        site::Sweeper sweeper(
            [&site] {
                try {
                    site::SweepReport r = site.Sweep(site::SweepOptions{});
                    if (!r.Quiet())
                        Log(r.Text());
                } catch (const std::exception& e) {
                    Log(std::string("sweep: ") + e.what());
                }
            },
            site.Config().sweepIntervalSeconds);
        // Attempts close at their deadline also when no examinee's page is there any more. A
        // failure is reported when it starts and when it changes, not every round.
        site::Sweeper closer(
            [&site, last = std::string()]() mutable {
                try {
                    if (int64_t n = site.CloseOverdueAttempts())
                        Log("closed " + std::to_string(n) + " attempts at their deadline");
                    last.clear();
                } catch (const std::exception& e) {
                    if (last != e.what())
                        Log(std::string("closing attempts: ") + e.what());
                    last = e.what();
                }
            },
            kCloseIntervalSeconds);
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        Log("stopping on signal " + std::to_string(signal));
    }
    server.Stop();
    files.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A long-running server whose large readings come and go.
    th::PreferReturningMemory();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        if (args.size() == 6 && args[0] == "-config" && args[2] == "-webconfig" &&
            args[4] == "-proxyconfig")
            return Serve(args[1], args[3], args[5]);
        if (args.size() >= 3 && args[0] == "-config" && args[2] != "-webconfig") {
            site::SiteConfig config = site::LoadSiteConfig(args[1]);
            std::vector<std::string> command(args.begin() + 2, args.end());
            return site::RunAdminCommand(config, command, std::cin, std::cout, std::cerr);
        }
    } catch (const std::exception& e) {
        Log(e.what());
        return 1;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
