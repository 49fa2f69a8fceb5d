// The two service backends of Linux: the registry folder (ServiceRegistry.cpp) and systemd
// over D-Bus (SystemdServices.cpp), and the unit-file text they share with the panel's boot
// unit.
#pragma once

#include "common/ServiceControl.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace th {

IServiceControl& RegistryServiceControl();
IServiceControl& SystemdServiceControl();

// Disables the unit file `unit` of SystemdUnitDir(false) and removes it, through the manager.
// False when there is none, or it could not be disabled or removed (then it stays).
bool RetireUnitFile(const std::string& unit);

// Units of our own beside the services (the automatic backup's timer), in
// SystemdUnitDir(user) and for the user's own manager with user: written, the manager
// reloaded, `enable` enabled and (re)started. False, and the files gone again, when a step
// failed.
bool InstallOwnUnits(bool user, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& enable);
// `disable` stopped and disabled, the files removed, the manager reloaded. True when none of
// the files was there; false when the manager could not be reached (the files then stay).
bool RemoveOwnUnits(bool user, const std::vector<std::string>& files, const std::string& disable);

// systemd keeps the services: where it runs, for root (a stack provisioned by root), unless
// TESSARHOST_SERVICES_DIR names a registry folder (a stack of its own, the tests that need
// isolation). TESSARHOST_SYSTEMD_BUS (a D-Bus address) chooses systemd at that address, with
// the registry folder as the former backend.
bool SystemdKeepsServices();

// Where the unit files go, with a trailing '/': /etc/systemd/system/ for root, the user
// manager's folder otherwise; TESSARHOST_UNIT_DIR overrides.
std::string SystemdUnitDir(bool userUnits);

// A word of a unit file in double quotes: systemd unescapes backslashes and quotes, expands
// "%" specifiers and (in Exec lines, exec true) "$" variables, so all four are escaped.
std::string SystemdQuote(const std::string& s, bool exec);

// The unit of one service: argv as its command line, restarted when it fails, its output in
// the journal, started at boot. readinessPort is kept in a section systemd ignores.
std::string ServiceUnitText(const std::string& name, const std::string& displayName,
                            const std::vector<std::string>& argv,
                            std::optional<uint16_t> readinessPort);
// The readiness port a unit text carries; nullopt when it has none.
std::optional<uint16_t> UnitReadinessPort(const std::string& unitText);

} // namespace th
