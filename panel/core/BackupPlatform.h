// The few operating-system calls the backup and restore need beyond the standard library.
#pragma once

#include <ctime>
#include <string>

namespace panel {
// Broken-down local time (thread-safe).
std::tm LocalTime(std::time_t t);
// Flushes a file's data to the disk, so that a rename that puts it in place never leaves an
// empty or partial file behind after a crash. Throws std::system_error naming the file.
void SyncFile(const std::string& path);
// Flushes a folder's entries (the renames made in it). Errors are ignored.
void SyncFolder(const std::string& path);
} // namespace panel
