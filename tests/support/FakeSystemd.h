// systemd's manager as the services' tests meet it: a private bus (dbus-daemon) with the
// stand-in manager of programs/fake_systemd on it, and the environment that points the
// service functions there (TESSARHOST_SYSTEMD_BUS, TESSARHOST_UNIT_DIR, and a registry folder
// of its own as the former backend). Everything is stopped and put back at destruction.
#pragma once

#include "tests/support/TestSupport.h"

#include <string>
#include <sys/types.h>

namespace testsupport {

class FakeSystemd {
public:
    FakeSystemd();
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    const std::string& Address() const { return address_; }
    std::string UnitDir() const { return dir_ / "units/"; }
    std::string RegistryDir() const { return dir_ / "registry"; }
    // The control calls the manager got, one a line ("StartUnit tshdata.service replace").
    std::string Calls() const;
    void ClearCalls() const;
    // "StartUnit x.service interactive=1" per start and stop: whether it may ask for
    // authorisation.
    std::string Authorisations() const;
    // Starts and stops are refused as polkit refuses them (no administrator's password).
    void Deny(bool deny) const;
    // Starts wait as queued jobs for a moment before their process runs.
    void QueueStarts(bool queue) const;

private:
    TempDir dir_;
    std::string address_;
    pid_t bus_ = 0;
    pid_t manager_ = 0;
};

} // namespace testsupport
