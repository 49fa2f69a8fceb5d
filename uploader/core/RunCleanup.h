// What a run leaves behind when it is cut short: the transcoder it started and its private
// folder of transcoded files. A signal (SIGINT, SIGTERM) stops the one and removes the other
// before the program ends; folders left by a crash are removed at the next start.
#pragma once

#include <string>

namespace uploader {
// A new private run folder (in the private temporary folder, named after this process so
// that a later start can tell whether its owner still runs). Returns it with a trailing '/'.
std::string MakeRunFolder();
// The run is done with its folder (removed by the caller).
void ForgetRunFolder(const std::string& folder);

// The transcoder now running, 0 for none.
void SetRunningChild(int pid);

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, and starts a
// thread that waits for them: it stops the running transcoder, removes the run folders,
// says so on standard error and ends the program with status 128 + the signal number. Call
// once, before any other thread starts.
void WatchStopSignals();

// Removes the run folders of processes that no longer run. Returns how many.
int RemoveAbandonedRunFolders();
} // namespace uploader
