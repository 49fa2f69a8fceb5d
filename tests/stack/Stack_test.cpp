// The whole stack on this machine: a program folder staged from the build, provisioned by
// "tessarhost -install -svs", the four services started and stopped through the service
// functions, the database tools, and "tessarhost -uninstall".
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "tests/support/ChildRun.h"
#include "tests/support/Loopback.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::vector<std::string>& kServices = testsupport::StackServices();
using testsupport::WaitFor;
constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 120s;

std::string States() {
    std::string text;
    for (const auto& s : kServices)
        text += s + "=" + std::to_string(ServiceState(s)) + " ";
    return text;
}

// Redis inline commands (separated by CRLF) over a plain socket, with time limits; the first
// line of each of `replies` answers, joined by '\n'.
std::string RedisCommand(uint16_t port, const std::string& command, int replies = 1) {
    const int fd = th::test::ConnectLoopback(port, 5);
    std::string reply;
    if (fd >= 0 && th::test::SendAll(fd, command + "\r\n")) {
        char c;
        for (int n = 0; n < replies && ::recv(fd, &c, 1, 0) == 1;) {
            if (c == '\n' && ++n < replies)
                reply += c;
            else if (c != '\r' && c != '\n')
                reply += c;
        }
    }
    if (fd >= 0)
        ::close(fd);
    return reply;
}

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        // Apache's workers (www-data when root runs the test) must reach the site.
        ::chmod(dir.path().c_str(), 0755);
        folder = dir.path() + "Tessar Host/";
        std::filesystem::create_directories(dir / "services");
        std::filesystem::create_directories(dir / "config");
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }

    // Whatever happened, nothing of the test keeps running: stop, wait, delete.
    void TearDown() override {
        for (const auto& s : kServices)
            ServiceStop(s);
        bool stopped = WaitFor(
            [] {
                for (const auto& s : kServices) {
                    uint32_t st = ServiceState(s);
                    if (st != th::kServiceStopped && st != th::kServiceDoesNotExist)
                        return false;
                }
                return true;
            },
            kStopLimit);
        EXPECT_TRUE(stopped) << "still running after the test: " << States();
        for (const auto& s : kServices)
            ServiceDelete(s);
        if (HasFailure())
            DumpLogs();
        unsetenv("TESSARHOST_SERVICES_DIR");
    }

    void DumpLogs() {
        for (const auto& s : kServices) {
            std::string log = testsupport::ReadFile(dir / ("services/" + s + ".log"));
            if (log.size() > 4000)
                log = log.substr(log.size() - 4000);
            std::cerr << "---- log of " << s << " ----\n" << log << "\n";
        }
        std::cerr << "---- httpd error log ----\n"
                  << testsupport::ReadFile(folder + "logs/httpd-error.log") << "\n";
    }

    th::ProcessResult RunTool(std::vector<std::string> argv, const std::string& stdinFile = "") {
        th::ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.stdinFile = stdinFile;
        spec.output = th::ProcessSpec::Output::Separate;
        // No error box from the panel, whatever display the test runs under; a boot unit
        // goes into the test's folder.
        spec.env = {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"TESSARHOST_UNIT_DIR", dir / "units"}};
        return th::RunProcess(spec);
    }

    th::ProcessResult Sql(const std::string& sql) {
        std::ofstream(dir / "input.sql", std::ios::binary) << sql;
        return RunTool({folder + "bin/mysql", "--user=root", "--port=58581", "tessarhost"},
                       dir / "input.sql");
    }

    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(Stack, InstallStartUseStopRestartUninstall) {
    for (uint16_t port : {5858, 58580, 58581, 58582})
        // A server of the test before may still be on its way out (a large database pool
        // takes a moment to unmap).
        ASSERT_TRUE(WaitFor([port] { return th::test::LoopbackPortFree(port); }, 30s))
            << "port " << port << " is in use; is another stack running?";

    // Stage the program folder from this build.
    auto staged = RunTool({"cmake", "--install", TH_BINARY_DIR, "--prefix", folder});
    ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;
    for (const char* f : {"tessarhost", "vrauploadmedia", "bin/winsvs", "bin/tessarhostservice",
                          "bin/tessarhostdata", "bin/tshredis", "bin/mysql", "bin/mysqldump",
                          "conf/httpd.conf", "conf/data.ini", "www/index.html"})
        ASSERT_TRUE(std::filesystem::exists(folder + f)) << f;
    EXPECT_TRUE(std::filesystem::is_directory(folder + "resources/userdata"));

    // Provision and register.
    auto install = RunTool({folder + "tessarhost", "-install", "-svs"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    std::string httpd = testsupport::ReadFile(folder + "conf/httpd.conf");
    std::string ini = testsupport::ReadFile(folder + "conf/data.ini");
    EXPECT_EQ(httpd.find("{#rootpath#}"), std::string::npos);
    EXPECT_NE(httpd.find("ServerRoot \"" + folder.substr(0, folder.size() - 1) + "\""),
              std::string::npos);
    EXPECT_EQ(ini.find('%'), std::string::npos) << ini;
    EXPECT_NE(ini.find("datadir=\"" + folder + "data/\""), std::string::npos) << ini;
    ASSERT_TRUE(testsupport::AllServicesReport(th::kServiceStopped)) << States();

    // Start all four; each is start-pending until its port answers.
    for (const auto& s : kServices)
        EXPECT_TRUE(ServiceStart(s)) << s;
    ASSERT_TRUE(
        WaitFor([] { return testsupport::AllServicesReport(th::kServiceRunning); }, kStartLimit))
        << States();

    // The public web port answers with the site.
    httplib::Client web("127.0.0.1", 5858);
    web.set_connection_timeout(10);
    web.set_read_timeout(10);
    web.set_write_timeout(10);
    auto page = web.Get("/index.php?option=com_exams&task=dashboard.opn"
                        "&token=c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=0");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    // The backend answers the dashboard link itself: its login page, the token opens nothing.
    EXPECT_NE(page->body.find("data-view=\"login\""), std::string::npos) << page->body;
    // The server's address leads to the examinee's page, which the backend serves too.
    auto root = web.Get("/");
    ASSERT_TRUE(root) << httplib::to_string(root.error());
    EXPECT_EQ(root->status, 303);
    EXPECT_EQ(root->get_header_value("Location"), "/exam/");
    auto exam = web.Get("/exam/");
    ASSERT_TRUE(exam) << httplib::to_string(exam.error());
    EXPECT_EQ(exam->status, 200);
    EXPECT_NE(exam->body.find("/exam/asset/exam.js"), std::string::npos) << exam->body;
    // Everything else comes from the web server behind it.
    auto front = web.Get("/index.html");
    ASSERT_TRUE(front) << httplib::to_string(front.error());
    EXPECT_EQ(front->status, 200);
    EXPECT_NE(front->body.find("Tessar Host"), std::string::npos) << front->body;
    auto missing = web.Get("/no-such-page");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // The database takes a table through the client and gives it back through the dump tool.
    auto created = Sql("CREATE TABLE exam_check (id INT PRIMARY KEY, name VARCHAR(40));\n"
                       "INSERT INTO exam_check VALUES (1, '考试 one');\n");
    ASSERT_EQ(created.exitCode, 0) << created.output << created.error;
    auto dump = RunTool({folder + "bin/mysqldump", "--user=root", "--port=58581", "tessarhost"});
    ASSERT_EQ(dump.exitCode, 0) << dump.error;
    EXPECT_NE(dump.output.find("CREATE TABLE `exam_check`"), std::string::npos);
    EXPECT_NE(dump.output.find("INSERT INTO `exam_check` VALUES"), std::string::npos);
    EXPECT_NE(dump.output.find("考试 one"), std::string::npos);

    // The cache answers only a client that gives the password -install made for it.
    EXPECT_EQ(RedisCommand(58582, "PING").rfind("-NOAUTH", 0), 0u);
    const std::string cachePassword = testsupport::ReadFile(folder + "conf/redispassword");
    ASSERT_EQ(cachePassword.size(), 33u);
    EXPECT_EQ(RedisCommand(58582, "AUTH " + cachePassword.substr(0, 32) + "\r\nPING", 2),
              "+OK\n+PONG");

    // Stop: the database shuts down cleanly and keeps its data across a restart.
    for (const auto& s : kServices)
        EXPECT_TRUE(ServiceStop(s)) << s;
    ASSERT_TRUE(
        WaitFor([] { return testsupport::AllServicesReport(th::kServiceStopped); }, kStopLimit))
        << States();
    ASSERT_TRUE(ServiceStart("tshdata"));
    ASSERT_TRUE(WaitFor([] { return ServiceState("tshdata") == th::kServiceRunning; }, kStartLimit))
        << States();
    auto selected = Sql("SELECT name FROM exam_check WHERE id = 1;\n");
    ASSERT_EQ(selected.exitCode, 0) << selected.error;
    EXPECT_NE(selected.output.find("考试 one"), std::string::npos) << selected.output;
    ASSERT_TRUE(ServiceStop("tshdata"));
    ASSERT_TRUE(WaitFor([] { return ServiceState("tshdata") == th::kServiceStopped; }, kStopLimit));
    EXPECT_FALSE(std::filesystem::exists(folder + "data/tshdata.pid")) << "unclean shutdown";

    // Removal.
    auto uninstall = RunTool({folder + "tessarhost", "-uninstall"});
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.output << uninstall.error;
    EXPECT_TRUE(testsupport::AllServicesReport(th::kServiceDoesNotExist)) << States();
}

} // namespace
