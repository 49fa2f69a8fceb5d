/*
 * Compares the states of the stack's services, captures a folder as a map and polls a condition
 * until a deadline.
 */
#include "tests/support/StackHelpers.h"

#include "common/ServiceControl.h"
#include "panel/core/ServiceLifecycle.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <thread>

namespace testsupport {

const std::vector<std::string>& StackServices() {
    static const std::vector<std::string> names(panel::kStackServiceNames.begin(),
                                                panel::kStackServiceNames.end());
    return names;
}

bool AllServicesReport(uint32_t state) {
    for (const auto& s : StackServices())
        if (ServiceState(s) != state)
            return false;
    return true;
}

std::map<std::string, std::string> Tree(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    // Keys are relative and use forward slashes, so trees under different roots compare directly.
    // Empty folders leave no entry.
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).generic_string()] = ReadFile(e.path().string());
    return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before the deadline is checked, so pred runs at least once even with a limit of 0,
        // and once more after the last sleep.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

} // namespace testsupport
