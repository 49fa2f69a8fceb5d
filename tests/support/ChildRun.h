// Child processes of the tests that say when they are ready: servers started until a line
// of their output appears, commands run to their end, all with time limits.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace th::test {

// A port of a loopback address that nobody listens on right now.
int FreeLoopbackPort(const std::string& address = "127.0.0.1");
// Whether the port of 127.0.0.1 can be bound right now (nothing holds it).
bool LoopbackPortFree(uint16_t port);

// Starts argv with standard output and error going to logPath, and waits at most timeoutMs
// until that output contains `ready`. An empty `ready` waits for the command's end instead
// and requires exit status 0 (returns -1). Throws std::runtime_error with the output's end.
pid_t StartAndAwait(const std::vector<std::string>& argv, const std::string& logPath,
                    const std::string& ready, int timeoutMs);
// SIGTERM, then SIGKILL after timeoutMs.
void StopProcess(pid_t pid, int timeoutMs);
// Waits at most timeoutMs for the child's end; true and its status when it ended.
bool WaitExit(pid_t pid, int timeoutMs, int& status);

} // namespace th::test
