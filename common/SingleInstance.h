// One interactive instance per user: an flock on a per-user lock file. The lock goes with
// the process, so a crash never blocks the next start.
#pragma once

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
    int fd_ = -1;
    bool alreadyExists_ = false;
};
} // namespace th
