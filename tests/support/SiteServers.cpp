/*
 * Runs a MariaDB and a Redis as child processes for the tests of one program. The first Get builds
 * the single instance, which copies prepared system tables, then starts one server after the other
 * and waits for its ready line. Server pairs a child with a thread that drains its output;
 * OwnRedis uses the same type for a cache that can stop and come back.
 */
#include "tests/support/SiteServers.h"

#include "common/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// A free loopback port, never one of the stack's.
int FreePort() {
    // Binding with port 0 lets the kernel choose, and getsockname tells which port it took. An
    // excluded port such as 58581 costs one of the 20 attempts, as does a failed bind.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        if (port > 0 && !(port >= 58580 && port <= 58582) && port != 5858 && port != 15858)
            return port;
    }
    throw std::runtime_error("SiteServers: no free port");
}

// The password in a file of the private folder, not on the command line, as the stack does it.
th::ProcessSpec RedisSpec(int port, const std::string& dir, const std::string& password) {
    const std::string redisConf = dir + "/redis.conf";
    {
        std::ofstream conf(redisConf);
        conf << "requirepass " << password << "\n";
        if (!conf.flush())
            throw std::runtime_error("SiteServers: cannot write " + redisConf);
    }
    std::filesystem::permissions(redisConf, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    th::ProcessSpec redis;
    redis.argv = {"redis-server", redisConf,   "--port", std::to_string(port),
                  "--bind",       "127.0.0.1", "--save", "",
                  "--appendonly", "no",        "--dir",  dir};
    return redis;
}

} // namespace

// One server process whose output is drained by a thread; Start returns once a line holding
// the ready text has appeared (or fails with the output seen so far).
struct SiteServers::Server {
    // The reader thread shares output, ready and ended with Start, guarded by m. It also calls
    // into child, so child may be reset only after the join.
    std::unique_ptr<th::ChildProcess> child;
    std::thread reader;
    std::mutex m;
    std::condition_variable cv;
    std::string output;
    bool ready = false, ended = false;

    void Start(const th::ProcessSpec& spec, const std::string& readyText) {
        child = th::ChildProcess::Start(spec);
        reader = std::thread([this, readyText] {
            char buf[4096];
            for (;;) {
                size_t n = child->ReadOutput(buf, sizeof buf);
                std::lock_guard lock(m);
                // Zero bytes is taken as the end of the output. A server that dies early thus
                // wakes Start at once instead of after 90 seconds.
                if (n == 0) {
                    ended = true;
                    cv.notify_all();
                    return;
                }
                // Beyond 1 MiB the text is dropped but reading goes on, so a talkative server
                // never blocks on a full pipe.
                if (output.size() < (1 << 20))
                    output.append(buf, n);
                // Searches all the text so far, not just the new piece, so a ready line split over
                // two reads is still found.
                if (!ready && output.find(readyText) != std::string::npos) {
                    ready = true;
                    cv.notify_all();
                }
            }
        });
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return ready || ended; }) ||
            !ready) {
            // Copied under the lock, which must then be released: Stop joins the reader, and the
            // reader needs m to finish.
            std::string seen = output;
            lock.unlock();
            Stop();
            throw std::runtime_error("SiteServers: " + spec.argv[0] + " did not start:\n" + seen);
        }
    }

    // The process must end before the join, since the reader returns only when the output does.
    // Without a child nothing happens, so the destructor may follow an explicit Stop.
    void Stop() {
        if (!child)
            return;
        child->Terminate();
        if (!child->WaitFor(30000))
            child->Kill();
        if (reader.joinable())
            reader.join();
        child->Wait();
        child.reset();
    }

    ~Server() { Stop(); }
};

namespace {
// Returns the folder of the user's prepared system tables, making them if needed. The file lock
// lets one test process install while others wait and then find the finished folder.
std::string InitialisedDataDir(bool root) {
    const std::string base = std::filesystem::temp_directory_path().string() +
                             "/th-siteservers-datadir-" + std::to_string(geteuid());
    int lock = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("SiteServers: cannot lock " + base + ".lock");
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (std::filesystem::exists(base + "/mysql/global_priv.frm"))
        return base;
    // The install goes into a folder of this process and is renamed only when it has succeeded, so
    // base never holds half-made tables.
    const std::string work = base + ".new-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    th::ProcessSpec install;
    install.argv = {"mariadb-install-db", "--no-defaults", "--datadir=" + work,
                    "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (root)
        install.argv.push_back("--user=root");
    th::ProcessResult r = th::RunProcess(install);
    if (r.exitCode != 0) {
        std::filesystem::remove_all(work, ec);
        throw std::runtime_error("SiteServers: mariadb-install-db failed:\n" + r.output);
    }
    // Whatever lies at base lacks the marker file tested above; it has to go because rename fails
    // on a folder that is not empty.
    std::filesystem::remove_all(base, ec);
    std::filesystem::rename(work, base);
    return base;
}
} // namespace

SiteServers& SiteServers::Get() {
    // Built once even when several threads call, and destroyed at program exit. If the constructor
    // throws, the next call tries again.
    static SiteServers servers;
    return servers;
}

SiteServers::SiteServers() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/th-siteservers-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("SiteServers: mkdtemp failed");
    dir_ = buf.data();
    bool root = geteuid() == 0;

    // CTest runs every case as a process of its own: the system tables are made once per
    // user and copied, which is much quicker than initialising them each time.
    std::string data = dir_ + "/db";
    std::filesystem::copy(InitialisedDataDir(root), data, std::filesystem::copy_options::recursive);

    dbPort_ = FreePort();
    th::ProcessSpec db;
    db.argv = {"mariadbd",
               "--no-defaults",
               "--datadir=" + data,
               "--port=" + std::to_string(dbPort_),
               "--bind-address=127.0.0.1",
               "--socket=" + dir_ + "/db.sock",
               "--pid-file=" + dir_ + "/db.pid",
               "--skip-log-bin",
               "--innodb-buffer-pool-size=32M",
               "--innodb-log-file-size=16M"};
    if (root)
        db.argv.push_back("--user=root");
    db_ = std::make_unique<Server>();
    db_->Start(db, "ready for connections");

    redisPort_ = FreePort();
    redisPassword_ = "test" + std::to_string(getpid()) + "x" + std::to_string(redisPort_);
    redis_ = std::make_unique<Server>();
    redis_->Start(RedisSpec(redisPort_, dir_, redisPassword_), "Ready to accept connections");
}

OwnRedis::OwnRedis() : port_(FreePort()) {
    dir_ = SiteServers::Get().NewDatabaseName(); // a name of its own for its folder
    dir_ = (std::filesystem::temp_directory_path() / ("th-redis-" + dir_)).string();
    std::filesystem::create_directories(dir_);
    Start();
}

OwnRedis::~OwnRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Destroying the Server ends the process and joins its reader; port_ and dir_ stay for the next
// Start.
void OwnRedis::Stop() {
    server_.reset();
}

void OwnRedis::Start() {
    // Assigning the new Server first destroys one that still runs, which releases the port before
    // the next process asks for it.
    server_ = std::make_unique<SiteServers::Server>();
    // The shared one's password, which the tests' configurations carry.
    server_->Start(RedisSpec(port_, dir_, SiteServers::Get().RedisPassword()),
                   "Ready to accept connections");
}

SiteServers::~SiteServers() {
    // Both servers keep files in dir_, so they must have ended before it is removed.
    redis_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string SiteServers::NewDatabaseName() {
    // The process id separates test programs running side by side, the counter the calls within
    // one: process 1234 gets t1234_1, then t1234_2.
    return "t" + std::to_string(getpid()) + "_" + std::to_string(++serial_);
}

} // namespace testsupport
