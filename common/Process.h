// Running child processes: argv only (never a shell), blocking pipe reads, exit codes.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace th {

class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessSpec {
    std::vector<std::string> argv; // argv[0] is the program (a path, or a name looked up on PATH)
    std::string workingDir;        // empty: inherit
    std::string stdinFile;         // empty: /dev/null
    std::string stdoutFile;        // non-empty: standard output goes to this file (truncated);
                                   // with Merge, standard error alone is read by ReadOutput
    enum class Output {
        Merge,    // stdout and stderr into one pipe, read with ReadOutput
        Separate, // stdout through ReadOutput; stderr collected, see ErrorText after Wait
        Discard   // both to /dev/null (unless stdoutFile)
    } output = Output::Merge;
    std::string logFile; // non-empty: stdout and stderr both appended to this file (overrides
                         // stdoutFile and output)
    std::vector<std::pair<std::string, std::string>> env; // added to / replacing the environment
    bool cleanEnvironment = false; // the child gets env alone, nothing of the caller's
    bool newSession = false;       // setsid(): detach from the caller's terminal and process group
};

class ChildProcess {
public:
    // Throws ProcessError when the program cannot be started (not found, not executable).
    static std::unique_ptr<ChildProcess> Start(const ProcessSpec& spec);
    ~ChildProcess(); // waits for the child if still running only after terminating it

    // Blocking read of at most n bytes of output; 0 at end of output.
    size_t ReadOutput(char* buf, size_t n);
    // Waits for exit. Exit code, or 128 + signal number when killed by a signal.
    int Wait();
    // Waits at most timeoutMs for the exit; true when it has exited (Wait then returns at once).
    // Does not read the output pipe.
    bool WaitFor(int timeoutMs);
    // Standard error text (Output::Separate), complete after Wait.
    std::string ErrorText() const;
    bool Running();
    void Terminate(); // SIGTERM
    void Kill();      // SIGKILL
    int Pid() const;
    // Lets the child run on; it is reaped in the background when it exits, its output pipes
    // are closed. Only destruction may follow.
    void Detach();

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct ProcessResult {
    int exitCode = -1;
    std::string output; // stdout (or merged output)
    std::string error;  // stderr when Separate
};
// Runs to the end and collects the output. Throws ProcessError when it cannot start.
ProcessResult RunProcess(const ProcessSpec& spec);

// Full path of a program found on PATH, or empty.
std::string FindOnPath(const std::string& name);

// This process's id.
int CurrentProcessId();
// A process with this id exists (also one that is not ours to signal).
bool ProcessExists(int pid);
// Asks the process to end (SIGTERM); nothing when it is gone. Safe on any thread.
void TerminateProcess(int pid);
// Ends this process at once with status: no destructors, no exit handlers, no flushing.
[[noreturn]] void ExitNow(int status);

} // namespace th
