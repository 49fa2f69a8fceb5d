// Starting the stack at boot: one entry of the system's service manager that runs
// "tessarhost -start" at boot and "tessarhost -stop" at shutdown, so the database stops
// cleanly. Platform part of the panel: on Linux a systemd unit (core/linux/BootUnit.cpp).
#pragma once

#include <string>

namespace panel {

struct BootUnitOptions {
    bool systemdRunning = false; // nothing is installed or removed otherwise
    bool userUnit = false;       // systemctl --user (not root)
    std::string unitDir;         // with a trailing '/'
};
// Root: /etc/systemd/system/ with the system manager; others: the user manager's folder.
// TESSARHOST_UNIT_DIR overrides the folder (tests, staged installs).
BootUnitOptions DefaultBootUnitOptions();

inline constexpr const char* kBootUnitName = "tessarhost.service";

// The unit for the panel in programFolder. servicesDir (TESSARHOST_SERVICES_DIR at install
// time) is passed on when not empty.
std::string BootUnitText(const std::string& programFolder, const std::string& servicesDir,
                         bool userUnit);

// Writes the unit and enables it (daemon-reload, enable). False when systemd does not run or
// a step failed; failures are quiet like the other installation steps.
bool InstallBootUnit(const BootUnitOptions& options);
// Disables the unit and removes it. Does nothing where systemd does not run.
void RemoveBootUnit(const BootUnitOptions& options);
// Where the services are units of the system's manager themselves (they start at boot on
// their own): disables and removes the boot unit a stack provisioned before had, through that
// manager. True when there was one and it is gone.
bool RetireBootUnit();

} // namespace panel
