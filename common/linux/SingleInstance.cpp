/*
 * Takes an exclusive flock on a file in the runtime folder and keeps it until destruction; a lock
 * held elsewhere sets alreadyExists_, while other failures are only logged.
 */
#include "common/SingleInstance.h"

#include "common/Paths.h"
#include "common/SystemInfo.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace th {
SingleInstance::SingleInstance(const std::string& name) {
    // The name becomes one file name in the user's runtime folder.
    std::string file = name.empty() ? std::string("instance") : name;
    // A slash would lead into another folder: "a/b" becomes "a_b", and so shares its lock with
    // that name.
    for (char& c : file)
        if (c == '/')
            c = '_';
    std::string path;
    try {
        path = RuntimeDir() + file + ".lock";
    } catch (const std::exception& e) {
        // Without a place for the lock we cannot tell; let this instance run.
        DebugOutput(std::string("Single-instance check skipped: ") + e.what());
        return;
    }
    // O_CLOEXEC keeps an exec'd child from inheriting the descriptor and holding the lock after
    // this process ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        DebugOutput("Single-instance check skipped: cannot open " + path + ": " +
                    std::strerror(errno));
        return;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            alreadyExists_ = true;
        else
            DebugOutput("Single-instance check skipped: cannot lock " + path + ": " +
                        std::strerror(errno));
        ::close(fd);
        return;
    }
    // Stays open, since closing it releases the lock.
    handle_ = fd;
}

SingleInstance::~SingleInstance() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}
} // namespace th
