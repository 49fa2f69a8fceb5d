#include "common/Process.h"

namespace th {
// The same on every platform: it only drives the child through ChildProcess.
ProcessResult RunProcess(const ProcessSpec& spec) {
    auto child = ChildProcess::Start(spec);
    ProcessResult result;
    char buf[65536];
    for (size_t got; (got = child->ReadOutput(buf, sizeof buf)) > 0;)
        result.output.append(buf, got);
    result.exitCode = child->Wait();
    result.error = child->ErrorText();
    return result;
}
} // namespace th
