// Platform steps of the provisioning on Linux: the firewall through ufw or firewalld, and the
// error-reporting dialog switch, which Linux does not have.
#include "common/Process.h"
#include "panel/core/Provisioning.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kRuleName = "TessarHost";
const char* const kRuleDescription = "Tessar Host";

// Runs a firewall tool; nullopt when it could not be started. Never throws.
std::optional<th::ProcessResult> Run(std::vector<std::string> argv) {
    try {
        th::ProcessSpec spec;
        spec.argv = std::move(argv);
        spec.output = th::ProcessSpec::Output::Merge;
        return th::RunProcess(spec);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool UfwActive(const std::string& ufw) {
    auto r = Run({ufw, "status"});
    return r && r->exitCode == 0 && r->output.find("Status: active") != std::string::npos;
}

bool FirewalldRunning(const std::string& cmd) {
    auto r = Run({cmd, "--state"});
    return r && r->exitCode == 0 && r->output.find("running") != std::string::npos;
}

} // namespace

// The rule opens the web port for everyone; Linux firewalls filter by port, not by program,
// so the program path only names what the rule is for.
std::string AddFirewallRule(const std::string& /*programPath*/) {
    const std::string port = std::to_string(panel::kWebPort);
    auto outcome = [&](const char* tool, bool ok) {
        return std::string("Firewall: ") +
               (ok ? "allowed TCP port " + port + " with " + tool
                   : std::string(tool) + " could not allow TCP port " + port);
    };
    if (std::string ufw = th::FindOnPath("ufw"); !ufw.empty() && UfwActive(ufw)) {
        auto r = Run({ufw, "allow", "proto", "tcp", "from", "any", "to", "any", "port", port,
                      "comment", kRuleName});
        return outcome("ufw", r && r->exitCode == 0);
    }
    if (std::string fw = th::FindOnPath("firewall-cmd"); !fw.empty() && FirewalldRunning(fw)) {
        // A service of our own carries the name; the runtime port opens it at once without a
        // reload (which would drop other runtime rules).
        const std::string service = std::string("--service=") + kRuleName;
        Run({fw, "--permanent", std::string("--new-service=") + kRuleName});
        Run({fw, "--permanent", service, std::string("--set-description=") + kRuleDescription});
        Run({fw, "--permanent", service, "--add-port=" + port + "/tcp"});
        Run({fw, "--permanent", std::string("--add-service=") + kRuleName});
        auto r = Run({fw, "--add-port=" + port + "/tcp"});
        return outcome("firewalld", r && r->exitCode == 0);
    }
    return "Firewall: no active ufw or firewalld found; TCP port " + port +
           " left as it is (skipped)";
}

namespace {
constexpr const char* kSysctlFile = "/etc/sysctl.d/60-tessarhost.conf";
constexpr const char* kProcFile = "/proc/sys/net/ipv4/ip_local_reserved_ports";
constexpr const char* kSetting = "net.ipv4.ip_local_reserved_ports";

// Adds our ports to the kernel's list (or takes them out); an error text, empty on success.
std::string ChangeKernelList(const std::string& path, bool add) {
    std::string list;
    {
        std::ifstream in(path);
        if (!in)
            return std::strerror(errno);
        std::getline(in, list);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // An empty list is written as a line break: a write of nothing changes nothing.
    std::string text = panel::ChangePortList(list, panel::kReservedPorts, add) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(text.size()) ? std::string() : std::strerror(err);
}
} // namespace

std::string ReserveStackPorts(const std::string& sysctlFile, const std::string& procFile) {
    const std::string conf = sysctlFile.empty() ? kSysctlFile : sysctlFile;
    const std::string proc = procFile.empty() ? kProcFile : procFile;
    std::string lines;
    // At every boot: the setting holds the whole list, so the file names only ours and the
    // kernel's current list gets ours added now.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(conf).parent_path(), ec);
    {
        std::ofstream out(conf, std::ios::trunc);
        out << "# The exam server's loopback ports: never an outgoing connection's own port.\n"
            << kSetting << " = " << panel::kReservedPorts << "\n";
        out.close();
        lines += out ? "Reserved ports: " + std::string(panel::kReservedPorts) + " kept in " +
                           conf + "\n"
                     : "Reserved ports: " + conf + " could not be written (no rights?)\n";
    }
    std::string error = ChangeKernelList(proc, true);
    if (error.empty())
        return lines + "Reserved ports: taken out of the ephemeral range now";
    return lines + "Reserved ports: " + proc + " cannot be written (" + error +
           "; read-only in a container?): the ports stay in the ephemeral range until the " +
           "system reserves them (skipped)";
}

std::string ReleaseStackPorts(const std::string& sysctlFile, const std::string& procFile) {
    const std::string conf = sysctlFile.empty() ? kSysctlFile : sysctlFile;
    const std::string proc = procFile.empty() ? kProcFile : procFile;
    std::error_code ec;
    bool removed = std::filesystem::remove(conf, ec);
    std::string lines = removed ? "Reserved ports: removed " + conf + "\n"
                                : "Reserved ports: " + conf + " was not there\n";
    std::string error = ChangeKernelList(proc, false);
    if (error.empty())
        return lines + "Reserved ports: given back to the ephemeral range";
    return lines + "Reserved ports: " + proc + " cannot be written (" + error + ") (skipped)";
}

// Linux shows no error-reporting dialog; the steps stay so that the sequences keep their
// order on every platform.
std::string DisableErrorReportingDialog() {
    return "Error-reporting dialog: nothing to switch on this system (skipped)";
}
std::string EnableErrorReportingDialog() {
    return "Error-reporting dialog: nothing to switch on this system (skipped)";
}

std::string GeneratePassword() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 32) {
        unsigned char buf[64];
        ssize_t n = ::getrandom(buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Cannot read the system's random source");
        }
        // 248 = 4 * 62: bytes above it are dropped so that every character is equally likely.
        for (ssize_t i = 0; i < n && out.size() < 32; ++i)
            if (buf[i] < 248)
                out += kAlphabet[buf[i] % 62];
    }
    return out;
}
