// The services as systemd units, controlled over systemd's D-Bus interface (sd-bus).
//
// Each service is the unit <name>.service, a file of ours in SystemdUnitDir(false). Every
// call opens its own bus connection and closes it before it returns, so calls from several
// threads share nothing, and every method call has a time limit. Services that are still in
// the registry folder (a stack provisioned before the units existed) are answered from there
// until -install -svs moves them over.
#include "common/Files.h"
#include "common/Listeners.h"
#include "common/Shell.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "common/linux/ServiceBackends.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace th {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// Queries answer at once; a start or stop may wait for an administrator's password.
constexpr uint64_t kQueryTimeoutUsec = 15ull * 1000 * 1000;
constexpr uint64_t kControlTimeoutUsec = 120ull * 1000 * 1000;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
public:
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* operator&() { return &error_; }
    std::string Text(int r) const {
        if (error_.message)
            return error_.message;
        return std::strerror(r < 0 ? -r : r);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

void Say(const std::string& name, const std::string& what) {
    DebugOutput("Service " + name + ": " + what);
}

// The system bus (the user's own with user), or the bus TESSARHOST_SYSTEMD_BUS names.
// nullptr when it cannot be reached.
Bus Connect(bool control, bool user = false) {
    sd_bus* raw = nullptr;
    int r;
    const char* address = std::getenv("TESSARHOST_SYSTEMD_BUS");
    if (address && *address) {
        r = sd_bus_new(&raw);
        if (r >= 0)
            r = sd_bus_set_address(raw, address);
        if (r >= 0)
            r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0)
            r = sd_bus_start(raw);
    } else {
        r = user ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw);
    }
    Bus bus(raw);
    if (r < 0) {
        DebugOutput(std::string("systemd: cannot connect to the bus: ") + std::strerror(-r));
        return nullptr;
    }
    sd_bus_set_method_call_timeout(raw, control ? kControlTimeoutUsec : kQueryTimeoutUsec);
    // Someone other than root is asked for the right through polkit (the policy lets the
    // stack's group in without a password).
    if (control)
        sd_bus_set_allow_interactive_authorization(raw, 1);
    return bus;
}

bool ValidUnitName(const std::string& name) {
    if (name.empty() || name.size() > 200)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':')
            return false;
    return true;
}

std::string UnitName(const std::string& name) {
    return name + ".service";
}

struct UnitState {
    std::string load, active;
    uint32_t mainPid = 0;
    bool jobPending = false; // a start (or stop) is queued and has not begun yet
};

std::string StringProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property) {
    BusError error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, kDestination, path, interface, property, &error, &value) <
        0)
        return {};
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

// LoadUnit rather than GetUnit: it also answers for a unit that is not loaded yet (a file
// just written, or none: load state "not-found").
std::optional<UnitState> Query(sd_bus* bus, const std::string& name) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, "LoadUnit", &error, &raw,
                               "s", UnitName(name).c_str());
    Message reply(raw);
    const char* path = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(raw, "o", &path);
    if (r < 0) {
        Say(name, "LoadUnit: " + error.Text(r));
        return std::nullopt;
    }
    UnitState u;
    u.load = StringProperty(bus, path, kUnit, "LoadState");
    u.active = StringProperty(bus, path, kUnit, "ActiveState");
    if (u.load.empty() || u.active.empty())
        return std::nullopt;
    BusError pidError;
    sd_bus_get_property_trivial(bus, kDestination, path, kService, "MainPID", &pidError, 'u',
                                &u.mainPid);
    // Right after StartUnit the unit may still read inactive while its job waits its turn.
    BusError jobError;
    sd_bus_message* rawJob = nullptr;
    if (sd_bus_get_property(bus, kDestination, path, kUnit, "Job", &jobError, &rawJob, "(uo)") >=
        0) {
        Message job(rawJob);
        uint32_t id = 0;
        const char* jobPath = nullptr;
        if (sd_bus_message_read(rawJob, "(uo)", &id, &jobPath) >= 0)
            u.jobPending = id != 0;
    }
    return u;
}

// A call of the manager whose reply is not needed (a job's path, the changes list). why gets
// the manager's answer when it refused.
bool CallManager(sd_bus* bus, const std::string& name, const char* method, const char* types,
                 const char* unit, const char* mode, std::string* why = nullptr) {
    BusError error;
    sd_bus_message* raw = nullptr;
    int r;
    if (std::strcmp(types, "ss") == 0)
        r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &error, &raw,
                               types, unit, mode);
    else if (std::strcmp(types, "s") == 0)
        r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &error, &raw,
                               types, unit);
    else
        r = sd_bus_call_method(bus, kDestination, kManagerPath, kManager, method, &error, &raw,
                               nullptr);
    Message reply(raw);
    if (r < 0) {
        Say(name, std::string(method) + ": " + error.Text(r));
        if (why)
            *why = error.Text(r);
    }
    return r >= 0;
}

// EnableUnitFiles (files, runtime, force) or DisableUnitFiles (files, runtime).
bool ChangeUnitFiles(sd_bus* bus, const std::string& unit, bool enable) {
    const char* method = enable ? "EnableUnitFiles" : "DisableUnitFiles";
    sd_bus_message* rawCall = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &rawCall, kDestination, kManagerPath, kManager, method);
    Message call(rawCall);
    const char* files[] = {unit.c_str(), nullptr};
    if (r >= 0)
        r = sd_bus_message_append_strv(rawCall, const_cast<char**>(files));
    if (r >= 0)
        r = enable ? sd_bus_message_append(rawCall, "bb", 0, 0)
                   : sd_bus_message_append(rawCall, "b", 0);
    if (r >= 0)
        sd_bus_message_set_allow_interactive_authorization(rawCall, 1);
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0)
        r = sd_bus_call(bus, rawCall, kControlTimeoutUsec, &error, &rawReply);
    Message reply(rawReply);
    if (r < 0)
        DebugOutput(unit + ": " + method + ": " + error.Text(r));
    return r >= 0;
}

bool Active(const std::string& s) {
    return s == "active" || s == "reloading" || s == "activating";
}

class SystemdServices final : public IServiceControl {
public:
    uint32_t State(const std::string& name) override {
        if (IServiceControl* former = Former(name))
            return former->State(name);
        if (!ValidUnitName(name))
            return kServiceDoesNotExist;
        Bus bus = Connect(false);
        if (!bus)
            return 0;
        auto u = Query(bus.get(), name);
        if (!u)
            return 0;
        return Map(name, *u);
    }

    bool Start(const std::string& name) override {
        if (IServiceControl* former = Former(name))
            return former->Start(name);
        if (!ValidUnitName(name))
            return false;
        Bus bus = Connect(true);
        auto u = bus ? Query(bus.get(), name) : std::nullopt;
        if (!u || u->load != "loaded" || Active(u->active) || u->active == "deactivating" ||
            u->jobPending)
            return false;
        // A unit that failed too often in a row refuses to start until this is cleared.
        if (u->active == "failed")
            CallManager(bus.get(), name, "ResetFailedUnit", "s", UnitName(name).c_str(), nullptr);
        std::string why;
        const bool ok = CallManager(bus.get(), name, "StartUnit", "ss", UnitName(name).c_str(),
                                    "replace", &why);
        std::lock_guard lock(m_);
        refusals_[name] = why;
        return ok;
    }

    std::string LastRefusal(const std::string& name) override {
        std::lock_guard lock(m_);
        auto it = refusals_.find(name);
        return it == refusals_.end() ? std::string() : it->second;
    }

    bool Stop(const std::string& name) override {
        if (IServiceControl* former = Former(name))
            return former->Stop(name);
        if (!ValidUnitName(name))
            return false;
        Bus bus = Connect(true);
        auto u = bus ? Query(bus.get(), name) : std::nullopt;
        if (!u || !Active(u->active))
            return false;
        return CallManager(bus.get(), name, "StopUnit", "ss", UnitName(name).c_str(), "replace");
    }

    bool Create(const std::string& name, const std::string& displayName,
                const std::string& commandLine, std::optional<uint16_t> readinessPort) override {
        if (!ValidUnitName(name) || HasControlChar(displayName) || HasControlChar(commandLine) ||
            readinessPort == uint16_t{0})
            return false;
        const std::vector<std::string> argv = SplitCommandLine(commandLine);
        if (argv.empty() || HasUnitFile(name) || Former(name))
            return false;
        Bus bus = Connect(true);
        if (!bus)
            return false;
        const std::string path = UnitPath(name);
        std::error_code ec;
        std::filesystem::create_directories(SystemdUnitDir(false), ec);
        try {
            if (!CreateFileAtomically(path, ServiceUnitText(name, displayName, argv, readinessPort),
                                      0644))
                return false;
        } catch (const std::system_error& e) {
            Say(name, e.what());
            return false;
        }
        if (CallManager(bus.get(), name, "Reload", "", nullptr, nullptr) &&
            ChangeUnitFiles(bus.get(), UnitName(name), true))
            return true;
        // Left as it was: no unit that systemd half knows.
        std::filesystem::remove(path, ec);
        CallManager(bus.get(), name, "Reload", "", nullptr, nullptr);
        return false;
    }

    bool Delete(const std::string& name) override {
        if (IServiceControl* former = Former(name))
            return former->Delete(name);
        if (!ValidUnitName(name) || !HasUnitFile(name))
            return false;
        Bus bus = Connect(true);
        if (!bus || !ChangeUnitFiles(bus.get(), UnitName(name), false))
            return false;
        std::error_code ec;
        if (!std::filesystem::remove(UnitPath(name), ec)) {
            Say(name, "cannot remove " + UnitPath(name) + ": " + ec.message());
            ChangeUnitFiles(bus.get(), UnitName(name), true);
            return false;
        }
        // A running unit stays loaded until it has stopped, then it is gone.
        CallManager(bus.get(), name, "Reload", "", nullptr, nullptr);
        return true;
    }

    bool StartsAtBoot() const override { return true; }

    std::string Where(const std::string& name) const override {
        return "systemd unit " + UnitPath(name);
    }

    std::string RecentLog(const std::string& name, size_t maxLines) override {
        if (IServiceControl* former = Former(name))
            return former->RecentLog(name, maxLines);
        return JournalTail(name, maxLines);
    }

    std::string LogPlace(const std::string& name) override {
        if (IServiceControl* former = Former(name))
            return former->LogPlace(name);
        return "journalctl -u " + UnitName(name);
    }

private:
    std::mutex m_;
    std::map<std::string, std::string> refusals_;

    static std::string UnitPath(const std::string& name) {
        return SystemdUnitDir(false) + UnitName(name);
    }

    static bool HasUnitFile(const std::string& name) {
        std::error_code ec;
        return ValidUnitName(name) && std::filesystem::is_regular_file(UnitPath(name), ec);
    }

    // The registry folder, while it still keeps this service and no unit does.
    static IServiceControl* Former(const std::string& name) {
        if (HasUnitFile(name))
            return nullptr;
        IServiceControl& registry = RegistryServiceControl();
        return registry.State(name) != kServiceDoesNotExist ? &registry : nullptr;
    }

    static uint32_t Map(const std::string& name, const UnitState& u) {
        // Removed: gone once it has stopped.
        if (u.load == "not-found" && (u.active == "inactive" || u.active == "failed"))
            return kServiceDoesNotExist;
        // A queued start counts as starting: nothing may treat the service as stopped (the
        // start sequence would remove a database log that is about to be used).
        if (u.active == "activating" ||
            (u.jobPending && (u.active == "inactive" || u.active == "failed")))
            return kServiceStartPending;
        if (u.active == "deactivating")
            return kServiceStopPending;
        if (u.active != "active" && u.active != "reloading")
            return kServiceStopped;
        // Running for systemd once the launcher runs; for us once the server listens.
        std::ifstream in(UnitPath(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const auto port = UnitReadinessPort(text.str());
        if (port && (u.mainPid == 0 || !SessionListensOn(static_cast<int>(u.mainPid), *port)))
            return kServiceStartPending;
        return kServiceRunning;
    }

    // The unit's last journal lines, oldest first. Bounded: at most maxLines entries read.
    static std::string JournalTail(const std::string& name, size_t maxLines) {
        sd_journal* j = nullptr;
        if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM) < 0)
            return {};
        std::unique_ptr<sd_journal, decltype(&sd_journal_close)> journal(j, sd_journal_close);
        const std::string match = "_SYSTEMD_UNIT=" + UnitName(name);
        if (sd_journal_add_match(j, match.c_str(), 0) < 0 || sd_journal_seek_tail(j) < 0)
            return {};
        std::vector<std::string> lines;
        while (lines.size() < maxLines && sd_journal_previous(j) > 0) {
            const void* data = nullptr;
            size_t length = 0;
            if (sd_journal_get_data(j, "MESSAGE", &data, &length) < 0)
                continue;
            std::string field(static_cast<const char*>(data), length);
            lines.push_back(field.substr(field.find('=') + 1));
        }
        std::string out;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            out += *it + "\n";
        return out;
    }
};

} // namespace

bool RetireUnitFile(const std::string& unit) {
    const std::string path = SystemdUnitDir(false) + unit;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    Bus bus = Connect(true);
    if (!bus || !ChangeUnitFiles(bus.get(), unit, false) || !std::filesystem::remove(path, ec))
        return false;
    CallManager(bus.get(), unit, "Reload", "", nullptr, nullptr);
    return true;
}

bool InstallOwnUnits(bool user, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& enable) {
    Bus bus = Connect(true, user);
    if (!bus)
        return false;
    const std::string dir = SystemdUnitDir(user);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::vector<std::string> written;
    auto undo = [&] {
        for (const auto& f : written)
            std::filesystem::remove(dir + f, ec);
        CallManager(bus.get(), enable, "Reload", "", nullptr, nullptr);
        return false;
    };
    for (const auto& [name, text] : files) {
        try {
            WriteFileAtomically(dir + name, text, 0644);
        } catch (const std::system_error& e) {
            DebugOutput(e.what());
            return undo();
        }
        written.push_back(name);
    }
    if (!CallManager(bus.get(), enable, "Reload", "", nullptr, nullptr) ||
        !ChangeUnitFiles(bus.get(), enable, true))
        return undo();
    // A timer whose time changed is started anew, so that it plans with the new time.
    CallManager(bus.get(), enable, "RestartUnit", "ss", enable.c_str(), "replace");
    return true;
}

bool RemoveOwnUnits(bool user, const std::vector<std::string>& files, const std::string& disable) {
    const std::string dir = SystemdUnitDir(user);
    std::error_code ec;
    bool any = false;
    for (const auto& f : files)
        any = any || std::filesystem::exists(dir + f, ec);
    if (!any)
        return true;
    Bus bus = Connect(true, user);
    if (!bus)
        return false;
    CallManager(bus.get(), disable, "StopUnit", "ss", disable.c_str(), "replace");
    ChangeUnitFiles(bus.get(), disable, false);
    for (const auto& f : files)
        std::filesystem::remove(dir + f, ec);
    CallManager(bus.get(), disable, "Reload", "", nullptr, nullptr);
    return true;
}

IServiceControl& SystemdServiceControl() {
    static SystemdServices services;
    return services;
}

} // namespace th
