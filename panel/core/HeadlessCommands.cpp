/*
 * Runs the stack's service commands from a console and turns their outcome into an exit status.
 * RunHeadlessSwitches picks one command; start and stop hand the work to the lifecycle sequences,
 * then print the states to out and the reasons for a failure to err. An exception from a sequence
 * becomes a message and status 1, before any state is printed.
 */
#include "panel/core/HeadlessCommands.h"

#include "common/Net.h"
#include "common/ServiceControl.h"
#include "common/Tr.h"
#include "panel/core/CommandLine.h"
#include "panel/core/DashboardLink.h"
#include "panel/core/Provisioning.h"

#include <exception>

namespace panel {
namespace {
void PrintStates(std::ostream& out) {
    const auto states = QueryStackStates();
    // The states are matched to the names by index, so QueryStackStates must keep the order of
    // kStackServiceNames.
    for (size_t i = 0; i < kStackServiceNames.size(); ++i)
        out << kStackServiceNames[i] << "\t" << ServiceDisplayName(kStackServiceNames[i]) << "\t"
            << ServiceStateWords(states[i]) << "\n";
}
} // namespace

std::string ServiceStateWords(uint32_t state) {
    switch (state) {
    case 0:
        return TH_TR("panel", "no answer");
    case th::kServiceStopped:
        return TH_TR("panel", "stopped");
    case th::kServiceStartPending:
        return TH_TR("panel", "starting");
    case th::kServiceStopPending:
        return TH_TR("panel", "stopping");
    case th::kServiceRunning:
        return TH_TR("panel", "running");
    case 5:
        return TH_TR("panel", "continuing");
    case 6:
        return TH_TR("panel", "pausing");
    case 7:
        return TH_TR("panel", "paused");
    case th::kServiceDoesNotExist:
        return TH_TR("panel", "not registered");
    default:
        // A state without words of its own is shown by number: 9 gives "error 9".
        return th::Format(TH_TR("panel", "error %u").c_str(), state);
    }
}

int RunStatusCommand(std::ostream& out) {
    PrintStates(out);
    std::vector<std::string> notRunning;
    // Status 3 sets "not all running" apart from the 1 that start and stop return on failure.
    return AllServicesRunning(notRunning) ? 0 : 3;
}

int RunStartCommand(std::ostream& out, std::ostream& err, const LifecycleTiming& timing,
                    const std::function<void()>& registerMissing) {
    StartOutcome outcome;
    try {
        outcome = RunStartSequence(timing, registerMissing);
    } catch (const std::exception& e) {
        err << th::Format(TH_TR("panel", "The services could not be started: %s").c_str(), e.what())
            << "\n";
        return 1;
    }
    // Printed before the outcome is judged, so a failed start also shows which services did come
    // up.
    PrintStates(out);
    if (outcome.allRunning) {
        out << th::Format(TH_TR("panel", "Dashboard: %s").c_str(),
                          DashboardLink(FirstLocalIP(), 0).c_str())
            << "\n";
        return 0;
    }
    err << StartFailureMessage(outcome.notRunning) << "\n";
    // Details are optional; the test avoids an empty line on err.
    if (std::string details = StartFailureDetails(outcome.notRunning); !details.empty())
        err << details << "\n";
    // Giving up is reported in addition to the failure message. The limit is divided by 1000 for
    // whole seconds, so a count of 90500 prints as 90.
    if (outcome.gaveUp)
        err << th::Format(TH_TR("panel", "Gave up waiting after %lld s while a service was still "
                                         "starting.")
                              .c_str(),
                          static_cast<long long>(timing.startPendingLimit.count() / 1000))
            << "\n";
    return 1;
}

int RunStopCommand(std::ostream& out, std::ostream& err, const LifecycleTiming& timing) {
    bool stopped = false;
    try {
        stopped = RunStopSequence(timing);
    } catch (const std::exception& e) {
        err << th::Format(TH_TR("panel", "The services could not be stopped: %s").c_str(), e.what())
            << "\n";
        return 1;
    }
    PrintStates(out);
    if (stopped)
        return 0;
    // The states are queried afresh here, so a service that stopped since the sequence ended can
    // leave nothing to name. The general sentence then keeps err from getting a blank line.
    std::string message = StopFailureMessage(QueryStackStates());
    err << (message.empty() ? TH_TR("panel", "Not every service has stopped.") : message) << "\n";
    return 1;
}

std::optional<int> RunHeadlessSwitches(const CommandLine& commandLine, std::ostream& out,
                                       std::ostream& err) {
    // The order of these tests is the precedence: with both -status and -stop given, the states
    // are printed and nothing is stopped.
    if (commandLine.Has("status"))
        return RunStatusCommand(out);
    if (commandLine.Has("start"))
        return RunStartCommand(out, err, TimingFromSettings(), [] { RegisterStackServices(); });
    if (commandLine.Has("stop"))
        return RunStopCommand(out, err, TimingFromSettings());
    return std::nullopt;
}

} // namespace panel
