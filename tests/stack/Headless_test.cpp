// The headless lifecycle against the real stack: a staged program folder, "tessarhost -install
// -svs", then -status, -start, -status, -stop, -status and -uninstall as separate runs.
#include "common/Listeners.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "tests/support/ChildRun.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& kServices = testsupport::StackServices();

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755); // Apache's workers must reach the site
        folder = dir.path() + "Tessar Host/";
        fs::create_directories(dir / "services");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "tools");
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        // Where systemd runs, the boot unit goes to a folder of the test and systemctl is a
        // stand-in that records its calls.
        const std::string systemctl = dir / "tools/systemctl";
        std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >> '" << dir / "systemctl.calls"
                                 << "'\n";
        fs::permissions(systemctl, fs::perms::owner_all);
    }

    void TearDown() override {
        // Whatever happened, nothing of the test keeps running.
        Run({"-stop"});
        for (const auto& s : kServices)
            ServiceDelete(s);
        if (HasFailure())
            for (const auto& s : kServices)
                std::cerr << "---- log of " << s << " ----\n"
                          << testsupport::ReadFile(dir / ("services/" + s + ".log")) << "\n";
        unsetenv("TESSARHOST_SERVICES_DIR");
    }

    th::ProcessResult Run(const std::vector<std::string>& args) {
        th::ProcessSpec spec;
        spec.argv = {folder + "tessarhost"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.output = th::ProcessSpec::Output::Separate;
        const char* path = std::getenv("PATH");
        spec.env = {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"XDG_CONFIG_HOME", dir / "config"},
                    {"TESSARHOST_UNIT_DIR", dir / "units"},
                    {"PATH", dir / "tools:" + (path ? std::string(path) : "/usr/bin:/bin")}};
        return th::RunProcess(spec);
    }

    // Started by root, no server of the stack runs as root but Apache's parent: the database
    // and the cache as their own accounts, the backend and Apache's workers as the web
    // server's account (www-data: root owns the staged folder). Another local account
    // reaches neither the database's root account nor its password, not even through the
    // backend's memory, and the database writes files only into its private folder.
    void CheckPrivileges() {
        // Every process of the session (a service runs in a session of its own) of the
        // process that listens on port: user name by process id.
        auto sessionOf = [](int pid) -> int {
            std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                return -1;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            int ppid = 0, pgrp = 0, session = -1;
            rest >> state >> ppid >> pgrp >> session;
            return session;
        };
        auto userOf = [](int pid) -> std::string {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Uid:", 0) == 0) {
                    // Real, effective, saved and file-system ids: all must agree.
                    std::istringstream ids(line.substr(4));
                    uid_t uid = 0, other = 0;
                    ids >> uid;
                    while (ids >> other)
                        if (other != uid)
                            return "mixed ids";
                    passwd* pw = ::getpwuid(uid);
                    return pw ? pw->pw_name : std::to_string(uid);
                }
            return "?";
        };
        auto processesOn = [&](uint16_t port) {
            std::map<int, std::string> users;
            auto holders = th::PortHolders(port);
            if (holders.empty() || holders[0].pid == 0)
                return users;
            const int session = sessionOf(holders[0].pid);
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string name = e.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const int pid = std::stoi(name);
                if (sessionOf(pid) == session)
                    users[pid] = userOf(pid);
            }
            return users;
        };
        struct Server {
            const char* what;
            uint16_t port;
            std::string account;
            int rootProcesses;
        };
        const Server servers[] = {{"database", 58581, "mysql", 0},
                                  {"cache", 58582, "redis", 0},
                                  {"backend", 5858, "www-data", 0},
                                  {"backend's file service", 15858, "www-data", 0},
                                  {"web server", 58580, "www-data", 1}};
        for (const auto& s : servers) {
            SCOPED_TRACE(s.what);
            auto users = processesOn(s.port);
            ASSERT_FALSE(users.empty());
            int roots = 0;
            for (const auto& [pid, user] : users) {
                if (user == "root")
                    ++roots;
                else
                    EXPECT_EQ(user, s.account) << "process " << pid;
            }
            EXPECT_EQ(roots, s.rootProcesses);
            if (s.rootProcesses > 0) {
                EXPECT_GT(users.size(), 1u) << "no workers";
            }
        }
        // The backend's account may write the user files and nothing of the password.
        struct stat st {};
        ASSERT_EQ(::stat((folder + "resources/userdata").c_str(), &st), 0);
        const passwd* web = ::getpwnam("www-data");
        ASSERT_NE(web, nullptr);
        EXPECT_EQ(st.st_uid, web->pw_uid);
        for (const char* file : {"conf/dbpassword", "conf/redispassword"}) {
            ASSERT_EQ(::stat((folder + file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
            EXPECT_EQ(st.st_uid, 0u) << file;
        }

        auto run = [&](std::vector<std::string> argv) {
            th::ProcessSpec spec;
            spec.argv = std::move(argv);
            spec.output = th::ProcessSpec::Output::Merge;
            return th::RunProcess(spec);
        };
        const std::string client = folder + "bin/mysql";
        auto own = run({client, "--user=root", "--port=58581", "tessarhost", "-e", "select 1"});
        EXPECT_EQ(own.exitCode, 0) << own.output;
        auto outfile = run({client, "--user=root", "--port=58581", "tessarhost", "-e",
                            "select 1 into outfile '" + dir / "owned-by-root" + "'"});
        EXPECT_NE(outfile.exitCode, 0);
        EXPECT_NE(outfile.output.find("secure-file-priv"), std::string::npos) << outfile.output;
        EXPECT_FALSE(fs::exists(dir / "owned-by-root"));

        auto backend = th::PortHolders(5858);
        ASSERT_FALSE(backend.empty());
        const std::string backendProc = "/proc/" + std::to_string(backend[0].pid);
        // Any other account: one with no business here, and the backend's own.
        for (const char* account : {"nobody", "www-data"}) {
            SCOPED_TRACE(account);
            auto as = [&](std::vector<std::string> argv) {
                argv.insert(argv.begin(), {"runuser", "-u", account, "--"});
                return run(argv);
            };
            for (const char* file : {"conf/dbpassword", "conf/redispassword"}) {
                auto read = as({"cat", folder + file});
                EXPECT_NE(read.exitCode, 0) << file;
                EXPECT_NE(read.output.find("Permission denied"), std::string::npos)
                    << file << ": " << read.output;
            }
            // The cache takes no command (a forged session, say) without its password.
            auto cache = as({"redis-cli", "-p", "58582", "set", "dash:forged", "x"});
            EXPECT_NE(cache.output.find("NOAUTH"), std::string::npos) << cache.output;
            auto bare = as({"mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", "-P58581",
                            "-uroot", "-e", "select 1"});
            EXPECT_NE(bare.exitCode, 0);
            EXPECT_NE(bare.output.find("Access denied"), std::string::npos) << bare.output;
            auto launcher =
                as({client, "--user=root", "--port=58581", "tessarhost", "-e", "select 1"});
            EXPECT_NE(launcher.exitCode, 0) << launcher.output;
            // The backend holds the password in its memory: closed to the web server's
            // workers, which run as the same account.
            for (const char* file : {"/environ", "/fd/0"}) {
                auto peek = as({"head", "-c", "1", backendProc + file});
                EXPECT_NE(peek.exitCode, 0) << file << ": " << peek.output;
                EXPECT_NE(peek.output.find("Permission denied"), std::string::npos)
                    << file << ": " << peek.output;
            }
        }
    }

    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(Headless, StatusStartStop) {
    for (uint16_t port : {5858, 58580, 58581, 58582}) {
        // A server of the test before may still be on its way out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!th::test::LoopbackPortFree(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(th::test::LoopbackPortFree(port))
            << "port " << port << " is in use; is another stack running?";
    }
    th::ProcessSpec stage;
    stage.argv = {"cmake", "--install", TH_BINARY_DIR, "--prefix", folder};
    stage.output = th::ProcessSpec::Output::Separate;
    auto staged = th::RunProcess(stage);
    ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;

    auto install = Run({"-install", "-svs"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    std::error_code ec;
    if (fs::is_directory("/run/systemd/system", ec)) {
        const std::string unit = testsupport::ReadFile(dir / "units/tessarhost.service");
        EXPECT_NE(unit.find("ExecStart=\"" + folder + "tessarhost\" -start\n"), std::string::npos)
            << unit;
        EXPECT_NE(testsupport::ReadFile(dir / "systemctl.calls").find("enable tessarhost.service"),
                  std::string::npos);
    } else {
        EXPECT_FALSE(fs::exists(dir / "units/tessarhost.service"));
    }

    auto status = Run({"-status"});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_NE(status.output.find("tshdata\tTessar Host Data Services\tstopped\n"),
              std::string::npos)
        << status.output;

    auto start = Run({"-start"});
    ASSERT_EQ(start.exitCode, 0) << start.output << start.error;
    for (const auto& s : kServices)
        EXPECT_EQ(ServiceState(s), th::kServiceRunning) << s;
    EXPECT_NE(start.output.find("Dashboard: http://"), std::string::npos) << start.output;
    if (::geteuid() == 0)
        CheckPrivileges();

    status = Run({"/STATUS"});
    EXPECT_EQ(status.exitCode, 0) << status.output;
    EXPECT_EQ(status.output, "tshservice\tTessar Host Http Services\trunning\n"
                             "tshdata\tTessar Host Data Services\trunning\n"
                             "tshredis\tTessar Host Redis Services\trunning\n"
                             "vrabackend\tTessar Host backend task service\trunning\n");

    // A second start finds everything running and sends no request.
    start = Run({"-start"});
    EXPECT_EQ(start.exitCode, 0) << start.error;

    auto stop = Run({"-stop"});
    ASSERT_EQ(stop.exitCode, 0) << stop.output << stop.error;
    for (const auto& s : kServices)
        EXPECT_EQ(ServiceState(s), th::kServiceStopped) << s;
    EXPECT_FALSE(fs::exists(folder + "data/tshdata.pid")) << "unclean database shutdown";
    EXPECT_EQ(Run({"-status"}).exitCode, 3);

    auto uninstall = Run({"-uninstall"});
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.error;
    for (const auto& s : kServices)
        EXPECT_EQ(ServiceState(s), th::kServiceDoesNotExist) << s;
    EXPECT_FALSE(fs::exists(dir / "units/tessarhost.service"));
}

} // namespace
