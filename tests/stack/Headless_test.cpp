// The headless lifecycle against the real stack: a staged program folder, "tessarhost -install
// -svs", then -status, -start, -status, -stop, -status and -uninstall as separate runs.
#include "common/Listeners.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kServices = {"tshservice", "tshdata", "tshredis", "vrabackend"};

bool PortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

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

    // Started by root, the database and the cache run as their own accounts; another local
    // account reaches neither the database's root account nor its password, and the
    // database writes files only into its private folder.
    void CheckPrivileges() {
        auto userOf = [](uint16_t port) -> std::string {
            auto holders = th::PortHolders(port);
            if (holders.empty() || holders[0].pid == 0)
                return "?";
            std::ifstream in("/proc/" + std::to_string(holders[0].pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Uid:", 0) == 0) {
                    uid_t uid = static_cast<uid_t>(std::stoul(line.substr(4)));
                    passwd* pw = ::getpwuid(uid);
                    return pw ? pw->pw_name : std::to_string(uid);
                }
            return "?";
        };
        EXPECT_EQ(userOf(58581), "mysql");
        EXPECT_EQ(userOf(58582), "redis");
        struct stat st {};
        ASSERT_EQ(::stat((folder + "conf/dbpassword").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);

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
        auto bare = run({"runuser", "-u", "www-data", "--", "mariadb", "--no-defaults",
                         "--protocol=tcp", "-h127.0.0.1", "-P58581", "-uroot", "-e", "select 1"});
        EXPECT_NE(bare.exitCode, 0);
        EXPECT_NE(bare.output.find("Access denied"), std::string::npos) << bare.output;
        auto launcher = run({"runuser", "-u", "www-data", "--", client, "--user=root",
                             "--port=58581", "tessarhost", "-e", "select 1"});
        EXPECT_NE(launcher.exitCode, 0) << launcher.output;
    }

    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(Headless, StatusStartStop) {
    for (uint16_t port : {5858, 58580, 58581, 58582}) {
        // A server of the test before may still be on its way out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!PortFree(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(PortFree(port)) << "port " << port << " is in use; is another stack running?";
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
