// -install -svs and -uninstall where systemd keeps the services (the stand-in manager on a
// private bus): the four units, the move of a stack the registry folder still keeps, and the
// boot unit that is no longer needed.
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/linux/ServiceBackends.h"
#include "panel/core/BootUnit.h"
#include "panel/core/CommandLine.h"
#include "panel/core/Provisioning.h"
#include "panel/core/ServiceLifecycle.h"
#include "tests/support/FakeSystemd.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class SystemdProvisioning : public testing::Test {
protected:
    SystemdProvisioning() {
        th::SetServiceControl(nullptr);
        // Stand-ins for the launchers: they run until they are told to stop.
        fs::create_directories(folder / "bin");
        for (const char* program : {"tessarhostservice", "tessarhostdata", "tshredis", "winsvs"}) {
            const std::string path = folder / "bin/" + program;
            std::ofstream(path) << "#!/bin/sh\nexec sleep 60\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        th::SetProgramFolder(folder.path());
    }
    ~SystemdProvisioning() override {
        for (const char* name : panel::kStackServiceNames) {
            ServiceStop(name);
            th::RegistryServiceControl().Stop(name);
        }
        th::SetProgramFolder("");
    }
    std::string Unit(const std::string& name) { return systemd.UnitDir() + name + ".service"; }

    testsupport::TempDir folder;
    testsupport::FakeSystemd systemd;
};

TEST_F(SystemdProvisioning, RegistersFourUnitsAndRemovesThem) {
    const std::string lines = RegisterStackServices();
    for (const char* name : panel::kStackServiceNames) {
        EXPECT_TRUE(fs::exists(Unit(name))) << name;
        EXPECT_NE(lines.find(std::string("Service ") + name + ": registered ("), std::string::npos)
            << lines;
        EXPECT_NE(lines.find("systemd unit " + Unit(name)), std::string::npos) << lines;
        EXPECT_EQ(ServiceState(name), th::kServiceStopped);
    }
    const std::string text = testsupport::ReadFile(Unit("tshredis"));
    EXPECT_NE(text.find("ExecStart=\"" + folder / "bin/tshredis" +
                        "\" \"--service-run\" \"--service-name\" \"tshredis\" \"--port\" "
                        "\"58582\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(th::UnitReadinessPort(text), 58582);
    EXPECT_EQ(lines.find("moving"), std::string::npos);

    RemoveStackServices();
    for (const char* name : panel::kStackServiceNames) {
        EXPECT_FALSE(fs::exists(Unit(name))) << name;
        EXPECT_EQ(ServiceState(name), th::kServiceDoesNotExist);
    }
}

// A stack the registry folder kept (provisioned by an older version): -install -svs stops
// what runs there, takes it out, makes the units and starts again what ran.
TEST_F(SystemdProvisioning, MovesARegistryStackOver) {
    th::IServiceControl& registry = th::RegistryServiceControl();
    const auto services = panel::StackServices(folder.path());
    for (size_t i = 0; i < 3; ++i) // vrabackend was never registered
        ASSERT_TRUE(registry.Create(services[i].name, services[i].displayName,
                                    services[i].commandLine, std::nullopt));
    ASSERT_TRUE(registry.Start("tshservice"));
    ASSERT_TRUE(registry.Start("tshdata"));

    const std::string lines = RegisterStackServices();
    EXPECT_NE(lines.find("Services: moving tshservice, tshdata, tshredis from " +
                         systemd.RegistryDir() + " to systemd units"),
              std::string::npos)
        << lines;
    for (const char* name : panel::kStackServiceNames) {
        EXPECT_EQ(registry.State(name), th::kServiceDoesNotExist) << name;
        EXPECT_TRUE(fs::exists(Unit(name))) << name;
    }
    EXPECT_NE(lines.find("Service tshdata: started again (it ran before the move)"),
              std::string::npos)
        << lines;
    const std::string calls = systemd.Calls();
    EXPECT_NE(calls.find("StartUnit tshservice.service replace\nStartUnit tshdata.service "
                         "replace\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("StartUnit tshredis.service"), std::string::npos) << calls;
}

// The unit that ran -start at boot goes once the services are units; -install says so.
TEST_F(SystemdProvisioning, BootUnitRetired) {
    const std::string bootUnit = systemd.UnitDir() + panel::kBootUnitName;
    std::ofstream(bootUnit) << panel::BootUnitText(folder.path(), "", false);
    std::vector<std::string> said;
    panel::ProvisioningSteps steps =
        panel::RealSteps([&](const std::string& line) { said.push_back(line); });
    steps.installBootUnit();
    EXPECT_FALSE(fs::exists(bootUnit));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "Start at boot: the services' units are enabled for multi-user.target; "
                       "removed " +
                           systemd.UnitDir() + panel::kBootUnitName + ", no longer needed");
    EXPECT_NE(systemd.Calls().find("DisableUnitFiles tessarhost.service\n"), std::string::npos);
    said.clear();
    steps.installBootUnit();
    EXPECT_EQ(said, (std::vector<std::string>{
                        "Start at boot: the services' units are enabled for multi-user.target"}));
}

} // namespace
