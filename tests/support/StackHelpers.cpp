/*
 * Gives the tests against the real stack one shared list of services and what is built on it: a
 * check of their states, a teardown and a print of their logs, with a folder snapshot and a tool
 * runner beside them. The teardown asks for the stops in list order, polls the states through
 * WaitFor and deletes the services whether or not they stopped in time.
 */
#include "tests/support/StackHelpers.h"

#include "common/ServiceControl.h"
#include "panel/core/ServiceLifecycle.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <iostream>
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
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).generic_string()] = ReadFile(e.path().string());
    return out;
}

// The predicate is tested before the clock, so it runs at least once even with a limit of zero. A
// call may outlast the limit by one 250 ms sleep plus the time pred() itself takes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

bool StopAndDeleteStack(std::chrono::seconds limit) {
    // Requests the stops before the wait begins, so one limit covers the services together instead
    // of one each.
    for (const auto& s : StackServices())
        ServiceStop(s);
    const bool stopped = WaitFor(
        [] {
            for (const auto& s : StackServices()) {
                uint32_t st = ServiceState(s);
                // A service that does not exist counts as stopped, so a partly installed stack can
                // be torn down too.
                if (st != th::kServiceStopped && st != th::kServiceDoesNotExist)
                    return false;
            }
            return true;
        },
        limit);
    for (const auto& s : StackServices())
        ServiceDelete(s);
    return stopped;
}

void PrintServiceLogs(const std::vector<std::string>& services, size_t tail) {
    for (const auto& s : services) {
        std::string log = ReadFile(th::ServiceLogFile(s));
        // Keeps the end of the log: with 10000 bytes and a tail of 4000 the text starts at byte
        // 6000.
        if (log.size() > tail)
            log = log.substr(log.size() - tail);
        std::cerr << "---- log of " << s << " ----\n" << log << "\n";
    }
}

th::ProcessResult RunTool(std::vector<std::string> argv, const std::string& dir,
                          const std::string& input) {
    th::ProcessSpec spec;
    spec.argv = std::move(argv);
    if (!input.empty()) {
        std::ofstream(dir + "/stdin", std::ios::binary) << input;
        spec.stdinFile = dir + "/stdin";
    }
    spec.output = th::ProcessSpec::Output::Separate;
    spec.env = {
        {"DISPLAY", ""},     {"WAYLAND_DISPLAY", ""},  {"QT_QPA_PLATFORM", "offscreen"},
        {"LANG", "C.UTF-8"}, {"TMPDIR", dir + "/tmp"}, {"TESSARHOST_UNIT_DIR", dir + "/units"}};
    return th::RunProcess(spec);
}

} // namespace testsupport
