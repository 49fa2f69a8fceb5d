// Handing targets to the desktop on Linux: xdg-open, started detached and not waited for.
// A root process hands them over as the desktop user who started it, since browsers refuse
// to run as root.
#include "common/Shell.h"

#include "common/Process.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace th {
namespace {

struct DesktopUser {
    std::string name;
    uid_t uid;
};

// The account behind sudo or pkexec (SUDO_UID, PKEXEC_UID), when it is not root itself.
std::optional<DesktopUser> DesktopUserOfRoot() {
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        char* end = nullptr;
        unsigned long uid = std::strtoul(value, &end, 10);
        if (*end != '\0' || uid == 0)
            continue;
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 &&
            found)
            return DesktopUser{found->pw_name, found->pw_uid};
    }
    return std::nullopt;
}

} // namespace

bool PlatformCanOpenOnDesktop() {
    return ::geteuid() != 0 || DesktopUserOfRoot().has_value();
}

void PlatformShellOpen(const std::string& target) {
    ProcessSpec spec;
    spec.argv = {"xdg-open", target};
    if (::geteuid() == 0) {
        std::optional<DesktopUser> user = DesktopUserOfRoot();
        if (!user) {
            std::fprintf(stderr, "ShellOpen: no desktop user to open %s as\n", target.c_str());
            return;
        }
        // The user's own session bus and runtime folder, where the desktop's opener looks.
        const std::string runtime = "/run/user/" + std::to_string(user->uid);
        spec.argv = {"runuser",
                     "-u",
                     user->name,
                     "--",
                     "env",
                     "XDG_RUNTIME_DIR=" + runtime,
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                     "xdg-open",
                     target};
    }
    spec.output = ProcessSpec::Output::Discard;
    spec.newSession = true;
    try {
        ChildProcess::Start(spec)->Detach();
    } catch (const ProcessError& e) {
        // The caller gets no answer; leave a trace for whoever reads the debug output.
        std::fprintf(stderr, "ShellOpen: %s\n", e.what());
    }
}

} // namespace th
