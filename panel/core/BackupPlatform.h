// The few operating-system calls the backup and restore need beyond the standard library.
#pragma once

#include <ctime>
#include <memory>
#include <string>

namespace panel {
// Broken-down local time (thread-safe).
std::tm LocalTime(std::time_t t);

// An exclusive advisory lock on a file, held until the object goes (also when the process
// dies). Two opens of the file conflict also within one process.
class FileLock {
public:
    enum class Outcome { Locked, Busy, Failed };
    // Opens path (created with mode 0644 when missing and the folder allows it; an existing
    // one is opened for reading, so an account without write access still takes it) and
    // tries to lock it without waiting. error gets the reason of Failed.
    static std::unique_ptr<FileLock> TryLock(const std::string& path, Outcome& outcome,
                                             std::string& error);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};
} // namespace panel
