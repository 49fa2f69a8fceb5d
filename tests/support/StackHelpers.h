// What the tests against the real stack share: its services, the files of a folder, and
// waiting for a state that only polling can see.
#pragma once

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

} // namespace testsupport
