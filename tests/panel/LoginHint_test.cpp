// The panel's question to the site about its administrator, against a small server that
// answers as told: only a well-formed answer counts, and a silent server costs the time limit.
#include "common/KeyValueUtility.h"
#include "panel/core/LoginHint.h"
#include "tests/support/ChildRun.h"
#include "tests/support/TestSupport.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One server answers all the cases in turn. The three bodies after the 403 arrive with status 200,
// so the body itself has to decide: "no" is a string where a boolean is needed, the next lacks
// user, and the last is not JSON.
TEST(LoginHint, OnlyAWellFormedAnswerCounts) {
    struct Case {
        int status;
        const char* body;
        std::optional<bool> initial; // nullopt: no answer
    } cases[] = {
        {200, R"({"ok":true,"user":"admin","initialPassword":true})", true},
        {200, R"({"ok":true,"user":"admin","initialPassword":false})", false},
        {403, R"({"ok":false,"error":"loopback"})", std::nullopt},
        {200, R"({"ok":true,"user":"admin","initialPassword":"no"})", std::nullopt},
        {200, R"({"ok":true,"initialPassword":false})", std::nullopt},
        {200, "<html>an older backend</html>", std::nullopt},
    };
    httplib::Server server;
    const Case* current = nullptr;
    std::string query;
    server.Get("/index.php", [&](const httplib::Request& r, httplib::Response& res) {
        query = r.get_param_value("task");
        res.status = current->status;
        res.set_content(current->body, "application/json");
    });
    // The system picks a free port, and it is known before the serving thread starts.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { server.listen_after_bind(); });
    for (const auto& c : cases) {
        // Set before the request goes out, because the handler reads the status and body through
        // this pointer on the server's thread.
        current = &c;
        auto state = panel::AskSiteLoginState(port, 2000ms);
        EXPECT_EQ(state.has_value(), c.initial.has_value()) << c.body;
        if (state && c.initial) {
            EXPECT_EQ(state->initialPassword, *c.initial) << c.body;
            EXPECT_EQ(state->user, "admin");
        }
    }
    EXPECT_EQ(query, "dashboard.logininfo");
    // Stopping makes listen_after_bind return; without it join would wait forever.
    server.stop();
    serve.join();
}

// A server that takes the connection and says nothing: no answer, after the limit.
TEST(LoginHint, SilentServerEndsAtTheLimit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No accept follows. The kernel completes the handshake from the backlog, so the client
    // connects and then waits for bytes that never come.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(panel::AskSiteLoginState(ntohs(addr.sin_port), 300ms));
    // Five seconds is a loose upper bound that a slow machine still meets with the 300 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    ::close(fd);
}

// The order of calls matters, since each hint without an answer repeats what the step before it
// stored.
TEST(LoginHint, TextRemembersTheLastAnswer) {
    testsupport::TempDir dir;
    // Keeps the stored hint inside the temporary folder, so the first call finds nothing
    // remembered.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    EXPECT_EQ(panel::AdminLoginHint(std::nullopt), "admin, admin");
    EXPECT_EQ(panel::AdminLoginHint(panel::SiteLoginState{"admin", false}),
              "admin, password changed");
    EXPECT_EQ(panel::AdminLoginHint(std::nullopt), "admin, password changed");
    EXPECT_EQ(panel::AdminLoginHint(panel::SiteLoginState{"admin", true}), "admin, admin");
    // The stored value is the finished text, and it comes back word for word.
    TNCRegistryKeyValue::SetKeyValue("adminlogininfo", "root, secret", true);
    EXPECT_EQ(panel::AdminLoginHint(std::nullopt), "root, secret");
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace
