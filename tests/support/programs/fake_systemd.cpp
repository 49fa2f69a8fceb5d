// A stand-in for systemd's manager on a private bus, for the tests of the services as units.
//
//   fake_systemd ADDRESS UNIT_DIR CALLS_FILE
//       Connects to the bus at ADDRESS, takes the name org.freedesktop.systemd1 and answers
//       the manager's calls the panel makes: LoadUnit, GetUnit, StartUnit, StopUnit,
//       RestartUnit, ResetFailedUnit, Reload, EnableUnitFiles, DisableUnitFiles; and the properties
//       LoadState, ActiveState, SubState (Unit) and MainPID (Service) of each unit. Prints
//       "ready" once the name is its own.
//
// Like systemd it reads a unit file when the unit is first loaded and again only at Reload,
// so a caller that writes a unit and does not reload is not heard. StartUnit runs the unit's
// ExecStart (words in double quotes, unescaped as systemd does) in a session of its own;
// StopUnit sends SIGTERM to that group. While CALLS_FILE.queue exists a start is a job that
// waits 300 ms (the unit reads inactive with that job) before its process runs. A process that ends
// by itself with a status other than 0 leaves the unit "failed" (nothing restarts it: that is
// systemd's own business). Control calls are appended to CALLS_FILE, one line each ("StartUnit
// tshdata.service"); for starts and stops CALLS_FILE.auth says whether the caller allowed an
// authorisation dialog, and while CALLS_FILE.deny exists they are refused as polkit refuses them.
// SIGTERM ends it, and the services it runs.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ReplyPath encodes unit names under this prefix and FindUnit decodes them again, so both must use
// the same one.
const char* kPrefix = "/org/freedesktop/systemd1/unit";

// One known unit. The states that clients read are not stored but worked out from pid, stopping
// and failed. Event callbacks hold a pointer to the entry, so it must stay at its address while a
// child or a queued start is pending.
struct Unit {
    std::string name;
    bool found = false;
    std::string execStart;
    // 0 when no process runs. Spawn's child calls setsid, so this number is also the id of the
    // process group that gets the signals.
    pid_t pid = 0;
    bool stopping = false;
    // Set by OnChild when the process ends badly by itself. StartUnit refuses the unit until
    // ResetFailedUnit clears this.
    bool failed = false;
    sd_event_source* child = nullptr;
    uint32_t jobId = 0; // a queued start (CALLS_FILE.queue)
    // The words parsed when the start was requested, so a Reload during the wait does not change
    // what the queued job runs.
    std::vector<std::string> queuedArgv;
};

std::string gDir;
std::string gCalls;
// Entries are added by Load and not erased, and a std::map does not move its nodes, which keeps
// the Unit pointers given to sd-event and sd-bus valid.
std::map<std::string, Unit> gUnits;
sd_event* gEvent = nullptr;

// The stream is closed at the end of the statement, so the line is in the file before the caller
// gets its reply and a test can read it right after the call.
void Record(const std::string& line) {
    std::ofstream(gCalls, std::ios::app) << line << "\n";
}

// Whether a start or stop may ask for authorisation (CALLS_FILE.auth), and the refusal polkit
// gives when CALLS_FILE.deny exists.
bool Refused(sd_bus_message* m, const std::string& what, sd_bus_error* error) {
    // Written before the check for refusal, so refused attempts leave a line as well.
    std::ofstream(gCalls + ".auth", std::ios::app)
        << what << " interactive=" << sd_bus_message_get_allow_interactive_authorization(m) << "\n";
    struct stat st {};
    // Looked up at each call, so a test can turn refusal on and off while the program runs by
    // creating or removing the file.
    if (stat((gCalls + ".deny").c_str(), &st) != 0)
        return false;
    // The callers return -EACCES after this, but sd-bus sends the error set here, with its name
    // and text, in preference to one made from the number.
    sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                     "Access denied (an administrator's password was not given).");
    return true;
}

// Clears the old values first, so a unit whose file has gone reads as not found after a Reload.
// Process fields such as pid and failed are left alone.
void ReadFile(Unit& u) {
    std::ifstream in(gDir + u.name);
    u.found = static_cast<bool>(in);
    u.execStart.clear();
    std::string line;
    // Sections are not tracked, and the last ExecStart= line wins. The 10 skips the key itself:
    // from ExecStart="/bin/a" "-v" it keeps "/bin/a" "-v", quotes included.
    while (std::getline(in, line))
        if (line.rfind("ExecStart=", 0) == 0)
            u.execStart = line.substr(10);
}

// A known unit comes back without a look at the disk. A missing file is remembered too: if the
// file is written after the first Load, found stays false until Reload.
Unit& Load(const std::string& name) {
    auto it = gUnits.find(name);
    if (it != gUnits.end())
        return it->second;
    Unit& u = gUnits[name];
    u.name = name;
    ReadFile(u);
    return u;
}

// The words of an Exec line as systemd reads them: double-quoted, \\ \" %% $$ unescaped.
bool SplitExec(const std::string& line, std::vector<std::string>& argv) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        // Each word must open with a double quote; an unquoted one makes the whole line invalid.
        if (line[i] != '"')
            return false;
        std::string word;
        // Starts behind the opening quote and ends at the first quote that no backslash escapes.
        // Spaces within the quotes belong to the word.
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            char c = line[i];
            if ((c == '\\' || c == '%' || c == '$') && i + 1 < line.size()) {
                char next = line[i + 1];
                // A backslash escapes a backslash or a quote, while % and $ escape only
                // themselves. So "50%% of $$x" becomes the word 50% of $x, and the second
                // character of each pair is skipped by the extra ++i.
                if ((c == '\\' && (next == '\\' || next == '"')) || (c != '\\' && next == c)) {
                    word += next;
                    ++i;
                    continue;
                }
                // A backslash before another character stays as it is, so \n in the file gives two
                // characters, a backslash and an n.
                if (c != '\\')
                    return false; // a specifier or a variable: not what the panel writes
            }
            word += c;
        }
        // The line ended before the closing quote.
        if (i >= line.size())
            return false;
        ++i;
        argv.push_back(word);
    }
    // A missing or blank ExecStart gives no words and counts as an error, so execv has a program
    // to run whenever this returns true.
    return !argv.empty();
}

// A live process decides first, and failed matters only without one. A queued start has no pid
// yet, so it reads "inactive".
std::string ActiveState(const Unit& u) {
    if (u.pid)
        return u.stopping ? "deactivating" : "active";
    return u.failed ? "failed" : "inactive";
}

// Called by the event loop when the process that Spawn started has ended; from here on the unit
// can be started again, unless it failed.
int OnChild(sd_event_source* source, const siginfo_t* si, void* userdata) {
    auto* u = static_cast<Unit*>(userdata);
    // si_status is an exit code only with CLD_EXITED; after a death by signal it holds the signal
    // number, so both fields are needed.
    const bool clean = si->si_code == CLD_EXITED && si->si_status == 0;
    // Must be worked out before stopping is cleared below. An exit with status 3 by itself gives
    // "failed"; the same exit after StopUnit, or a death by its SIGTERM, gives "inactive".
    u->failed = !u->stopping && !clean;
    u->pid = 0;
    u->stopping = false;
    // Gives back the reference that sd_event_add_child stored in u->child; source is that same
    // object.
    sd_event_source_unref(source);
    u->child = nullptr;
    return 0;
}

// sd_bus_error_set copies the text and returns a negative errno, so a handler can return this
// result directly and the caller gets the named error.
int Fail(sd_bus_error* error, const char* name, const std::string& message) {
    return sd_bus_error_set(error, name, message.c_str());
}

// Object paths allow few characters, so the name is escaped: tshdata.service becomes
// tshdata_2eservice under the prefix. Start, stop and restart calls answer with this path too, so
// their reply names the unit and not a job. The encoded string is allocated for the caller, hence
// the free.
int ReplyPath(sd_bus_message* m, const std::string& unit) {
    char* path = nullptr;
    sd_bus_path_encode(kPrefix, unit.c_str(), &path);
    int r = sd_bus_reply_method_return(m, "o", path);
    std::free(path);
    return r;
}

// Succeeds for a unit without a file as well; the client learns of that from LoadState, which then
// reads "not-found".
int MethodLoadUnit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
        return r;
    Load(name);
    return ReplyPath(m, name);
}

int MethodGetUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
        return r;
    // Unlike LoadUnit this does not read the disk: a name that no earlier call loaded is an error.
    if (!gUnits.count(name))
        return Fail(error, "org.freedesktop.systemd1.NoSuchUnit",
                    std::string("Unit ") + name + " not loaded.");
    return ReplyPath(m, name);
}

int Spawn(Unit& u, std::vector<std::string> argv);
int RunJob(sd_event_source* source, uint64_t usec, void* userdata);

int MethodStartUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char *name = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0)
        return r;
    // Recorded before any check, so the calls file also lists starts that are refused or fail.
    Record(std::string("StartUnit ") + name + " " + mode);
    if (Refused(m, std::string("StartUnit ") + name, error))
        return -EACCES;
    Unit& u = Load(name);
    if (!u.found)
        return Fail(error, "org.freedesktop.systemd1.NoSuchUnit",
                    std::string("Unit ") + name + " not found.");
    if (u.failed)
        return Fail(error, "org.freedesktop.systemd1.UnitStartLimitHit",
                    "Start request repeated too quickly (reset the failed state first).");
    if (u.pid)
        return ReplyPath(m, name); // already running: systemd simply answers with a job
    std::vector<std::string> argv;
    // Parsed before the queue is considered, so a bad line is reported to the caller at once and
    // not lost in a later job.
    if (!SplitExec(u.execStart, argv))
        return Fail(error, "org.freedesktop.DBus.Error.InvalidArgs",
                    "Bad ExecStart= in " + std::string(name) + ": " + u.execStart);
    // A second request during the wait joins the pending job; another timer would start the
    // process twice.
    if (u.jobId)
        return ReplyPath(m, name); // queued already
    struct stat st {};
    if (stat((gCalls + ".queue").c_str(), &st) == 0) {
        // The job waits its turn: the unit reads inactive, with a job, for a moment.
        static uint32_t jobs = 0;
        // Counts from 1, because a jobId of 0 means that no job is waiting.
        u.jobId = ++jobs;
        u.queuedArgv = argv;
        // The delay is in microseconds, so 300 * 1000 is 300 ms. An accuracy of 0 selects
        // sd-event's default, so the job can run somewhat later than that.
        sd_event_add_time_relative(gEvent, nullptr, CLOCK_MONOTONIC, 300 * 1000, 0, RunJob, &u);
        return ReplyPath(m, name);
    }
    int rs = Spawn(u, argv);
    return rs < 0 ? rs : ReplyPath(m, name);
}

// Returns as soon as the fork is done, so success does not mean that the program could be run. If
// execv fails, the child exits with 127 and OnChild marks the unit failed.
int Spawn(Unit& u, std::vector<std::string> argv) {
    const std::string name = u.name;
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        // main blocks SIGTERM, SIGINT and SIGCHLD, and a signal mask survives fork and execv.
        // Without this reset the service would not receive the SIGTERM that StopUnit sends.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Makes the child the leader of a new group with its own pid as the id, so kill(-pid)
        // reaches the processes it starts as well, and not this program.
        setsid();
        // Output of every run of the unit is appended to one file next to the unit files, for
        // example tshdata.service.log.
        int log = open((gDir + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char*> args;
        // The pointers lead into argv's own strings, which stay in place until execv; the list
        // must end with a null pointer. execv searches no PATH, so the first word has to be a
        // usable path.
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Leaves without the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    u.pid = pid;
    u.stopping = false;
    // Needs SIGCHLD blocked, which main does before anything else runs. The event loop reaps the
    // process and hands its exit details to OnChild.
    sd_event_add_child(gEvent, &u.child, pid, WEXITED, OnChild, &u);
    return 0;
}

int RunJob(sd_event_source* source, uint64_t, void* userdata) {
    auto* u = static_cast<Unit*>(userdata);
    // The job is over before the process starts, so a client does not see an active unit that
    // still has this job.
    u->jobId = 0;
    Spawn(*u, u->queuedArgv);
    sd_event_source_unref(source);
    return 0;
}

int MethodStopUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char *name = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0)
        return r;
    Record(std::string("StopUnit ") + name + " " + mode);
    if (Refused(m, std::string("StopUnit ") + name, error))
        return -EACCES;
    auto it = gUnits.find(name);
    // A unit whose file vanished before a Reload can still be stopped while its process runs.
    if (it == gUnits.end() || (!it->second.found && !it->second.pid))
        return Fail(error, "org.freedesktop.systemd1.NoSuchUnit",
                    std::string("Unit ") + name + " not loaded.");
    Unit& u = it->second;
    // Only the first stop sends the signal. The reply does not wait for the end: the unit reads
    // "deactivating" until OnChild runs, so callers must poll for "inactive".
    if (u.pid && !u.stopping) {
        u.stopping = true;
        kill(-u.pid, SIGTERM);
    }
    return ReplyPath(m, name);
}

// Timers (the only units restarted here) run nothing of their own in this stand-in.
int MethodRestartUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    const char *name = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0)
        return r;
    Record(std::string("RestartUnit ") + name + " " + mode);
    // Load reads a unit not seen before, so a restart works without an earlier LoadUnit.
    if (!Load(name).found)
        return Fail(error, "org.freedesktop.systemd1.NoSuchUnit",
                    std::string("Unit ") + name + " not found.");
    return ReplyPath(m, name);
}

int MethodResetFailed(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
        return r;
    Record(std::string("ResetFailedUnit ") + name);
    // A name that is not loaded is no error here; the call succeeds and changes nothing.
    if (auto it = gUnits.find(name); it != gUnits.end())
        it->second.failed = false;
    return sd_bus_reply_method_return(m, "");
}

int MethodReload(sd_bus_message* m, void*, sd_bus_error*) {
    Record("Reload");
    // A running process is not touched: it goes on with its old command, and a changed ExecStart
    // counts from the next StartUnit.
    for (auto& [name, u] : gUnits)
        ReadFile(u);
    return sd_bus_reply_method_return(m, "");
}

// The links of [Install] WantedBy=multi-user.target, as systemd makes them.
int MethodUnitFiles(sd_bus_message* m, bool enable, sd_bus_error* error) {
    // sd-bus allocates the array and each string in it; the names are copied first, then both are
    // freed.
    char** files = nullptr;
    int r = sd_bus_message_read_strv(m, &files);
    if (r < 0)
        return r;
    // sd-bus stores a D-Bus boolean as an int, so these must not be declared bool.
    int runtime = 0, force = 0;
    r = enable ? sd_bus_message_read(m, "bb", &runtime, &force)
               : sd_bus_message_read(m, "b", &runtime);
    if (r < 0)
        return r;
    std::vector<std::string> names;
    for (char** f = files; f && *f; ++f)
        names.emplace_back(*f);
    for (char** f = files; f && *f; ++f)
        std::free(*f);
    std::free(files);
    std::string line = enable ? "EnableUnitFiles" : "DisableUnitFiles";
    for (const auto& n : names)
        line += " " + n;
    Record(line);

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The reply has to follow the signatures in kManagerVtable: enabling answers ba(sss), with a
    // boolean in front, and disabling a(sss).
    if (r >= 0 && enable)
        r = sd_bus_message_append(reply, "b", 1);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(sss)");
    const std::string wants = gDir + "multi-user.target.wants/";
    // Fails without consequence when the folder is there already.
    mkdir(wants.c_str(), 0755);
    for (const auto& n : names) {
        const std::string link = wants + n;
        if (enable) {
            struct stat st {};
            if (stat((gDir + n).c_str(), &st) != 0) {
                // The half-built reply is dropped, as the error is sent in its place. Links made
                // for earlier names in the list remain.
                sd_bus_message_unref(reply);
                return Fail(error, "org.freedesktop.DBus.Error.FileNotFound",
                            "Unit file " + n + " does not exist.");
            }
            // Only real changes are listed. If the link exists, symlink fails and adds no entry,
            // so enabling a unit twice gives an empty list the second time.
            if (symlink((gDir + n).c_str(), link.c_str()) == 0 && r >= 0)
                r = sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(),
                                          (gDir + n).c_str());
        } else if (unlink(link.c_str()) == 0 && r >= 0) {
            r = sd_bus_message_append(reply, "(sss)", "unlink", link.c_str(), "");
        }
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    // The message knows its bus, so none is passed. The reply is sent here, and the non-negative
    // result tells sd-bus that the call has been dealt with.
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int MethodEnable(sd_bus_message* m, void*, sd_bus_error* error) {
    return MethodUnitFiles(m, true, error);
}
int MethodDisable(sd_bus_message* m, void*, sd_bus_error* error) {
    return MethodUnitFiles(m, false, error);
}

// Each entry gives the argument and the result signature that the handler must read and append.
// The unprivileged flag keeps sd-bus from checking the caller's rights itself, which leaves
// refusals to Refused.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", MethodLoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", MethodGetUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", MethodStartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", MethodStopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", MethodRestartUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetFailedUnit", "s", "", MethodResetFailed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", MethodReload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", MethodEnable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", MethodDisable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Serves three properties, with SubState as the last branch. Values are worked out at each read: a
// process told to stop gives "deactivating" and "stop-sigterm", a unit that ended cleanly
// "inactive" and "dead".
int GetString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
              void* userdata, sd_bus_error*) {
    auto* u = static_cast<Unit*>(userdata);
    std::string value;
    if (std::strcmp(property, "LoadState") == 0)
        value = u->found ? "loaded" : "not-found";
    else if (std::strcmp(property, "ActiveState") == 0)
        value = ActiveState(*u);
    else
        value =
            u->pid ? (u->stopping ? "stop-sigterm" : "running") : (u->failed ? "failed" : "dead");
    return sd_bus_message_append(reply, "s", value.c_str());
}

// Reads 0 while no process runs, also during a queued start.
int GetMainPid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
               void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "u",
                                 static_cast<uint32_t>(static_cast<Unit*>(userdata)->pid));
}

int GetJob(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
           sd_bus_error*) {
    auto* u = static_cast<Unit*>(userdata);
    const std::string path = "/org/freedesktop/systemd1/job/" + std::to_string(u->jobId);
    // Without a job the answer is 0 and "/", since an object path may not be empty.
    return sd_bus_message_append(reply, "(uo)", u->jobId, u->jobId ? path.c_str() : "/");
}

// No change signals are sent for these, so a client sees a new state only by asking again. The
// offset of 0 hands the getters the Unit that FindUnit returned.
const sd_bus_vtable kUnitVtable[] = {SD_BUS_VTABLE_START(0),
                                     SD_BUS_PROPERTY("Job", "(uo)", GetJob, 0, 0),
                                     SD_BUS_PROPERTY("LoadState", "s", GetString, 0, 0),
                                     SD_BUS_PROPERTY("ActiveState", "s", GetString, 0, 0),
                                     SD_BUS_PROPERTY("SubState", "s", GetString, 0, 0),
                                     SD_BUS_VTABLE_END};

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("MainPID", "u", GetMainPid, 0, 0), SD_BUS_VTABLE_END};

// sd-bus asks this for paths below the prefix; 0 means no such object, and 1 makes *found the
// userdata of the getters. It does not load units, so a client must have named the unit in a
// loading call before it reads properties.
int FindUnit(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*) {
    char* name = nullptr;
    // The name is allocated only when the result is positive, so there is nothing to free on this
    // return.
    if (sd_bus_path_decode(path, kPrefix, &name) <= 0)
        return 0;
    auto it = gUnits.find(name);
    std::free(name);
    if (it == gUnits.end())
        return 0;
    *found = &it->second;
    return 1;
}

// Signals the groups and ends the loop without waiting for the services to exit.
int OnTerm(sd_event_source*, const struct signalfd_siginfo*, void*) {
    for (auto& [name, u] : gUnits)
        if (u.pid)
            kill(-u.pid, SIGTERM);
    sd_event_exit(gEvent, 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fake_systemd ADDRESS UNIT_DIR CALLS_FILE\n");
        return 2;
    }
    gDir = argv[2];
    // File paths are made by plain joining, as in gDir + name, so the slash must be there.
    if (gDir.back() != '/')
        gDir += '/';
    gCalls = argv[3];
    // Must come before the event sources are added: sd-event takes these signals from a descriptor
    // and needs them blocked, otherwise SIGTERM would end the program without OnTerm.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    sd_bus* bus = nullptr;
    // Each step runs only if the ones before it succeeded, so r keeps the first error for the
    // message below.
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", kManagerVtable, nullptr);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(bus, nullptr, kPrefix, "org.freedesktop.systemd1.Unit",
                                       kUnitVtable, FindUnit, nullptr);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(bus, nullptr, kPrefix, "org.freedesktop.systemd1.Service",
                                       kServiceVtable, FindUnit, nullptr);
    // Asked for after the objects are registered, so a call sent to the name finds them. With
    // flags 0 the request fails if another connection owns the name.
    if (r >= 0)
        r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0);
    if (r >= 0)
        r = sd_event_default(&gEvent);
    if (r >= 0)
        r = sd_bus_attach_event(bus, gEvent, 0);
    if (r >= 0)
        r = sd_event_add_signal(gEvent, nullptr, SIGTERM, OnTerm, nullptr);
    if (r >= 0)
        r = sd_event_add_signal(gEvent, nullptr, SIGINT, OnTerm, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "fake_systemd: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting test would not see the line
    // while the loop runs.
    std::fflush(stdout);
    // Runs the handlers one at a time on this thread, so the globals need no lock; returns once
    // OnTerm has asked for the exit.
    r = sd_event_loop(gEvent);
    sd_bus_flush_close_unref(bus);
    return r < 0 ? 1 : 0;
}
