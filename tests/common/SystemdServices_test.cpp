// The services as systemd units, through systemd's D-Bus interface: against the stand-in
// manager on a private bus (tests/support/FakeSystemd.h), which runs the units' command lines
// as it reads them from the unit files.
#include "common/Listeners.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "common/linux/ServiceBackends.h"
#include "tests/support/ChildRun.h"
#include "tests/support/FakeSystemd.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

uint32_t StateWithin(const std::string& name, uint32_t target, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint32_t state = ServiceState(name);
    while (state != target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = ServiceState(name);
    }
    return state;
}

std::string FakeService(const std::string& options) {
    return th::QuoteArgument(testsupport::TestProgram("th_fake_service")) + " " + options;
}

class SystemdUnits : public testing::Test {
protected:
    SystemdUnits() { th::SetServiceControl(nullptr); }
    ~SystemdUnits() override {
        for (const char* name : {"web", "broken", "old"})
            if (ServiceState(name) == th::kServiceRunning)
                ServiceStop(name);
    }
    std::string Unit(const std::string& name) { return systemd.UnitDir() + name + ".service"; }
    std::string Link(const std::string& name) {
        return systemd.UnitDir() + "multi-user.target.wants/" + name + ".service";
    }
    testsupport::FakeSystemd systemd;
};

TEST_F(SystemdUnits, ChosenByTheEnvironment) {
    EXPECT_TRUE(th::SystemdKeepsServices());
    EXPECT_TRUE(th::ServiceControl().StartsAtBoot());
    EXPECT_EQ(th::FormerServiceControl(), &th::RegistryServiceControl());
}

// Register, start (start-pending until the server listens), stop, delete: the unit file, its
// link, and the manager's calls in their order.
TEST_F(SystemdUnits, Lifecycle) {
    const int port = th::test::FreeLoopbackPort();
    ASSERT_EQ(ServiceState("web"), th::kServiceDoesNotExist);
    ASSERT_TRUE(th::ServiceCreateEx(
        "web", "Web 100% server", FakeService("--port " + std::to_string(port) + " --delay-ms 300"),
        static_cast<uint16_t>(port)));
    const std::string text = testsupport::ReadFile(Unit("web"));
    EXPECT_NE(text.find("Description=Web 100%% server\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(th::UnitReadinessPort(text), port);
    EXPECT_TRUE(fs::is_symlink(Link("web")));
    EXPECT_EQ(systemd.Calls(), "Reload\nEnableUnitFiles web.service\n");
    EXPECT_EQ(ServiceState("web"), th::kServiceStopped);
    // A second registration of the name is refused and changes nothing.
    EXPECT_FALSE(th::ServiceCreateEx("web", "Other", FakeService(""), std::nullopt));
    EXPECT_EQ(testsupport::ReadFile(Unit("web")), text);

    systemd.ClearCalls();
    ASSERT_TRUE(ServiceStart("web"));
    EXPECT_EQ(ServiceState("web"), th::kServiceStartPending);
    EXPECT_EQ(StateWithin("web", th::kServiceRunning), th::kServiceRunning);
    EXPECT_FALSE(ServiceStart("web")); // already running
    ASSERT_TRUE(ServiceStop("web"));
    EXPECT_EQ(StateWithin("web", th::kServiceStopped), th::kServiceStopped);
    EXPECT_FALSE(ServiceStop("web")); // already stopped
    EXPECT_EQ(systemd.Calls(), "StartUnit web.service replace\nStopUnit web.service replace\n");

    systemd.ClearCalls();
    ASSERT_TRUE(ServiceDelete("web"));
    EXPECT_FALSE(fs::exists(Unit("web")));
    EXPECT_FALSE(fs::is_symlink(Link("web")));
    EXPECT_EQ(systemd.Calls(), "DisableUnitFiles web.service\nReload\n");
    EXPECT_EQ(ServiceState("web"), th::kServiceDoesNotExist);
    EXPECT_FALSE(ServiceDelete("web"));
}

// The program's path reaches the manager as it is through the unit's quoting: blanks,
// backslashes, "%" and "$" in it.
TEST_F(SystemdUnits, CommandLineSurvivesTheUnitFile) {
    testsupport::TempDir odd;
    const std::string folder = odd / "Exam 100% $HOME back\\slash/";
    fs::create_directories(folder);
    const std::string program = folder + "service";
    fs::copy_file(testsupport::TestProgram("th_fake_service"), program);
    const int port = th::test::FreeLoopbackPort();
    ASSERT_TRUE(th::ServiceCreateEx(
        "web", "Web", th::QuoteArgument(program, true) + " --port " + std::to_string(port),
        static_cast<uint16_t>(port)));
    ASSERT_TRUE(ServiceStart("web"));
    EXPECT_EQ(StateWithin("web", th::kServiceRunning), th::kServiceRunning)
        << testsupport::ReadFile(systemd.UnitDir() + "web.service.log")
        << testsupport::ReadFile(Unit("web"));
}

TEST_F(SystemdUnits, Refusals) {
    struct Case {
        const char* what;
        const char* name;
        std::string commandLine;
    } cases[] = {
        {"a line break in the command line", "web", FakeService("--port 1\nExecStartPre=/x")},
        {"an empty command line", "web", "  "},
        {"a name that is no unit name", "../web", FakeService("")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(th::ServiceCreateEx(c.name, "Web", c.commandLine, std::nullopt)) << c.what;
        EXPECT_TRUE(fs::is_empty(systemd.UnitDir())) << c.what;
    }
    EXPECT_EQ(ServiceState("nothing"), th::kServiceDoesNotExist);
    EXPECT_FALSE(ServiceStart("nothing"));
    EXPECT_FALSE(ServiceStop("nothing"));
    EXPECT_FALSE(ServiceDelete("nothing"));
    EXPECT_EQ(systemd.Calls(), "");
}

// A start that systemd has queued but not begun is starting, never stopped: the start
// sequence takes a stopped database for one that failed and clears its redo log.
TEST_F(SystemdUnits, QueuedStartCountsAsStarting) {
    ASSERT_TRUE(th::ServiceCreateEx("web", "Web", FakeService(""), std::nullopt));
    systemd.QueueStarts(true);
    ASSERT_TRUE(ServiceStart("web"));
    EXPECT_EQ(ServiceState("web"), th::kServiceStartPending);
    EXPECT_FALSE(ServiceStart("web"));
    EXPECT_EQ(StateWithin("web", th::kServiceRunning), th::kServiceRunning);
    EXPECT_EQ(systemd.Calls(), "Reload\nEnableUnitFiles web.service\n"
                               "StartUnit web.service replace\n");
}

// A service whose program fails leaves the unit failed; the next start clears that first
// (systemd refuses to start a unit that hit its start limit).
TEST_F(SystemdUnits, FailedUnitIsResetBeforeStart) {
    ASSERT_TRUE(th::ServiceCreateEx("broken", "Broken", "\"/nonexistent/program\"", std::nullopt));
    ASSERT_TRUE(ServiceStart("broken"));
    EXPECT_EQ(StateWithin("broken", th::kServiceStopped), th::kServiceStopped);
    systemd.ClearCalls();
    EXPECT_TRUE(ServiceStart("broken"));
    EXPECT_EQ(systemd.Calls(),
              "ResetFailedUnit broken.service\nStartUnit broken.service replace\n");
}

// Deleted while it runs: the unit goes once it has stopped, as the registry's services do.
TEST_F(SystemdUnits, DeletedWhileRunningGoesOnceStopped) {
    // Running once it listens, which it does only after it holds SIGTERM back.
    const int port = th::test::FreeLoopbackPort();
    ASSERT_TRUE(th::ServiceCreateEx(
        "web", "Web", FakeService("--ignore-term-ms 500 --port " + std::to_string(port)),
        static_cast<uint16_t>(port)));
    ASSERT_TRUE(ServiceStart("web"));
    ASSERT_EQ(StateWithin("web", th::kServiceRunning), th::kServiceRunning);
    ServiceStop("web");
    ASSERT_TRUE(ServiceDelete("web"));
    EXPECT_EQ(ServiceState("web"), th::kServiceStopPending);
    EXPECT_EQ(StateWithin("web", th::kServiceDoesNotExist), th::kServiceDoesNotExist);
}

// A service the registry folder still keeps is answered from there, and no unit of its name
// can be made until it has left it.
TEST_F(SystemdUnits, RegistryServicesAnsweredUntilMoved) {
    th::IServiceControl& registry = th::RegistryServiceControl();
    ASSERT_TRUE(registry.Create("old", "Old", FakeService(""), std::nullopt));
    EXPECT_EQ(ServiceState("old"), th::kServiceStopped);
    EXPECT_TRUE(ServiceStart("old"));
    EXPECT_EQ(StateWithin("old", th::kServiceRunning), th::kServiceRunning);
    EXPECT_EQ(registry.State("old"), th::kServiceRunning);
    EXPECT_FALSE(th::ServiceCreateEx("old", "Old", FakeService(""), std::nullopt));
    EXPECT_TRUE(ServiceStop("old"));
    EXPECT_EQ(StateWithin("old", th::kServiceStopped), th::kServiceStopped);
    EXPECT_TRUE(ServiceDelete("old"));
    EXPECT_EQ(systemd.Calls(), "");
    EXPECT_TRUE(th::ServiceCreateEx("old", "Old", FakeService(""), std::nullopt));
    EXPECT_TRUE(fs::exists(Unit("old")));
}

// Another account's start and stop may ask polkit for an administrator's password (the
// desktop user's window); a refusal is a failed request, nothing changes.
TEST_F(SystemdUnits, StartAndStopMayAskForAuthorisation) {
    ASSERT_TRUE(th::ServiceCreateEx("web", "Web", FakeService(""), std::nullopt));
    systemd.Deny(true);
    EXPECT_FALSE(ServiceStart("web"));
    EXPECT_EQ(ServiceState("web"), th::kServiceStopped);
    systemd.Deny(false);
    ASSERT_TRUE(ServiceStart("web"));
    ASSERT_EQ(StateWithin("web", th::kServiceRunning), th::kServiceRunning);
    systemd.Deny(true);
    EXPECT_FALSE(ServiceStop("web"));
    EXPECT_EQ(ServiceState("web"), th::kServiceRunning);
    systemd.Deny(false);
    EXPECT_TRUE(ServiceStop("web"));
    EXPECT_EQ(systemd.Authorisations(), "StartUnit web.service interactive=1\n"
                                        "StartUnit web.service interactive=1\n"
                                        "StopUnit web.service interactive=1\n"
                                        "StopUnit web.service interactive=1\n");
}

TEST(SystemdUnitsOff, NoBusNoSystemdWithARegistryFolder) {
    testsupport::TempDir dir;
    ::setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
    EXPECT_FALSE(th::SystemdKeepsServices());
    EXPECT_FALSE(th::ServiceControl().StartsAtBoot());
    EXPECT_EQ(th::FormerServiceControl(), nullptr);
    ::unsetenv("TESSARHOST_SERVICES_DIR");
}

// The bus cannot be reached: no answer (0), nothing started or written.
TEST(SystemdUnitsOff, UnreachableBus) {
    testsupport::TempDir dir;
    ::setenv("TESSARHOST_SYSTEMD_BUS", ("unix:path=" + dir / "nobus").c_str(), 1);
    ::setenv("TESSARHOST_UNIT_DIR", (dir / "units").c_str(), 1);
    ::setenv("TESSARHOST_SERVICES_DIR", (dir / "registry").c_str(), 1);
    EXPECT_EQ(ServiceState("web"), 0u);
    EXPECT_FALSE(ServiceStart("web"));
    EXPECT_FALSE(th::ServiceCreateEx("web", "Web", "\"/bin/true\"", std::nullopt));
    EXPECT_FALSE(fs::exists(dir / "units/web.service"));
    for (const char* v :
         {"TESSARHOST_SYSTEMD_BUS", "TESSARHOST_UNIT_DIR", "TESSARHOST_SERVICES_DIR"})
        ::unsetenv(v);
}

} // namespace
