// Platform steps of the provisioning on Linux: the firewall through ufw or firewalld, and the
// error-reporting dialog switch, which Linux does not have.
#include "common/Process.h"
#include "panel/core/Provisioning.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/random.h>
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
