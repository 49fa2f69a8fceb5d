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
#include <sstream>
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

// Whether ufw already holds a rule for both ports, ours or the administrator's (whatever its
// comment): ufw's "allow" would replace that rule's comment with ours, and -uninstall would then
// delete a rule that was never ours.
bool UfwHasOurPorts(const std::string& ufw, const std::string& ports) {
    auto r = Run({ufw, "show", "added"});
    if (!r || r->exitCode != 0)
        return false;
    const std::string rule = "ufw allow " + ports + "/tcp";
    std::istringstream lines(r->output);
    for (std::string line; std::getline(lines, line);)
        if (line == rule || line.rfind(rule + " comment ", 0) == 0)
            return true;
    return false;
}

bool FirewalldRunning(const std::string& cmd) {
    auto r = Run({cmd, "--state"});
    return r && r->exitCode == 0 && r->output.find("running") != std::string::npos;
}

bool Ok(const std::optional<th::ProcessResult>& r) {
    return r && r->exitCode == 0;
}

const std::string kWeb = std::to_string(panel::kWebPort);
const std::string kFile = std::to_string(panel::kFilePort);
const std::string kPorts = "TCP ports " + kWeb + " and " + kFile;

// nftables only filters when an input chain drops what no rule accepts; the rule goes into
// Debian's usual table, since an accept in a table of our own would not override its drop.
const char* const kNftChain = "inet filter input";

bool NftInputDrops(const std::string& nft) {
    auto r = Run({nft, "list", "chain", "inet", "filter", "input"});
    return Ok(r) && r->output.find("policy drop") != std::string::npos;
}

// The handles of our rules in the input chain ("... comment \"TessarHost\" # handle 7").
std::vector<std::string> NftOurHandles(const std::string& nft) {
    std::vector<std::string> handles;
    auto r = Run({nft, "-a", "list", "chain", "inet", "filter", "input"});
    if (!Ok(r))
        return handles;
    const std::string mark = std::string("comment \"") + kRuleName + "\"";
    size_t pos = 0;
    while (pos < r->output.size()) {
        size_t eol = r->output.find('\n', pos);
        std::string line = r->output.substr(pos, eol == std::string::npos ? eol : eol - pos);
        pos = eol == std::string::npos ? r->output.size() : eol + 1;
        size_t h = line.rfind("# handle ");
        if (line.find(mark) != std::string::npos && h != std::string::npos)
            handles.push_back(line.substr(h + 9));
    }
    return handles;
}

} // namespace

// Linux firewalls filter by port, not by program, so the rule opens the backend's two ports
// and the program path only names what the rule is for.
FirewallChange AddFirewallRule(const std::string& /*programPath*/) {
    auto outcome = [](const char* tool, bool ok, const char* added) {
        return ok ? FirewallChange{std::string("Firewall: allowed ") + kPorts + " with " + tool,
                                   added}
                  : FirewallChange{std::string("Firewall: ") + tool + " could not allow " + kPorts,
                                   ""};
    };
    if (std::string ufw = th::FindOnPath("ufw"); !ufw.empty() && UfwActive(ufw)) {
        // A rule that was there before stays the administrator's: -uninstall leaves it.
        if (UfwHasOurPorts(ufw, kWeb + "," + kFile))
            return {"Firewall: " + kPorts + " were already allowed with ufw", ""};
        auto r = Run({ufw, "allow", "proto", "tcp", "from", "any", "to", "any", "port",
                      kWeb + "," + kFile, "comment", kRuleName});
        if (Ok(r) && r->output.find("Skipping") != std::string::npos)
            return {"Firewall: " + kPorts + " were already allowed with ufw", ""};
        return outcome("ufw", Ok(r), "ufw");
    }
    if (std::string fw = th::FindOnPath("firewall-cmd"); !fw.empty() && FirewalldRunning(fw)) {
        // A service of our own carries the name; the runtime ports open it at once without a
        // reload (which would drop other runtime rules).
        const std::string service = std::string("--service=") + kRuleName;
        Run({fw, "--permanent", std::string("--new-service=") + kRuleName});
        Run({fw, "--permanent", service, std::string("--set-description=") + kRuleDescription});
        Run({fw, "--permanent", service, "--add-port=" + kWeb + "/tcp"});
        Run({fw, "--permanent", service, "--add-port=" + kFile + "/tcp"});
        Run({fw, "--permanent", std::string("--add-service=") + kRuleName});
        auto r = Run({fw, "--add-port=" + kWeb + "/tcp", "--add-port=" + kFile + "/tcp"});
        return outcome("firewalld", Ok(r), "firewalld");
    }
    if (std::string nft = th::FindOnPath("nft"); !nft.empty() && NftInputDrops(nft)) {
        if (!NftOurHandles(nft).empty())
            return {"Firewall: " + kPorts + " were already allowed with nftables", ""};
        auto r = Run({nft, std::string("insert rule ") + kNftChain + " tcp dport { " + kWeb + ", " +
                               kFile + " } accept comment \"" + kRuleName + "\""});
        FirewallChange c = outcome("nftables", Ok(r), "nftables");
        if (Ok(r))
            c.line += " (in the running rule set: add it to /etc/nftables.conf to keep it after "
                      "a restart of nftables)";
        return c;
    }
    return {"Firewall: no active ufw or firewalld and no nftables input filter found; " + kPorts +
                " left as they are (skipped)",
            ""};
}

std::string RemoveFirewallRule(const std::string& /*programPath*/, const std::string& added) {
    auto outcome = [](const char* tool, bool ok) {
        return ok ? std::string("Firewall: removed the rule for ") + kPorts + " from " + tool
                  : std::string("Firewall: ") + tool + " could not remove the rule for " + kPorts;
    };
    if (added == "ufw") {
        std::string ufw = th::FindOnPath("ufw");
        auto r = ufw.empty() ? std::nullopt
                             : Run({ufw, "delete", "allow", "proto", "tcp", "from", "any", "to",
                                    "any", "port", kWeb + "," + kFile});
        return outcome("ufw", Ok(r));
    }
    if (added == "firewalld") {
        std::string fw = th::FindOnPath("firewall-cmd");
        if (fw.empty())
            return outcome("firewalld", false);
        Run({fw, "--remove-port=" + kWeb + "/tcp", "--remove-port=" + kFile + "/tcp"});
        Run({fw, "--permanent", std::string("--remove-service=") + kRuleName});
        auto r = Run({fw, "--permanent", std::string("--delete-service=") + kRuleName});
        return outcome("firewalld", Ok(r));
    }
    if (added == "nftables") {
        std::string nft = th::FindOnPath("nft");
        bool ok = !nft.empty();
        for (const std::string& handle : ok ? NftOurHandles(nft) : std::vector<std::string>{})
            ok =
                Ok(Run({nft, "delete", "rule", "inet", "filter", "input", "handle", handle})) && ok;
        return outcome("nftables", ok);
    }
    return "Firewall: -install added no rule; nothing to remove (skipped)";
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
