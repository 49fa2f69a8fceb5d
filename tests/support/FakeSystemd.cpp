#include "tests/support/FakeSystemd.h"

#include "tests/support/ChildRun.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

FakeSystemd::FakeSystemd() {
    std::filesystem::create_directories(UnitDir());
    const std::string busLog = dir_ / "bus.log";
    bus_ = th::test::StartAndAwait({"dbus-daemon", "--session", "--nofork", "--print-address"},
                                   busLog, "unix:", 10000);
    std::ifstream in(busLog);
    std::string line;
    // The empty check ends the loop at the first matching line, so later ones cannot replace the
    // address.
    while (std::getline(in, line) && address_.empty())
        if (line.rfind("unix:", 0) == 0)
            address_ = line;
    if (address_.empty())
        throw std::runtime_error("dbus-daemon printed no address");
    manager_ =
        th::test::StartAndAwait({TestProgram("fake_systemd"), address_, UnitDir(), dir_ / "calls"},
                                dir_ / "manager.log", "ready", 10000);
    ::setenv("TESSARHOST_SYSTEMD_BUS", address_.c_str(), 1);
    ::setenv("TESSARHOST_UNIT_DIR", UnitDir().c_str(), 1);
    ::setenv("TESSARHOST_SERVICES_DIR", RegistryDir().c_str(), 1);
}

FakeSystemd::~FakeSystemd() {
    ::unsetenv("TESSARHOST_SYSTEMD_BUS");
    ::unsetenv("TESSARHOST_UNIT_DIR");
    ::unsetenv("TESSARHOST_SERVICES_DIR");
    // Reverse of the start order: the manager goes while its bus still exists.
    if (manager_)
        th::test::StopProcess(manager_, 5000);
    if (bus_)
        th::test::StopProcess(bus_, 5000);
}

std::string FakeSystemd::Calls() const {
    return ReadFile(dir_ / "calls");
}

void FakeSystemd::ClearCalls() const {
    // The unnamed stream truncates the file and closes at once; "calls.auth" keeps its lines.
    std::ofstream(dir_ / "calls", std::ios::trunc);
}

std::string FakeSystemd::Authorisations() const {
    return ReadFile(dir_ / "calls.auth");
}

// The file's presence is the switch, its content stays empty; removing an absent file is no error,
// so repeated calls are harmless.
void FakeSystemd::Deny(bool deny) const {
    if (deny)
        std::ofstream(dir_ / "calls.deny") << "";
    else
        std::filesystem::remove(dir_ / "calls.deny");
}

void FakeSystemd::QueueStarts(bool queue) const {
    if (queue)
        std::ofstream(dir_ / "calls.queue") << "";
    else
        std::filesystem::remove(dir_ / "calls.queue");
}

} // namespace testsupport
