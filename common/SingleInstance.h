// One interactive instance per user (Linux: an flock on a per-user lock file; Windows: a named
// mutex). The lock goes with the process, so a crash never blocks the next start.
#pragma once

#include <cstdint>
#include <string>

namespace th {
class SingleInstance {
public:
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // True when another process of this user holds the lock (ERROR_ALREADY_EXISTS).
    bool AlreadyExists() const { return alreadyExists_; }

private:
    std::intptr_t handle_ = -1; // the lock file's descriptor, or the mutex; -1: none
    bool alreadyExists_ = false;
};
} // namespace th
