// Starting and stopping the stack's four services, and what the window shows about them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace panel {

// The stack's services, in the order every step handles them.
inline constexpr std::array<const char*, 4> kStackServiceNames = {"tshservice", "tshdata",
                                                                  "tshredis", "vrabackend"};

// The display name of a stack service; any other text comes back unchanged.
std::string ServiceDisplayName(const std::string& name);

// True when no stack service is missing; missing gets each unregistered name (state 1060),
// newest first (reverse service order).
bool FindMissingServices(std::vector<std::string>& missing);
// True when any stack service is start-pending.
bool AnyServiceStarting();
// True when all four run; notRunning gets the others in reverse service order.
bool AllServicesRunning(std::vector<std::string>& notRunning);

// Requests a start of every stack service that is not running. True when every request
// was accepted (a running service does not count). The database gets a second attempt
// after its stale redo log is removed when the first one did not take; throws
// std::runtime_error when that log file exists but cannot be deleted.
bool StartServices();
// Sends the stop control to every running stack service, without waiting.
void StopServices();

// The folder the database keeps its files in: the datadir of conf/data.ini in the program
// folder, else the program folder's data/. With a trailing '/'.
std::string DatabaseDataFolder();

// What the window shows for a set of service states (the four states in service order).
struct ServiceStatusView {
    bool running = false;
    bool startEnabled = true;
    bool stopEnabled = false;
    bool showInterfaceEnabled = false;
    bool backupEnabled = false;
    std::string text;
    uint32_t color = 0; // 0xRRGGBB
};
ServiceStatusView RefreshServiceStatus(const std::array<uint32_t, 4>& states);
// The states of the four services, queried now.
std::array<uint32_t, 4> QueryStackStates();

// Limits of the start and stop waits. The defaults come from the settings store.
struct LifecycleTiming {
    std::chrono::milliseconds pollInterval{500};
    std::chrono::milliseconds startPendingLimit{120000}; // give up on a stuck start
    std::chrono::milliseconds stopLimit{60000};          // give up waiting for a stop
};
// "servicestartlimit" and "servicestoplimit" (seconds) of the settings store, or the defaults.
LifecycleTiming TimingFromSettings();

// Outcome of one start: register what is missing, request the starts, wait while
// start-pending (up to the limit).
struct StartOutcome {
    bool allRunning = false;
    bool requestsAccepted = false;
    std::vector<std::string> notRunning; // reverse service order
    bool gaveUp = false;                 // a service was still start-pending at the limit
};
// Blocking; runs on a worker (or the headless command). registerMissing registers the
// missing services (the provisioning step). Throws what the steps throw.
StartOutcome RunStartSequence(const LifecycleTiming& timing,
                              const std::function<void()>& registerMissing);

// The error text for services that did not reach the running state.
std::string StartFailureMessage(const std::vector<std::string>& notRunning);
// Why they did not, as far as can be told: for each, a port another program holds (with
// that program) and the last lines of its log. Empty when nothing is known.
std::string StartFailureDetails(const std::vector<std::string>& notRunning);
// The text for services that did not stop, naming them with their states; empty when all
// four are stopped or not registered.
std::string StopFailureMessage(const std::array<uint32_t, 4>& states);

// Stops the running services and waits until none is running or stop-pending (up to the
// limit). True when all four report stopped (or are not registered).
bool RunStopSequence(const LifecycleTiming& timing);

// What the start task does on the UI thread. Each runs there through the dispatcher.
struct StartTaskHooks {
    std::function<void()> registerMissing;               // worker thread
    std::function<void()> openDashboard;                 // after an automatic start
    std::function<void()> refreshStatus;                 // all four running
    std::function<void(const std::string&)> showError;   // the failure message
    std::function<void()> closeProgress;                 // always, exactly once
    std::function<void(const StartOutcome&)> onFinished; // optional, after closeProgress
};
// Starts the start task on a task thread and returns at once. needOpenDashboard: the
// start was automatic (startservices), so the dashboard opens when all four run.
void StartServicesTask(bool needOpenDashboard, const LifecycleTiming& timing, StartTaskHooks hooks);

// The stop worker: posts showProgress, stops the services and waits for them, posts
// progressDone (always, also when something throws). Returns at once.
void StopServicesWorker(const LifecycleTiming& timing, std::function<void()> postShowProgress,
                        std::function<void()> postProgressDone);

} // namespace panel
