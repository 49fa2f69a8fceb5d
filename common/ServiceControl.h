// Service control: the service functions the panel uses, over a replaceable backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace th {
// Service states and the "no such service" answer, with the values the Windows service manager
// gives, under names of our own so that a backend may include the Windows headers.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceDoesNotExist = 1060;

// One backend of the service functions: the Linux service registry, or a fake in tests.
class IServiceControl {
public:
    virtual ~IServiceControl() = default;
    virtual uint32_t State(const std::string& name) = 0;
    virtual bool Start(const std::string& name) = 0;
    virtual bool Stop(const std::string& name) = 0;
    // commandLine is a Windows-style command line (quoted paths). readinessPort: the service
    // counts as start-pending until one of its processes listens on that port (any address).
    virtual bool Create(const std::string& name, const std::string& displayName,
                        const std::string& commandLine,
                        std::optional<uint16_t> readinessPort = std::nullopt) = 0;
    virtual bool Delete(const std::string& name) = 0;

    // True when the manager itself starts its services at boot (no boot entry of ours needed).
    virtual bool StartsAtBoot() const { return false; }
    // Where a service is kept, for the lines -install prints ("" when there is nothing to say).
    virtual std::string Where(const std::string& /*name*/) const { return {}; }
    // The last lines a service wrote (at most maxLines) and where to read all of it; empty
    // when nothing can be read.
    virtual std::string RecentLog(const std::string& name, size_t maxLines);
    virtual std::string LogPlace(const std::string& name);
    // Why the manager refused the last start of name ("Access denied", ...); empty when it
    // did not, or does not tell.
    virtual std::string LastRefusal(const std::string& /*name*/) { return {}; }
};

// The backend the free functions use; defaults to the platform's registry.
IServiceControl& ServiceControl();
// Replace the backend (tests). nullptr restores the platform's one.
void SetServiceControl(IServiceControl* backend);
// The platform's own backend (common/<platform>/), a process-wide object. On Linux the
// system's service manager where it runs and the stack is root's, else the registry folder.
IServiceControl& PlatformServiceControl();
// The backend the services were kept in before the platform's present one (Linux: the
// registry folder, once systemd keeps them), so that they can be moved over; nullptr when
// there is none.
IServiceControl* FormerServiceControl();

// The services of a stack that root may have provisioned with the system's service manager
// (Linux: systemd units in /etc/systemd/system). Once named, another account without a stack
// of its own drives those units, asking for authorisation (polkit) where it needs to.
void SetSystemStackServices(std::vector<std::string> names);

// The platform's registry folder (TESSARHOST_SERVICES_DIR overrides).
std::string ServiceRegistryDir();
// The file that collects a service's output (it may not exist).
std::string ServiceLogFile(const std::string& name);

bool ServiceCreateEx(const std::string& name, const std::string& displayName,
                     const std::string& commandLine, std::optional<uint16_t> readinessPort);
} // namespace th

uint32_t ServiceState(const std::string& name);
bool ServiceStart(const std::string& name);
bool ServiceStop(const std::string& name);
bool ServiceCreate(const std::string& name, const std::string& displayName,
                   const std::string& commandLine);
bool ServiceDelete(const std::string& name);
