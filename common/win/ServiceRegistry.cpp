// Service control on Windows: the Service Control Manager of this computer. Every call opens
// the handles it needs with the rights that call needs and closes them before it returns.
#include "common/ServiceControl.h"

#include "common/win/Wide.h"

#include <system_error>

namespace th {
namespace {
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_)
            ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

bool Wide(const std::string& text, std::wstring& out) {
    try {
        out = win::Widen(text);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

ScHandle Manager(DWORD access) {
    return ScHandle(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access));
}

class ServiceManager : public IServiceControl {
public:
    uint32_t State(const std::string& name) override {
        std::wstring wname;
        if (!Wide(name, wname))
            return kServiceDoesNotExist;
        ScHandle scm = Manager(SC_MANAGER_CONNECT);
        if (!scm)
            return 0;
        ScHandle service(::OpenServiceW(scm.Get(), wname.c_str(), SERVICE_QUERY_STATUS));
        if (!service)
            return ::GetLastError(); // 1060 for a name that is not registered
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(service.Get(), &status))
            return 0;
        return status.dwCurrentState;
    }

    bool Start(const std::string& name) override {
        ScHandle service = Open(name, SERVICE_START);
        return service && ::StartServiceW(service.Get(), 0, nullptr);
    }

    bool Stop(const std::string& name) override {
        ScHandle service = Open(name, SERVICE_STOP);
        SERVICE_STATUS status{};
        return service && ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    }

    // The manager learns readiness from the service itself; readinessPort is for the
    // registries that have to watch for it.
    bool Create(const std::string& name, const std::string& displayName,
                const std::string& commandLine,
                std::optional<uint16_t> /*readinessPort*/) override {
        std::wstring wname, wdisplay, wcommand;
        if (commandLine.empty() || !Wide(name, wname) || !Wide(displayName, wdisplay) ||
            !Wide(commandLine, wcommand))
            return false;
        ScHandle scm = Manager(SC_MANAGER_CREATE_SERVICE);
        if (!scm)
            return false;
        // Own process, started with the computer, run as LocalSystem. Not allowed to interact
        // with the desktop: a system service with a window is open to every user's input.
        ScHandle service(
            ::CreateServiceW(scm.Get(), wname.c_str(), wdisplay.c_str(), SERVICE_QUERY_STATUS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             wcommand.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        return static_cast<bool>(service);
    }

    // Marked for deletion: the manager removes it once it has stopped and every handle to it
    // is closed.
    bool Delete(const std::string& name) override {
        ScHandle service = Open(name, DELETE);
        return service && ::DeleteService(service.Get());
    }

private:
    static ScHandle Open(const std::string& name, DWORD access) {
        std::wstring wname;
        if (!Wide(name, wname))
            return ScHandle(nullptr);
        ScHandle scm = Manager(SC_MANAGER_CONNECT);
        if (!scm)
            return ScHandle(nullptr);
        // The service's handle stays valid after the manager's is closed.
        return ScHandle(::OpenServiceW(scm.Get(), wname.c_str(), access));
    }
};
} // namespace

// The manager keeps its own records and the services their own logs: no folder of ours.
std::string ServiceRegistryDir() {
    return {};
}

std::string ServiceLogFile(const std::string& /*name*/) {
    return {};
}

IServiceControl& PlatformServiceControl() {
    static ServiceManager manager;
    return manager;
}

IServiceControl* FormerServiceControl() {
    return nullptr;
}

// The service manager is the system's for every account already.
void SetSystemStackServices(std::vector<std::string> /*names*/) {}
} // namespace th
