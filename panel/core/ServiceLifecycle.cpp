#include "panel/core/ServiceLifecycle.h"

#include "common/Listeners.h"
#include "common/Paths.h"
#include "panel/core/Provisioning.h"

#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Tasks.h"
#include "common/Tr.h"
#include "panel/core/IniFile.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace panel {
namespace {
constexpr uint32_t kGreen = 0x008000;
constexpr uint32_t kRed = 0xFF0000;

using Clock = std::chrono::steady_clock;

// Sleeps one poll interval, or less when the deadline comes first.
void PollPause(const LifecycleTiming& timing, Clock::time_point deadline) {
    // Turns negative once the deadline has passed, and the clamp to 0 then makes the sleep return
    // at once. With a 500 ms interval and 120 ms left, the sleep is 120 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(
        std::max(std::chrono::milliseconds(0), std::min(timing.pollInterval, left)));
}

// Rethrowing is the way to reach the text behind an exception_ptr. The pointer must not be null,
// so callers test it first or pass the exception they are just handling.
std::string Message(std::exception_ptr ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return TH_TR("panel", "unknown error");
    }
}
} // namespace

std::string ServiceDisplayName(const std::string& name) {
    if (name == "tshservice")
        return "Tessar Host Http Services";
    if (name == "tshdata")
        return "Tessar Host Data Services";
    if (name == "tshredis")
        return "Tessar Host Redis Services";
    if (name == "vrabackend")
        return "Tessar Host backend task service";
    return name;
}

// Mind the sense of the result: true means nothing is missing. Names are put in front of whatever
// the vector already holds, so pass an empty one. With tshservice and tshredis unregistered it
// ends as {tshredis, tshservice}.
bool FindMissingServices(std::vector<std::string>& missing) {
    bool none = true;
    for (const char* name : kStackServiceNames) {
        if (ServiceState(name) == th::kServiceDoesNotExist) {
            missing.insert(missing.begin(), name);
            none = false;
        }
    }
    return none;
}

bool AnyServiceStarting() {
    for (const char* name : kStackServiceNames)
        if (ServiceState(name) == th::kServiceStartPending)
            return true;
    return false;
}

// Any state other than running counts here, including start-pending and unregistered. The vector
// is not cleared first. StartFailureDetails walks the reversed list backwards to get service order
// again.
bool AllServicesRunning(std::vector<std::string>& notRunning) {
    bool all = true;
    for (const char* name : kStackServiceNames) {
        if (ServiceState(name) != th::kServiceRunning) {
            notRunning.insert(notRunning.begin(), name);
            all = false;
        }
    }
    return all;
}

// The sections are tried in the listed order and the first non-empty datadir wins; later sections
// are then not read.
std::string DatabaseDataFolder() {
    const std::string ini = th::ProgramFolder() + "conf/data.ini";
    std::string folder;
    for (const char* section : {"mysqld", "mariadbd", "mariadb", "server"})
        if (folder.empty())
            folder = ReadIniValue(ini, section, "datadir");
    // An unfilled template still holds its placeholder.
    if (folder.empty() || folder.find('%') != std::string::npos)
        folder = th::ProgramFolder() + "data/";
    // back() needs a non-empty string, which the fallback above guarantees.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

bool StartServices() {
    bool result = true;
    if (ServiceState("tshservice") != th::kServiceRunning)
        result = ServiceStart("tshservice");

    if (ServiceState("tshdata") != th::kServiceRunning) {
        // The answer to this first request is not kept. The state read right afterwards decides
        // whether a second attempt is made, and only that second attempt counts in the result.
        ServiceStart("tshdata");
        uint32_t state = ServiceState("tshdata");
        // A database that is starting is left alone: its log files are in use. Only one
        // that did not start gets its stale redo log removed and a second attempt.
        if (state != th::kServiceRunning && state != th::kServiceStartPending) {
            fs::path log = fs::path(DatabaseDataFolder()) / "ib_logfile2";
            // With an error_code these calls do not throw themselves. A log that cannot be deleted
            // ends the function here, before tshredis and vrabackend are requested.
            std::error_code ec;
            // One that is still stopping (or paused) is alive and writes to that log too.
            if (state == th::kServiceStopped && fs::exists(log, ec) && !fs::remove(log, ec))
                throw std::runtime_error(th::Format(TH_TR("panel", "Cannot delete %s: %s").c_str(),
                                                    log.string().c_str(), ec.message().c_str()));
            // ServiceStart stands left of && so that it is called even when result is already
            // false; the other way round, an earlier refusal would skip this start. The loop below
            // relies on the same order.
            result = ServiceStart("tshdata") && result;
        }
    }

    for (const char* name : {"tshredis", "vrabackend"})
        if (ServiceState(name) != th::kServiceRunning)
            result = ServiceStart(name) && result;
    return result;
}

void StopServices() {
    // A start-pending service is stopped too: it may be up already where nobody looks.
    for (const char* name : kStackServiceNames) {
        // Read once so that both comparisons judge the same state. Services that are stopped,
        // already stopping or unregistered get no request.
        uint32_t state = ServiceState(name);
        if (state == th::kServiceRunning || state == th::kServiceStartPending)
            ServiceStop(name);
    }
}

// Works only on the states passed in and queries nothing. One service short of four is treated
// like none running: start is offered, while stop, the interface and backup are disabled.
ServiceStatusView RefreshServiceStatus(const std::array<uint32_t, 4>& states) {
    ServiceStatusView v;
    v.running = true;
    for (uint32_t s : states)
        v.running = v.running && s == th::kServiceRunning;
    v.startEnabled = !v.running;
    v.stopEnabled = v.running;
    v.showInterfaceEnabled = v.running;
    v.backupEnabled = v.running;
    v.text = v.running ? TH_TR("panel", "Services is running")
                       : TH_TR("panel", "Service is not running");
    v.color = v.running ? kGreen : kRed;
    return v;
}

// The services are asked one after another, so the array is not a snapshot of a single moment.
std::array<uint32_t, 4> QueryStackStates() {
    std::array<uint32_t, 4> states{};
    for (size_t i = 0; i < kStackServiceNames.size(); ++i)
        states[i] = ServiceState(kStackServiceNames[i]);
    return states;
}

LifecycleTiming TimingFromSettings() {
    LifecycleTiming t;
    long long start = th::SettingOr("servicestartlimit", 120LL);
    long long stop = th::SettingOr("servicestoplimit", 60LL);
    // Zero or negative settings are raised to 1 second, so a wait always has some time. A setting
    // of 120 becomes 120000 ms; pollInterval keeps its default.
    t.startPendingLimit = std::chrono::seconds(std::max(1LL, start));
    t.stopLimit = std::chrono::seconds(std::max(1LL, stop));
    return t;
}

StartOutcome RunStartSequence(const LifecycleTiming& timing,
                              const std::function<void()>& registerMissing) {
    StartOutcome out;
    std::vector<std::string> missing;
    // An empty registerMissing is allowed: the start requests then go out with the services still
    // unregistered.
    if (!FindMissingServices(missing) && registerMissing)
        registerMissing();
    out.requestsAccepted = StartServices();

    // The limit counts from here, after registration and the requests, so time spent in those does
    // not shorten the wait.
    auto deadline = Clock::now() + timing.startPendingLimit;
    while (AnyServiceStarting()) {
        if (Clock::now() >= deadline) {
            out.gaveUp = true;
            break;
        }
        PollPause(timing, deadline);
    }
    // Leaving the loop only means nothing is pending or time is up; a service that fell back to
    // stopped ends it too. Success is therefore decided by this fresh query, and after giving up,
    // a service still pending is listed in notRunning.
    out.allRunning = AllServicesRunning(out.notRunning);
    return out;
}

std::string StartFailureMessage(const std::vector<std::string>& notRunning) {
    std::string names;
    for (const auto& n : notRunning) {
        if (!names.empty())
            names += ",";
        names += ServiceDisplayName(n);
    }
    return th::Format(TH_TR("panel", "%s have failed to start, please check whether have enough "
                                     "memory or space, and try again.")
                          .c_str(),
                      names.c_str());
}

std::string StartFailureDetails(const std::vector<std::string>& notRunning) {
    std::string out;
    const auto services = StackServices(th::ProgramFolder());
    for (auto it = notRunning.rbegin(); it != notRunning.rend(); ++it) {
        const std::string& name = *it;
        std::string part;
        for (const auto& s : services) {
            if (s.name != name || !s.readinessPort ||
                ServiceState(name) == th::kServiceStartPending)
                continue;
            for (const auto& holder : th::PortHolders(s.readinessPort)) {
                part +=
                    holder.pid
                        ? th::Format(TH_TR("panel", "Port %d is in use by %s (pid %d).\n").c_str(),
                                     s.readinessPort, holder.program.c_str(), holder.pid)
                        : th::Format(
                              TH_TR("panel", "Port %d is in use by another program.\n").c_str(),
                              s.readinessPort);
                break;
            }
        }
        if (std::string why = th::ServiceControl().LastRefusal(name); !why.empty())
            part +=
                th::Format(TH_TR("panel", "The service manager refused to start it: %s\n").c_str(),
                           why.c_str());
        std::string log = th::ServiceControl().RecentLog(name, 10);
        if (!log.empty())
            part += th::Format(TH_TR("panel", "The last lines of its log (%s):\n").c_str(),
                               th::ServiceControl().LogPlace(name).c_str()) +
                    log;
        if (!part.empty())
            out += ServiceDisplayName(name) + " (" + name + "):\n" + part + "\n";
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string StopFailureMessage(const std::array<uint32_t, 4>& states) {
    std::string names;
    for (size_t i = 0; i < kStackServiceNames.size(); ++i) {
        if (states[i] == th::kServiceStopped || states[i] == th::kServiceDoesNotExist)
            continue;
        if (!names.empty())
            names += ", ";
        // Gives, for example, "Tessar Host Redis Services (tshredis, stopping)". A state without a
        // word of its own appears as its number.
        names += ServiceDisplayName(kStackServiceNames[i]) + " (" + kStackServiceNames[i] + ", " +
                 (states[i] == th::kServiceStartPending  ? "starting"
                  : states[i] == th::kServiceStopPending ? "stopping"
                  : states[i] == th::kServiceRunning     ? "running"
                                                         : "state " + std::to_string(states[i])) +
                 ")";
    }
    if (names.empty())
        return {};
    return th::Format(TH_TR("panel", "These services have not stopped: %s.").c_str(),
                      names.c_str());
}

bool RunStopSequence(const LifecycleTiming& timing) {
    StopServices();
    // A paused service is not waited for, since it would not leave that state through waiting, yet
    // the check after the loop still makes the result false.
    auto stillGoing = [] {
        for (uint32_t s : QueryStackStates())
            if (s == th::kServiceRunning || s == th::kServiceStopPending ||
                s == th::kServiceStartPending)
                return true;
        return false;
    };
    auto deadline = Clock::now() + timing.stopLimit;
    while (stillGoing() && Clock::now() < deadline)
        PollPause(timing, deadline);
    // Queries again rather than reusing the loop's answer, because the loop may have ended at the
    // deadline with services still running.
    for (uint32_t s : QueryStackStates())
        if (s != th::kServiceStopped && s != th::kServiceDoesNotExist)
            return false;
    return true;
}

void StartServicesTask(bool needOpenDashboard, const LifecycleTiming& timing,
                       StartTaskHooks hooks) {
    // Shared by the worker, which fills it, and the completion callback, which reads it after this
    // function has returned. If the worker throws, it keeps its defaults, and onFinished receives
    // an outcome with allRunning false and an empty notRunning.
    auto outcome = std::make_shared<StartOutcome>();
    auto registerMissing = hooks.registerMissing;
    TNWTaskThread::exeTask(
        [outcome, timing, registerMissing](TNWTaskThread&) {
            *outcome = RunStartSequence(timing, registerMissing);
        },
        [outcome, needOpenDashboard, hooks](std::exception_ptr ex) {
            // The progress form closes on every path, after the message has been answered.
            try {
                if (ex) {
                    hooks.showError(
                        th::Format(TH_TR("panel", "The services could not be started: %s").c_str(),
                                   Message(ex).c_str()));
                } else if (outcome->allRunning) {
                    if (needOpenDashboard && hooks.openDashboard)
                        hooks.openDashboard();
                    hooks.refreshStatus();
                } else {
                    // The window shows what follows the blank line behind a details button.
                    std::string details = StartFailureDetails(outcome->notRunning);
                    hooks.showError(StartFailureMessage(outcome->notRunning) +
                                    (details.empty() ? "" : "\n\n" + details));
                }
            } catch (...) {
                // Reached when a hook or the building of the details throws. A second failure in
                // showError is swallowed so that closeProgress below still runs.
                try {
                    hooks.showError(Message(std::current_exception()));
                } catch (...) {
                }
            }
            // Called without a test for empty, as are refreshStatus and showError, so those must
            // be set; registerMissing, openDashboard and onFinished may be empty.
            hooks.closeProgress();
            if (hooks.onFinished)
                hooks.onFinished(*outcome);
        });
}

void StopServicesWorker(const LifecycleTiming& timing, std::function<void()> postShowProgress,
                        std::function<void()> postProgressDone) {
    TNWTaskThread::exeTask(
        [timing, postShowProgress](TNWTaskThread&) {
            // Runs on the worker, ahead of the stop requests, so the progress is posted before the
            // wait, which can last up to stopLimit.
            postShowProgress();
            RunStopSequence(timing);
        },
        // Stop failures are not reported: the refreshed status shows what the services say.
        [postProgressDone](std::exception_ptr) { postProgressDone(); });
}

} // namespace panel
