// bin/winsvs on the public web port against an HTTP server on loopback: what it does not serve
// itself it passes on. Its database, cache and file port point at free loopback ports, so a
// stack running on this machine is left alone.
#include "common/Process.h"
#include "tests/support/ChildRun.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kWinsvs = std::string(TH_BINARY_DIR) + "/stack/bin/winsvs";

class Forwarder : public ::testing::Test {
protected:
    void TearDown() override {
        if (proc) {
            proc->Terminate();
            proc->Wait();
        }
        if (server) {
            server->stop();
            serverThread.join();
        }
    }

    void StartUpstream() {
        server = std::make_unique<httplib::Server>();
        server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/octet-stream");
        });
        server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello from upstream", "text/plain");
        });
        upstreamPort = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(upstreamPort, 0);
        serverThread = std::thread([this] { server->listen_after_bind(); });
        // The socket listens from bind on; connections queue until the loop accepts them.
    }

    // Starts winsvs with a proxy.json of these values (the web port's address where the
    // forwarder kept it) and waits for its "listening" line. clientIdleMs: how long a client
    // connection may stay silent between requests.
    void StartForwarder(int upstream, int clientIdleMs = 5000, int connectMs = 5000) {
        listenPort = th::test::FreeLoopbackPort();
        std::ofstream(dir / "proxy.json") << "{\"listen\": \"127.0.0.1:" << listenPort
                                          << "\", \"upstream\": \"127.0.0.1:" << upstream
                                          << "\", \"connectTimeoutMs\": " << connectMs << "}";
        // Started by root, the backend runs as the web server's account, which must reach
        // its user files.
        ::chmod(dir.path().c_str(), 0755);
        std::ofstream(dir / "backend.json")
            << "{\"userdata\": \"" << dir / "userdata"
            << "\", \"database\": {\"port\": " << th::test::FreeLoopbackPort()
            << "}, \"redis\": {\"port\": " << th::test::FreeLoopbackPort() << "}}";
        std::ofstream(dir / "web.json")
            << "{\"fileListen\": \"127.0.0.1:" << th::test::FreeLoopbackPort()
            << "\", \"keepAliveTimeoutMs\": " << clientIdleMs << "}";
        th::ProcessSpec spec;
        spec.argv = {kWinsvs,          "-config",      dir / "backend.json", "-webconfig",
                     dir / "web.json", "-proxyconfig", dir / "proxy.json"};
        spec.output = th::ProcessSpec::Output::Merge;
        proc = th::ChildProcess::Start(spec);
        std::string out;
        char buf[256];
        // Started by root, it says first what it gave to the web server's account.
        while (out.find("listening on port") == std::string::npos) {
            size_t n = proc->ReadOutput(buf, sizeof buf);
            if (n == 0)
                break;
            out.append(buf, n);
        }
        ASSERT_NE(out.find("listening on port"), std::string::npos) << out;
    }

    testsupport::TempDir dir;
    std::unique_ptr<httplib::Server> server;
    std::thread serverThread;
    int upstreamPort = 0;
    int listenPort = 0;
    std::unique_ptr<th::ChildProcess> proc;
};

TEST_F(Forwarder, PassesRequestsAndLargeBodiesBothWays) {
    StartUpstream();
    StartForwarder(upstreamPort);
    httplib::Client c("127.0.0.1", listenPort);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    c.set_write_timeout(10);
    auto hello = c.Get("/hello");
    ASSERT_TRUE(hello) << httplib::to_string(hello.error());
    EXPECT_EQ(hello->body, "hello from upstream");

    std::string body(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 131 + (i >> 9));
    for (int round = 0; round < 2; ++round) { // the same kept-alive connection
        auto echo = c.Post("/echo", body, "application/octet-stream");
        ASSERT_TRUE(echo) << httplib::to_string(echo.error());
        EXPECT_EQ(echo->status, 200);
        EXPECT_TRUE(echo->body == body) << "body differs, " << echo->body.size() << " bytes";
    }
}

TEST_F(Forwarder, AnswersBadGatewayWhenTheUpstreamIsDown) {
    StartForwarder(th::test::FreeLoopbackPort(), 5000, 2000);
    httplib::Client c("127.0.0.1", listenPort);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    // A path the site leaves to the web server ("/" now leads to the examinee's page).
    auto res = c.Get("/index.html");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 502);
}

TEST_F(Forwarder, ClosesIdleConnections) {
    StartUpstream();
    StartForwarder(upstreamPort, 300);
    int fd = th::test::ConnectLoopback(listenPort);
    ASSERT_GE(fd, 0);
    char c;
    // Nothing is sent: the server ends the connection at its idle limit (whole seconds), long
    // before the socket's own 10 s limit.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

TEST_F(Forwarder, StopsOnSigterm) {
    StartUpstream();
    StartForwarder(upstreamPort);
    proc->Terminate();
    EXPECT_EQ(proc->Wait(), 0);
    proc.reset();
    EXPECT_LT(th::test::ConnectLoopback(listenPort), 0);
}

TEST(ForwarderCommandLine, RejectsWrongUseWithAMessage) {
    testsupport::TempDir dir;
    std::ofstream(dir / "bad.json") << "{\"listen\": \"localhost:5858\"}";
    std::ofstream(dir / "ok.json") << "{}";
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string message;
    };
    const Case cases[] = {
        {{}, 2, "usage: winsvs"},
        {{"-config", "a", "-webconfig", "b"}, 2, "usage: winsvs"},
        {{"-config", dir / "ok.json", "-webconfig", dir / "ok.json", "-proxyconfig",
          dir / "missing.json"},
         1,
         "cannot read " + dir / "missing.json"},
        {{"-config", dir / "ok.json", "-webconfig", dir / "ok.json", "-proxyconfig",
          dir / "bad.json"},
         1,
         "\"localhost\" is not an IPv4 address"},
    };
    for (const auto& c : cases) {
        th::ProcessSpec spec;
        spec.argv = {kWinsvs};
        spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
        auto r = th::RunProcess(spec);
        EXPECT_EQ(r.exitCode, c.exit) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

} // namespace
