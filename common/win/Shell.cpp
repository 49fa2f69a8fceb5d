// Handing targets to the desktop on Windows: the shell's "open" verb, not waited for.
#include "common/Shell.h"

#include "common/SystemInfo.h"
#include "common/win/Wide.h"

#include <shellapi.h>

#include <system_error>

namespace th {

// The shell opens in the signed-in user's session, administrators included.
bool PlatformCanOpenOnDesktop() {
    return true;
}

void PlatformShellOpen(const std::string& target) {
    std::wstring wide;
    try {
        wide = win::Widen(target);
    } catch (const std::system_error& e) {
        DebugOutput(std::string("ShellOpen: ") + e.what());
        return;
    }
    // Values above 32 mean success; the caller gets no answer, the debug output a trace.
    auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32)
        DebugOutput("ShellOpen: the shell could not open " + target + " (" + std::to_string(rc) +
                    ")");
}

} // namespace th
