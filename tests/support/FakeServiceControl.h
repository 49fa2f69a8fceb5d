// An in-memory service manager for logic tests: scriptable states, every call recorded.
//
// It answers like the real registry: 1060 for an unknown name, Start of a service that is
// not stopped and Stop of one that is not running/start-pending give false, Create of an
// existing name or with an empty command line gives false, Delete of a running service takes
// effect once it has stopped. On top of that a test scripts what happens:
//
//   testsupport::FakeServiceControl fake;        // installs itself as th::ServiceControl()
//   fake.Add("tshdata");                         // exists, stopped
//   fake.Script("tshdata").startPendingQueries = 2; // after Start: 2 state queries answer 2,
//                                                   // then 4
//   fake.Script("tshredis").failStart = true;    // Start gives false, nothing changes
//   ... code under test ...
//   EXPECT_EQ(fake.CallLog(), (std::vector<std::string>{"State tshdata", "Start tshdata"}));
//
// Thread-safe: code under test may call it from worker threads.
#pragma once

#include "common/ServiceControl.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeServiceControl : public th::IServiceControl {
public:
    struct Behaviour {
        int startPendingQueries = 0; // State answers START_PENDING this often after a Start
        int stopPendingQueries = 0;  // State answers STOP_PENDING this often after a Stop
        uint32_t stateAfterStart =
            th::kServiceRunning; // e.g. th::kServiceStopped: dies while starting
        bool failStart = false;  // Start gives false
        bool failStop = false;   // Stop gives false
        bool failDelete = false; // Delete gives false
    };
    struct Service {
        std::string displayName;
        std::string commandLine;
        std::optional<uint16_t> readinessPort;
        uint32_t state = th::kServiceStopped;
        bool markedForDeletion = false;
    };
    struct Call {
        std::string op; // "State", "Start", "Stop", "Create", "Delete"
        std::string name;
        std::string result; // the answer, as text ("4", "true", "false")
    };

    // install: make this the backend of the free functions until destruction.
    explicit FakeServiceControl(bool install = true);
    ~FakeServiceControl() override;

    // Scripting (not recorded as calls).
    void Add(const std::string& name, uint32_t state = th::kServiceStopped,
             const std::string& commandLine = "\"/opt/stack/bin/service\"");
    void SetState(const std::string& name, uint32_t state);
    // What the service does on the calls; created on first use. Edit it before the code under
    // test runs (the reference is not guarded).
    Behaviour& Script(const std::string& name);
    void FailCreate(bool fail = true); // every Create gives false

    // Inspection.
    bool Exists(const std::string& name) const;
    std::optional<Service> Get(const std::string& name) const;
    std::vector<Call> Calls() const;
    std::vector<std::string> CallLog() const; // "Op name" per call, in order
    void ClearCalls();

    // th::IServiceControl
    uint32_t State(const std::string& name) override;
    bool Start(const std::string& name) override;
    bool Stop(const std::string& name) override;
    bool Create(const std::string& name, const std::string& displayName,
                const std::string& commandLine,
                std::optional<uint16_t> readinessPort = std::nullopt) override;
    bool Delete(const std::string& name) override;

private:
    struct Entry {
        Service service;
        int pendingLeft = 0;                  // state queries left in the current pending state
        uint32_t after = th::kServiceStopped; // state once pendingLeft runs out
    };
    void Record(const std::string& op, const std::string& name, const std::string& result);
    void Settle(const std::string& name, Entry& e); // removes a deleted service once stopped

    bool installed_;
    mutable std::mutex m_;
    std::map<std::string, Entry> services_;
    std::map<std::string, Behaviour> scripts_;
    std::vector<Call> calls_;
    bool failCreate_ = false;
};

} // namespace testsupport
