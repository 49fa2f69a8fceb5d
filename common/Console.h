// The terminal of a command-line run: whether there is one, reading a secret without showing
// it, and a program's way to learn that it is asked to stop.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>

namespace th {
// Standard input / standard output is a terminal (not a file or a pipe).
bool StdinIsTerminal();
bool StdoutIsTerminal();

// Reads one line from standard input; on a terminal the typed text is not shown (the line
// break is). prompt, when given, runs once echo is off, so that nothing typed after the prompt
// shows. The terminal is put back also when a stop request (WatchStopRequests) ends the
// program during the read. False at the end of the input.
bool ReadLineWithoutEcho(std::istream& in, std::string& line,
                         const std::function<void()>& prompt = {});

// The value of an environment variable, which is then removed, so that a secret passed this
// way does not reach the programs this one starts. nullopt when it is not set.
std::optional<std::string> TakeEnvironmentVariable(const char* name);

// Calls onStop with the signal number on a thread of its own when the user or the system asks
// the program to end (SIGINT, SIGTERM): the default ending is held back in this thread and in
// every thread started after it. onStop runs at most once; it normally ends the program
// (ExitNow). Only the first call installs anything. Call before any other thread starts.
void WatchStopRequests(std::function<void(int)> onStop);
} // namespace th
