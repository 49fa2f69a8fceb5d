/*
 * Keeps a map of named services whose states a test sets up and the code under test then queries
 * and changes through the th::IServiceControl methods. Start and Stop read a per-name script and
 * either switch the state at once or begin a pending phase, which State counts down one query at a
 * time, so time passes only through queries. Delete marks an entry, and Settle erases it once it
 * is stopped. One mutex guards services, scripts and the call list, and the interface methods
 * record their answer before releasing it.
 */
#include "tests/support/FakeServiceControl.h"

namespace testsupport {

FakeServiceControl::FakeServiceControl(bool install) : installed_(install) {
    if (installed_)
        th::SetServiceControl(this);
}

FakeServiceControl::~FakeServiceControl() {
    if (installed_)
        th::SetServiceControl(nullptr);
}

// Adding a name again overwrites its state and command line and ends a pending countdown.
void FakeServiceControl::Add(const std::string& name, uint32_t state,
                             const std::string& commandLine) {
    std::lock_guard lock(m_);
    Entry& e = services_[name];
    e.service.displayName = name;
    e.service.commandLine = commandLine;
    e.service.state = state;
    e.pendingLeft = 0;
}

void FakeServiceControl::SetState(const std::string& name, uint32_t state) {
    std::lock_guard lock(m_);
    auto it = services_.find(name);
    if (it == services_.end())
        return;
    it->second.service.state = state;
    it->second.pendingLeft = 0;
    // Setting a service marked for deletion to stopped erases it here, without waiting for a
    // query.
    Settle(name, it->second);
}

// Map references survive later insertions, so the caller may keep this one while other names are
// scripted. The service need not exist yet.
FakeServiceControl::Behaviour& FakeServiceControl::Script(const std::string& name) {
    std::lock_guard lock(m_);
    return scripts_[name];
}

void FakeServiceControl::FailCreate(bool fail) {
    std::lock_guard lock(m_);
    failCreate_ = fail;
}

bool FakeServiceControl::Exists(const std::string& name) const {
    std::lock_guard lock(m_);
    return services_.count(name) > 0;
}

std::optional<FakeServiceControl::Service> FakeServiceControl::Get(const std::string& name) const {
    std::lock_guard lock(m_);
    auto it = services_.find(name);
    if (it == services_.end())
        return std::nullopt;
    return it->second.service;
}

std::vector<FakeServiceControl::Call> FakeServiceControl::Calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

std::vector<std::string> FakeServiceControl::CallLog() const {
    std::lock_guard lock(m_);
    std::vector<std::string> log;
    for (const auto& c : calls_)
        log.push_back(c.op + " " + c.name);
    return log;
}

void FakeServiceControl::ClearCalls() {
    std::lock_guard lock(m_);
    calls_.clear();
}

// Callers hold m_ already; the mutex is not recursive, so locking here or in Settle would
// deadlock.
void FakeServiceControl::Record(const std::string& op, const std::string& name,
                                const std::string& result) {
    calls_.push_back({op, name, result});
}

// May destroy the entry behind e, so callers must not touch e or their iterator afterwards.
void FakeServiceControl::Settle(const std::string& name, Entry& e) {
    if (e.service.markedForDeletion && e.service.state == th::kServiceStopped)
        services_.erase(name);
}

uint32_t FakeServiceControl::State(const std::string& name) {
    std::lock_guard lock(m_);
    uint32_t state = th::kServiceDoesNotExist;
    auto it = services_.find(name);
    if (it != services_.end()) {
        Entry& e = it->second;
        // The answer is copied before the countdown moves on. With startPendingQueries = 2, Start
        // leaves pendingLeft at 2; the first query lowers it to 1, the second to 0 and stores the
        // final state, yet both answer pending. The third answers the final state.
        state = e.service.state;
        if (e.pendingLeft > 0 && --e.pendingLeft == 0)
            e.service.state = e.after; // the next query sees the settled state
        // Tests the answered state, not the stored one, so a deleted service is reported as
        // stopped once before it vanishes and the following query finds no such service.
        if (state == th::kServiceStopped)
            Settle(name, e);
    }
    Record("State", name, std::to_string(state));
    return state;
}

bool FakeServiceControl::Start(const std::string& name) {
    std::lock_guard lock(m_);
    // A name without a script gets a default entry, which means immediate success.
    const Behaviour script = scripts_[name];
    auto it = services_.find(name);
    bool ok = it != services_.end() && !script.failStart && !it->second.service.markedForDeletion &&
              it->second.service.state == th::kServiceStopped;
    if (ok) {
        Entry& e = it->second;
        e.after = script.stateAfterStart;
        e.pendingLeft = script.startPendingQueries;
        // With no pending queries the final state applies at once and pendingLeft stays 0, so
        // State never reads after.
        e.service.state = e.pendingLeft > 0 ? th::kServiceStartPending : e.after;
    }
    Record("Start", name, ok ? "true" : "false");
    return ok;
}

bool FakeServiceControl::Stop(const std::string& name) {
    std::lock_guard lock(m_);
    const Behaviour script = scripts_[name];
    auto it = services_.find(name);
    bool ok = it != services_.end() && !script.failStop &&
              (it->second.service.state == th::kServiceRunning ||
               it->second.service.state == th::kServiceStartPending);
    if (ok) {
        Entry& e = it->second;
        // Stopping during a pending start replaces both the target and the countdown, so the start
        // never completes.
        e.after = th::kServiceStopped;
        e.pendingLeft = script.stopPendingQueries;
        e.service.state = e.pendingLeft > 0 ? th::kServiceStopPending : th::kServiceStopped;
    }
    Record("Stop", name, ok ? "true" : "false");
    return ok;
}

bool FakeServiceControl::Create(const std::string& name, const std::string& displayName,
                                const std::string& commandLine,
                                std::optional<uint16_t> readinessPort) {
    std::lock_guard lock(m_);
    // A service marked for deletion but not yet stopped still occupies its name, so Create fails
    // until it is gone.
    bool ok = !failCreate_ && !name.empty() && !commandLine.empty() && !services_.count(name);
    if (ok) {
        Entry& e = services_[name];
        e.service = {displayName, commandLine, readinessPort, th::kServiceStopped, false};
    }
    Record("Create", name, ok ? "true" : "false");
    return ok;
}

bool FakeServiceControl::Delete(const std::string& name) {
    std::lock_guard lock(m_);
    const Behaviour script = scripts_[name];
    auto it = services_.find(name);
    bool ok = it != services_.end() && !script.failDelete && !it->second.service.markedForDeletion;
    if (ok) {
        // A second Delete of a service still waiting to stop gives false because of this mark.
        it->second.service.markedForDeletion = true;
        Settle(name, it->second);
    }
    Record("Delete", name, ok ? "true" : "false");
    return ok;
}

} // namespace testsupport
