// The service registry on Linux: no daemon, one folder of small files guarded by a lock.
//
// Per service (file names use the lower-cased name; service names ignore case):
//   <name>.service  definition: name, display name, command line, start type, readiness port
//   <name>.pid      the running instance: pid, process start time, whether a stop was requested
//   <name>.delete   marked for deletion; removed with the rest once the service has stopped
//   <name>.log      standard output and error of the service, appended across runs
// Every call takes an flock on <folder>/.lock, so concurrent callers in any process see and
// make consistent changes.
#include "common/Files.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "common/linux/ServiceBackends.h"

#include "common/Listeners.h"
#include "common/Shell.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace th {
namespace {

std::vector<std::pair<std::string, std::string>> ServiceEnvironment() {
    return {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"LANG", "C.UTF-8"}};
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

bool HasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n", 0) != std::string::npos || s.find('\0') != std::string::npos;
}

bool IsBlank(const std::string& s) {
    return s.find_first_not_of(" \t") == std::string::npos;
}

std::string FileKey(const std::string& name) {
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::map<std::string, std::string>> ReadFields(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Readers see the old or the new file; false (and the old file) when it cannot be written.
bool WriteAtomically(const std::string& path, const std::string& text) {
    try {
        th::WriteFileAtomically(path, text, 0644);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

struct Definition {
    std::string name, displayName, commandLine;
    std::optional<uint16_t> port;
};

std::optional<Definition> ReadDefinition(const std::string& path) {
    auto fields = ReadFields(path);
    if (!fields)
        return std::nullopt;
    Definition def;
    def.name = (*fields)["name"];
    def.displayName = (*fields)["display"];
    def.commandLine = (*fields)["command"];
    const std::string& port = (*fields)["port"];
    if (!port.empty()) {
        char* end = nullptr;
        unsigned long value = std::strtoul(port.c_str(), &end, 10);
        if (*end == '\0' && value > 0 && value <= 65535)
            def.port = static_cast<uint16_t>(value);
    }
    return def;
}

struct Instance {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    bool stopRequested = false;
};

Instance ReadInstance(const std::string& path) {
    Instance inst;
    auto fields = ReadFields(path);
    if (!fields)
        return inst;
    inst.pid = static_cast<pid_t>(std::strtol((*fields)["pid"].c_str(), nullptr, 10));
    inst.startTime = std::strtoull((*fields)["start"].c_str(), nullptr, 10);
    inst.stopRequested = (*fields)["stop"] == "1";
    return inst;
}

bool WriteInstance(const std::string& path, const Instance& inst) {
    return WriteAtomically(path, "pid=" + std::to_string(inst.pid) +
                                     "\nstart=" + std::to_string(inst.startTime) +
                                     "\nstop=" + (inst.stopRequested ? "1" : "0") + "\n");
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With
// the pid it names one process: a recycled pid has another start time. A zombie counts as
// gone once it is the last of its threads (field 20): until then, as when a server is killed,
// its other threads are still ending and still hold its files and ports (`exiting` says so).
std::optional<unsigned long long> LiveStartTime(pid_t pid, bool* exiting = nullptr) {
    if (exiting)
        *exiting = false;
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    size_t paren = line.rfind(')'); // the command name may itself hold blanks and parentheses
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(paren + 1));
    std::string field;
    std::string state;
    rest >> state;
    const bool zombie = state == "Z" || state == "X";
    unsigned long threads = 0;
    for (int i = 4; i <= 22 && rest >> field; ++i) {
        if (i == 20)
            threads = std::strtoul(field.c_str(), nullptr, 10);
        if (i == 22) {
            if (zombie && threads <= 1)
                return std::nullopt;
            if (exiting)
                *exiting = zombie;
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return std::nullopt;
}

bool Alive(const Instance& inst, bool* exiting = nullptr) {
    if (exiting)
        *exiting = false;
    if (inst.pid <= 0 || inst.startTime == 0)
        return false;
    auto start = LiveStartTime(inst.pid, exiting);
    return start && *start == inst.startTime;
}

// The registry lock, held for the length of one call.
class RegistryLock {
public:
    enum class Mode {
        Read,   // a read-only or missing folder is read without the lock
        Write,  // the folder must exist and be writable
        Create, // as Write, and the folder is created when missing
    };
    bool Acquire(const std::string& dir, Mode mode) {
        Release();
        std::string path = dir + "/.lock";
        if (mode == Mode::Create) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
        }
        if (mode == Mode::Read)
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        else if (::access(dir.c_str(), W_OK) == 0)
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return mode == Mode::Read;
        int r;
        do {
            r = ::flock(fd_, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        return r == 0 || mode == Mode::Read;
    }
    ~RegistryLock() { Release(); }
    void Release() {
        if (fd_ >= 0)
            ::close(fd_); // releases the flock
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class LinuxServiceRegistry final : public IServiceControl {
public:
    uint32_t State(const std::string& name) override {
        if (!ValidName(name))
            return th::kServiceDoesNotExist;
        std::string dir = ServiceRegistryDir();
        std::optional<uint16_t> port;
        int sid = 0;
        {
            RegistryLock lock;
            lock.Acquire(dir, RegistryLock::Mode::Read);
            RemoveDeletedServices(dir);
            std::string base = dir + "/" + FileKey(name);
            auto def = ReadDefinition(base + ".service");
            if (!def)
                return th::kServiceDoesNotExist;
            Instance inst = ReadInstance(base + ".pid");
            bool exiting = false;
            if (!Alive(inst, &exiting))
                return th::kServiceStopped;
            if (inst.stopRequested || exiting)
                return th::kServiceStopPending;
            port = def->port;
            sid = inst.pid; // started in a session of its own
        }
        // Probed outside the lock: it may take a moment and needs no registry state. The
        // service's own listening socket counts, on whatever address it listens, and no
        // connection is opened (the database would log each as an aborted session).
        if (port && !SessionListensOn(sid, *port))
            return th::kServiceStartPending;
        return th::kServiceRunning;
    }

    bool Start(const std::string& name) override {
        if (!ValidName(name))
            return false;
        std::string dir = ServiceRegistryDir();
        RegistryLock lock;
        if (!lock.Acquire(dir, RegistryLock::Mode::Write))
            return false;
        RemoveDeletedServices(dir);
        std::string base = dir + "/" + FileKey(name);
        auto def = ReadDefinition(base + ".service");
        if (!def || Exists(base + ".delete") || Alive(ReadInstance(base + ".pid")))
            return false;
        ProcessSpec spec;
        spec.argv = SplitCommandLine(def->commandLine);
        if (spec.argv.empty())
            return false;
        spec.workingDir = "/";
        spec.logFile = base + ".log";
        spec.output = ProcessSpec::Output::Discard;
        spec.newSession = true; // own session and process group: outlives us, stops as a group
        // A service is no child of the session that starts it: nothing of the caller's
        // environment (a private TMPDIR, HOME, the desktop's variables) reaches servers that
        // run under accounts of their own; each launcher gives its server a temporary folder.
        spec.cleanEnvironment = true;
        spec.env = ServiceEnvironment();
        std::unique_ptr<ChildProcess> child;
        try {
            child = ChildProcess::Start(spec);
        } catch (const ProcessError& e) {
            std::fprintf(stderr, "Service %s: %s\n", name.c_str(), e.what());
            return false;
        }
        Instance inst;
        inst.pid = child->Pid();
        // Still our unreaped child here, so its start time is readable even if it has ended.
        auto start = LiveStartTime(inst.pid);
        inst.startTime = start ? *start : 0;
        if (!WriteInstance(base + ".pid", inst)) {
            // Untracked it could never be stopped through the registry.
            ::kill(-inst.pid, SIGTERM);
            child->Detach();
            return false;
        }
        child->Detach();
        return true;
    }

    bool Stop(const std::string& name) override {
        if (!ValidName(name))
            return false;
        std::string dir = ServiceRegistryDir();
        RegistryLock lock;
        // Signalling needs no write access; the stop mark is then left out.
        if (!lock.Acquire(dir, RegistryLock::Mode::Write))
            lock.Acquire(dir, RegistryLock::Mode::Read);
        RemoveDeletedServices(dir);
        std::string base = dir + "/" + FileKey(name);
        if (!ReadDefinition(base + ".service"))
            return false;
        Instance inst = ReadInstance(base + ".pid");
        if (!Alive(inst) || inst.stopRequested)
            return false;
        // The whole group, so helpers the service started stop too. Never SIGKILL: a database
        // must be allowed to shut down cleanly.
        pid_t target = ::getpgid(inst.pid) == inst.pid ? -inst.pid : inst.pid;
        if (::kill(target, SIGTERM) != 0)
            return false;
        inst.stopRequested = true;
        WriteInstance(base + ".pid", inst); // without it the state reads running until the exit
        return true;
    }

    bool Create(const std::string& name, const std::string& displayName,
                const std::string& commandLine, std::optional<uint16_t> readinessPort) override {
        if (!ValidName(name) || IsBlank(commandLine) || HasLineBreak(displayName) ||
            HasLineBreak(commandLine) || readinessPort == uint16_t{0})
            return false;
        std::string dir = ServiceRegistryDir();
        RegistryLock lock;
        if (!lock.Acquire(dir, RegistryLock::Mode::Create))
            return false;
        RemoveDeletedServices(dir);
        std::string base = dir + "/" + FileKey(name);
        if (Exists(base + ".service"))
            return false;
        std::string text = "name=" + name + "\ndisplay=" + displayName +
                           "\ncommand=" + commandLine + "\nstart=auto\n";
        if (readinessPort)
            text += "port=" + std::to_string(*readinessPort) + "\n";
        RemoveFile(base + ".pid"); // nothing of an earlier service of that name carries over
        return WriteAtomically(base + ".service", text);
    }

    bool Delete(const std::string& name) override {
        if (!ValidName(name))
            return false;
        std::string dir = ServiceRegistryDir();
        RegistryLock lock;
        if (!lock.Acquire(dir, RegistryLock::Mode::Write))
            return false;
        RemoveDeletedServices(dir);
        std::string base = dir + "/" + FileKey(name);
        if (!Exists(base + ".service") || Exists(base + ".delete"))
            return false;
        if (Alive(ReadInstance(base + ".pid")))
            return WriteAtomically(base + ".delete", "");
        return RemoveService(base);
    }

private:
    static bool RemoveService(const std::string& base) {
        // The definition goes first: once it is gone the service no longer exists.
        if (!RemoveFile(base + ".service"))
            return false;
        RemoveFile(base + ".pid");
        RemoveFile(base + ".delete");
        return true;
    }

    // Services marked for deletion leave once they have stopped; any call notices it.
    static void RemoveDeletedServices(const std::string& dir) {
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            return;
        std::vector<std::string> marked;
        static const std::string suffix = ".delete";
        while (dirent* e = ::readdir(d)) {
            std::string file = e->d_name;
            if (file.size() > suffix.size() &&
                file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                marked.push_back(file.substr(0, file.size() - suffix.size()));
        }
        ::closedir(d);
        for (const auto& key : marked) {
            std::string base = dir + "/" + key;
            if (!Alive(ReadInstance(base + ".pid")))
                RemoveService(base);
        }
    }
};

} // namespace

std::string ServiceLogFile(const std::string& name) {
    return ServiceRegistryDir() + "/" + FileKey(name) + ".log";
}

std::string ServiceRegistryDir() {
    if (const char* dir = std::getenv("TESSARHOST_SERVICES_DIR"); dir && *dir)
        return dir;
    if (::geteuid() == 0)
        return "/var/lib/tessarhost/services";
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        state = std::string(home) + "/.local/state";
    }
    return state + "/tessarhost/services";
}

IServiceControl& RegistryServiceControl() {
    static LinuxServiceRegistry registry;
    return registry;
}

} // namespace th
