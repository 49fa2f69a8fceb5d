// The service functions over the replaceable backend.
#include "common/ServiceControl.h"

#include "common/Listeners.h"

#include <atomic>

namespace th {
namespace {
// Null means that no replacement is set. The pointer is not owned: nothing here deletes the
// backend, so whoever sets one keeps it alive while calls may still reach it.
std::atomic<IServiceControl*> gBackend{nullptr};
}

IServiceControl& ServiceControl() {
    // Loaded once, so the null test and the dereference use the same pointer even when another
    // thread replaces it in between.
    IServiceControl* backend = gBackend.load(std::memory_order_acquire);
    return backend ? *backend : PlatformServiceControl();
}

void SetServiceControl(IServiceControl* backend) {
    // Pairs with the acquire load in ServiceControl(): a thread that sees the new pointer also
    // sees the writes that set the object up.
    gBackend.store(backend, std::memory_order_release);
}

std::string IServiceControl::RecentLog(const std::string& name, size_t maxLines) {
    const std::string file = ServiceLogFile(name);
    // An empty path gives an empty log without calling LastLines.
    return file.empty() ? std::string() : LastLines(file, maxLines);
}

std::string IServiceControl::LogPlace(const std::string& name) {
    return ServiceLogFile(name);
}

bool ServiceCreateEx(const std::string& name, const std::string& displayName,
                     const std::string& commandLine, std::optional<uint16_t> readinessPort) {
    return ServiceControl().Create(name, displayName, commandLine, readinessPort);
}
} // namespace th

uint32_t ServiceState(const std::string& name) {
    return th::ServiceControl().State(name);
}
bool ServiceStart(const std::string& name) {
    return th::ServiceControl().Start(name);
}
bool ServiceStop(const std::string& name) {
    return th::ServiceControl().Stop(name);
}
bool ServiceCreate(const std::string& name, const std::string& displayName,
                   const std::string& commandLine) {
    // Passes no port, so the default in IServiceControl applies (nullopt); ServiceCreateEx is the
    // form that takes one.
    return th::ServiceControl().Create(name, displayName, commandLine);
}
bool ServiceDelete(const std::string& name) {
    return th::ServiceControl().Delete(name);
}
