// Platform steps of the provisioning on Windows: the firewall rule through netsh, the
// error-reporting dialog switch in the registry, and passwords from the system's generator.
#include "common/Process.h"
#include "panel/core/Provisioning.h"

#include <windows.h>

#include <bcrypt.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
const wchar_t* const kErrorReportingKey = L"Software\\Microsoft\\Windows\\Windows Error Reporting";

// DontShowUI = value; a line saying what happened.
std::string SetDontShowUI(DWORD value, const char* done) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kErrorReportingKey, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = ::RegSetValueExW(key, L"DontShowUI", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof value);
        ::RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS)
        return "Error-reporting dialog: could not be switched (error " + std::to_string(rc) + ")";
    return std::string("Error-reporting dialog: ") + done;
}

// netsh itself, with one argument per word: no command interpreter, so nothing in the program
// folder's name is read as a command.
bool Netsh(std::vector<std::string> words) {
    try {
        th::ProcessSpec spec;
        spec.argv = {"netsh", "advfirewall", "firewall"};
        spec.argv.insert(spec.argv.end(), words.begin(), words.end());
        spec.output = th::ProcessSpec::Output::Discard;
        return th::RunProcess(spec).exitCode == 0;
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

// The rule is for the backend program: both of its ports, the web port and the file service.
FirewallChange AddFirewallRule(const std::string& programPath) {
    const std::string ports =
        std::to_string(panel::kWebPort) + "," + std::to_string(panel::kFilePort);
    const bool ok = Netsh({"add", "rule", "name=TessarHost", "program=" + programPath,
                           "description=Tessar Host", "protocol=TCP", "dir=in",
                           "localport=" + ports, "action=allow"});
    if (!ok)
        return {"Firewall: netsh could not allow TCP ports " + ports + " for " + programPath, ""};
    return {"Firewall: allowed TCP ports " + ports + " for " + programPath + " with netsh",
            "netsh"};
}

std::string RemoveFirewallRule(const std::string& programPath, const std::string& added) {
    if (added != "netsh")
        return "Firewall: -install added no rule; nothing to remove (skipped)";
    return Netsh({"delete", "rule", "name=TessarHost", "program=" + programPath})
               ? "Firewall: removed the rule for " + programPath + " with netsh"
               : "Firewall: netsh could not remove the rule for " + programPath;
}

std::string DisableErrorReportingDialog() {
    return SetDontShowUI(1, "switched off");
}

std::string EnableErrorReportingDialog() {
    return SetDontShowUI(0, "switched on");
}

// Windows picks outgoing ports from 49152 up: the stack's ports lie below that range.
std::string ReserveStackPorts(const std::string&, const std::string&) {
    return "Reserved ports: outside the system's dynamic range here (skipped)";
}
std::string ReleaseStackPorts(const std::string&, const std::string&) {
    return "Reserved ports: nothing to give back here (skipped)";
}

std::string GeneratePassword() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 32) {
        unsigned char buf[64];
        if (!BCRYPT_SUCCESS(
                ::BCryptGenRandom(nullptr, buf, sizeof buf, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("Cannot read the system's random source");
        // 248 = 4 * 62: bytes above it are dropped so that every character is equally likely.
        for (size_t i = 0; i < sizeof buf && out.size() < 32; ++i)
            if (buf[i] < 248)
                out += kAlphabet[buf[i] % 62];
    }
    return out;
}
