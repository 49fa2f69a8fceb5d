// The service lifecycle without a window: -status, -start, -stop.
#pragma once

#include "panel/core/ServiceLifecycle.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace panel {

// A service state in words ("running", "stopped", "not registered", ...).
std::string ServiceStateWords(uint32_t state);

// One line per stack service: name, display name, state. 0 when all four run, else 3.
int RunStatusCommand(std::ostream& out);
// Registers what is missing, starts, waits while start-pending (up to the limit) and prints
// what failed. 0 only when all four run, else 1.
int RunStartCommand(std::ostream& out, std::ostream& err, const LifecycleTiming& timing,
                    const std::function<void()>& registerMissing);
// Stops the running services and waits until they have stopped (up to the limit).
// 0 when all are stopped, else 1.
int RunStopCommand(std::ostream& out, std::ostream& err, const LifecycleTiming& timing);

class CommandLine;
// -status, -start or -stop (the first of them present) with the limits of the settings and
// the provisioning step for the missing services; nullopt when none is present.
std::optional<int> RunHeadlessSwitches(const CommandLine& commandLine, std::ostream& out,
                                       std::ostream& err);

} // namespace panel
