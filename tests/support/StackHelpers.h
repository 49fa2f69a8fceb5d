// What the tests against the real stack share: its services, the files of a folder, and
// waiting for a state that only polling can see.
#pragma once

#include "common/Process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The stack's four services, in the panel's order.
const std::vector<std::string>& StackServices();
// Every stack service reports this state.
bool AllServicesReport(uint32_t state);
// Relative path -> content of every file under root (empty when root is missing).
std::map<std::string, std::string> Tree(const std::string& root);
// Polls until pred() holds or the limit passes; service states offer nothing to wait on.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit);
// Stops every stack service, waits until none runs (false when one still does after the
// limit) and deletes them.
bool StopAndDeleteStack(std::chrono::seconds limit);
// The last `tail` bytes of each service's log on standard error, for a failed test.
void PrintServiceLogs(const std::vector<std::string>& services, size_t tail);
// A staged program or tool without a display, its output kept apart; `input` is its standard
// input (through a file in dir), dir also holds its temporary files and boot units.
th::ProcessResult RunTool(std::vector<std::string> argv, const std::string& dir,
                          const std::string& input = "");

} // namespace testsupport
