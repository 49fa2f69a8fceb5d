// The control panel's question whether the administrator still has the initial password:
// loopback only, right after every change of the password, and one hash check per password.
#include "site/core/Accounts.h"
#include "tests/sitedb/SiteFixture.h"

namespace sitetest {
namespace {

class LoginInfo : public SiteTest {
protected:
    json Ask(const std::string& from = "127.0.0.1") {
        site::WebRequest r = Request("dashboard.logininfo", {}, "GET");
        r.remoteAddr = from;
        return Json(Send(r));
    }
};

TEST_F(LoginInfo, FollowsThePassword) {
    json j = Ask();
    EXPECT_EQ(j.value("user", ""), "admin");
    EXPECT_TRUE(j.value("initialPassword", false)) << j.dump();

    const uint64_t checks = site::PasswordChecks();
    EXPECT_TRUE(Ask("::1").value("initialPassword", false));
    EXPECT_EQ(site::PasswordChecks(), checks) << "asked again, the hash was checked again";

    AddUser("admin", "Another-password-7");
    EXPECT_FALSE(Ask().value("initialPassword", true));
    // A restore can bring the initial password back.
    AddUser("admin", "admin");
    EXPECT_TRUE(Ask().value("initialPassword", false));
}

TEST_F(LoginInfo, OnlyThisComputerAsks) {
    for (const char* from : {"192.0.2.7", "10.0.0.1", "::ffff:192.0.2.7"}) {
        site::WebRequest r = Request("dashboard.logininfo", {}, "GET");
        r.remoteAddr = from;
        site::WebAnswer a = Send(r);
        EXPECT_EQ(a.status, 403) << from;
        EXPECT_EQ(a.body.find("initialPassword"), std::string::npos) << from;
    }
}

} // namespace
} // namespace sitetest
