// Handing targets to the desktop on Linux: xdg-open, started detached and not waited for.
#include "common/Shell.h"

#include "common/Process.h"

#include <cstdio>
#include <string>

namespace th {

void PlatformShellOpen(const std::string& target) {
    ProcessSpec spec;
    spec.argv = {"xdg-open", target};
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
