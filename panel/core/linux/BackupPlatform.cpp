#include "panel/core/BackupPlatform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace panel {

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::unique_ptr<FileLock> FileLock::TryLock(const std::string& path, Outcome& outcome,
                                            std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        outcome = Outcome::Failed;
        error = "Cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        outcome = err == EWOULDBLOCK ? Outcome::Busy : Outcome::Failed;
        error = "Cannot lock " + path + ": " + std::strerror(err);
        return nullptr;
    }
    outcome = Outcome::Locked;
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
    ::close(fd_);
}

} // namespace panel
