#include "panel/core/BootUnit.h"

#include "common/Files.h"
#include "common/Paths.h"
#include "common/Process.h"
#include "common/Text.h"
#include "common/linux/ServiceBackends.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace panel {
namespace {
bool Systemctl(const BootUnitOptions& o, const std::vector<std::string>& args) {
    th::ProcessSpec spec;
    spec.argv = {"systemctl"};
    if (o.userUnit)
        spec.argv.push_back("--user");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.output = th::ProcessSpec::Output::Discard;
    try {
        return th::RunProcess(spec).exitCode == 0;
    } catch (const th::ProcessError&) {
        return false;
    }
}

std::string EnvOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
}
} // namespace

BootUnitOptions DefaultBootUnitOptions() {
    BootUnitOptions o;
    std::error_code ec;
    o.systemdRunning = fs::is_directory("/run/systemd/system", ec);
    o.userUnit = geteuid() != 0;
    o.unitDir = th::SystemdUnitDir(o.userUnit);
    return o;
}

std::string BootUnitText(const std::string& programFolder, const std::string& servicesDir,
                         bool userUnit) {
    const std::string program = th::SystemdQuote(programFolder + "tessarhost", true);
    std::string t;
    t += "# Installed by tessarhost -install -svs; removed by tessarhost -uninstall.\n";
    t += "[Unit]\n";
    t += "Description=Tessar Host server stack\n";
    if (!userUnit) {
        t += "Wants=network-online.target\n";
        t += "After=network-online.target\n";
    }
    t += "\n[Service]\n";
    t += "Type=oneshot\n";
    // The services are detached processes that stay in this unit after -start returns.
    t += "RemainAfterExit=yes\n";
    if (!servicesDir.empty())
        t += "Environment=" + th::SystemdQuote("TESSARHOST_SERVICES_DIR=" + servicesDir, false) +
             "\n";
    t += "ExecStart=" + program + " -start\n";
    // -start answers 1 when a service did not come up (or is still recovering at the limit).
    // As a failure systemd would end the unit and with it every service that did start.
    t += "SuccessExitStatus=1\n";
    // -stop waits for the database to shut down; only then is the rest of the unit ended.
    t += "ExecStop=" + program + " -stop\n";
    t += "TimeoutStartSec=300\n";
    t += "TimeoutStopSec=180\n";
    t += "\n[Install]\n";
    t += userUnit ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
    return t;
}

bool InstallBootUnit(const BootUnitOptions& options) {
    if (!options.systemdRunning)
        return false;
    // A line break in a path would end the unit line and start a directive of its own.
    const std::string servicesDir = EnvOr("TESSARHOST_SERVICES_DIR", "");
    if (th::HasControlChar(th::ProgramFolder()) || th::HasControlChar(servicesDir))
        return false;
    std::error_code ec;
    fs::create_directories(options.unitDir, ec);
    // The unit is complete on the disk before it replaces the old one, so a crash right after
    // the rename never leaves an empty unit that systemd would fail on at the next boot.
    try {
        th::WriteFileAtomically(options.unitDir + kBootUnitName,
                                BootUnitText(th::ProgramFolder(), servicesDir, options.userUnit),
                                0644);
    } catch (const std::system_error&) {
        return false;
    }
    Systemctl(options, {"daemon-reload"});
    return Systemctl(options, {"enable", kBootUnitName});
}

bool RetireBootUnit() {
    return th::RetireUnitFile(kBootUnitName);
}

void RemoveBootUnit(const BootUnitOptions& options) {
    if (!options.systemdRunning)
        return;
    const std::string path = options.unitDir + kBootUnitName;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return;
    Systemctl(options, {"disable", kBootUnitName});
    fs::remove(path, ec);
    Systemctl(options, {"daemon-reload"});
}

} // namespace panel
