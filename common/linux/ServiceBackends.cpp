// Which service backend Linux uses, and the unit-file text of a service.
#include "common/linux/ServiceBackends.h"

#include "common/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace th {
namespace {
bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
} // namespace

namespace {
std::mutex gStackMutex;
std::vector<std::string> gStackServices;

// Another account's panel: root's units of the stack are there, and this account keeps
// none of those services in a registry folder of its own.
bool RootStackAsUnits() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(gStackMutex);
        names = gStackServices;
    }
    if (names.empty())
        return false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(SystemdUnitDir(false) + names.front() + ".service", ec))
        return false;
    for (const auto& name : names)
        if (RegistryServiceControl().State(name) != kServiceDoesNotExist)
            return false;
    return true;
}
} // namespace

void SetSystemStackServices(std::vector<std::string> names) {
    std::lock_guard lock(gStackMutex);
    gStackServices = std::move(names);
}

bool SystemdKeepsServices() {
    if (EnvSet("TESSARHOST_SYSTEMD_BUS"))
        return true;
    if (EnvSet("TESSARHOST_SERVICES_DIR"))
        return false;
    std::error_code ec;
    if (!std::filesystem::is_directory("/run/systemd/system", ec))
        return false;
    return ::geteuid() == 0 || RootStackAsUnits();
}

IServiceControl& PlatformServiceControl() {
    return SystemdKeepsServices() ? SystemdServiceControl() : RegistryServiceControl();
}

IServiceControl* FormerServiceControl() {
    return SystemdKeepsServices() ? &RegistryServiceControl() : nullptr;
}

std::string SystemdUnitDir(bool userUnits) {
    std::string dir;
    if (const char* v = std::getenv("TESSARHOST_UNIT_DIR"); v && *v)
        dir = v;
    else
        dir = userUnits ? ConfigHome() + "/systemd/user/" : "/etc/systemd/system/";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string SystemdQuote(const std::string& s, bool exec) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += exec ? "$$" : "$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string ServiceUnitText(const std::string& name, const std::string& displayName,
                            const std::vector<std::string>& argv,
                            std::optional<uint16_t> readinessPort) {
    std::string exec;
    for (const auto& a : argv)
        exec += (exec.empty() ? "" : " ") + SystemdQuote(a, true);
    std::string t;
    t += "# Installed by tessarhost -install -svs; removed by tessarhost -uninstall.\n";
    t += "[Unit]\n";
    std::string description;
    for (char c : displayName)
        description += c == '%' ? std::string("%%") : std::string(1, c);
    t += "Description=" + description + "\n";
    t += "After=network.target\n";
    // A server that fails at once is not restarted for ever: after five failures in two
    // minutes the unit stays failed until the next start.
    t += "StartLimitIntervalSec=120\n";
    t += "StartLimitBurst=5\n";
    t += "\n[Service]\n";
    t += "Type=simple\n";
    t += "ExecStart=" + exec + "\n";
    // The launchers take their servers' accounts themselves, as under the registry.
    t += "Environment=LANG=C.UTF-8\n";
    t += "WorkingDirectory=/\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=2\n";
    t += "SyslogIdentifier=" + name + "\n";
    // A database must be allowed to shut down cleanly: never killed hard.
    t += "TimeoutStopSec=300\n";
    t += "SendSIGKILL=no\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    if (readinessPort) {
        // Sections named X-... are the applications' own; systemd ignores them.
        t += "\n[X-TessarHost]\n";
        t += "ReadinessPort=" + std::to_string(*readinessPort) + "\n";
    }
    return t;
}

std::optional<uint16_t> UnitReadinessPort(const std::string& unitText) {
    std::istringstream in(unitText);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inSection = line == "[X-TessarHost]";
            continue;
        }
        static const std::string key = "ReadinessPort=";
        if (inSection && line.compare(0, key.size(), key) == 0) {
            char* end = nullptr;
            unsigned long v = std::strtoul(line.c_str() + key.size(), &end, 10);
            if (*end == '\0' && v > 0 && v <= 65535)
                return static_cast<uint16_t>(v);
        }
    }
    return std::nullopt;
}

} // namespace th
