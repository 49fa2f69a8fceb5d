/*
 * Gives backup and restore their file access on Linux through plain system calls: facts about a
 * path, reads and writes at explicit offsets, ownership, local time and a lock between processes.
 * The functions that look at a path hand back 0 or an errno value, while the file classes throw
 * std::system_error naming the path. An output file is created private, filled in pieces, and gets
 * its owner, mode and time in Finish, which also closes it. Each class owns one descriptor and
 * closes it in its destructor.
 */
#include "panel/core/BackupPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace panel {

// Looks at the link itself, not its target, so a symbolic link comes out as not regular. The mode
// keeps the type bits: a plain 0644 file gives 0100644.
int StatFile(const std::string& path, FileFacts& facts) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    facts.regular = S_ISREG(st.st_mode);
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.mtime = st.st_mtim.tv_sec;
    facts.mode = static_cast<uint32_t>(st.st_mode) & (S_IFMT | 07777);
    return 0;
}

// Follows links, unlike StatFile. A directory with mode 02775 gives mode 0775 and inheritsGroup
// true, since the setgid bit is reported apart from the permissions.
int StatOwnership(const std::string& path, Ownership& ownership) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    ownership.uid = static_cast<long>(st.st_uid);
    ownership.gid = static_cast<long>(st.st_gid);
    ownership.mode = static_cast<uint32_t>(st.st_mode) & 0777;
    ownership.directory = S_ISDIR(st.st_mode);
    ownership.inheritsGroup = ownership.directory && (st.st_mode & S_ISGID) != 0;
    return 0;
}

bool CreatesFilesAs(long uid, long gid) {
    return uid == static_cast<long>(::geteuid()) && gid == static_cast<long>(::getegid());
}

// Without root this does nothing and reports no error. A link gets the owner itself; its target is
// left alone.
void GiveOwner(const std::string& path, long uid, long gid) {
    if (::geteuid() == 0 &&
        ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot set the owner of " + path);
}

int CheckExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

InputFile::InputFile(const std::string& path, bool onlyRegular) : path_(path) {
    // No access-time update: a backup reads every file of the site. Not blocking, so that a
    // pipe put in a file's place does not hold the open.
    const int flags = O_RDONLY | O_CLOEXEC | (onlyRegular ? O_NOFOLLOW | O_NONBLOCK : 0);
    fd_ = ::open(path.c_str(), flags | O_NOATIME);
    // The kernel grants O_NOATIME only to the file's owner or a privileged process; others get
    // EPERM and open it again without the flag.
    if (fd_ < 0 && errno == EPERM)
        fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that will be read. The
    // destructor does not run when a constructor throws, hence the close by hand.
    if (onlyRegular && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        throw std::system_error(EINVAL, std::generic_category(),
                                "Cannot read " + path + ": not a regular file");
    }
}

uint64_t InputFile::Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path_);
    return static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    ::close(fd_);
}

// Returns less than n only at the end of the file: with 100 bytes, offset 90 and n 20, the first
// pread gives 10, the next 0, and the result is 10. The descriptor's own position is not moved.
size_t InputFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_, static_cast<char*>(buffer) + got, n - got,
                            static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw std::system_error(errno, std::generic_category(), "Cannot read " + path_);
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// With exclusive an existing path is an error; otherwise its content is cut to nothing. A new file
// is at most 0600 until Finish sets the final mode.
OutputFile::OutputFile(const std::string& path, bool exclusive) : path_(path) {
    fd_ =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC), 0600);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + path);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd_, static_cast<const char*>(data) + done, n - done,
                             static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as an I/O error, or the loop would never end.
        if (w <= 0)
            throw std::system_error(w < 0 ? errno : EIO, std::generic_category(),
                                    "Cannot write " + path_);
        done += static_cast<size_t>(w);
    }
}

// Only starts the disk writes and does not wait for them; it gives no promise that the data is on
// the disk.
void OutputFile::StartWriteBack(uint64_t offset, size_t n) {
    ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(n),
                      SYNC_FILE_RANGE_WRITE);
}

void OutputFile::Finish(long uid, long gid, int mode, std::time_t mtime) {
    // err is passed by value, so the close cannot overwrite it; the -1 keeps the destructor from
    // closing the descriptor twice.
    auto fail = [&](int err) {
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(err, std::generic_category(), "Cannot write " + path_);
    };
    // Only root can give files away; anyone else's files are theirs already.
    if ((uid >= 0 || gid >= 0) && ::geteuid() == 0 &&
        ::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        fail(errno);
    // The mode comes after the owner, because a change of owner can clear the setuid and setgid
    // bits.
    if (mode >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode)) != 0)
        fail(errno);
    if (mtime > 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
        ::futimens(fd_, times); // the time is a courtesy; the content is what counts
    }
    int fd = fd_;
    fd_ = -1;
    // Some file systems report a failed write only at close. After EINTR Linux has already
    // released the descriptor, so a second close could hit another file.
    if (::close(fd) != 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + path_);
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::unique_ptr<FileLock> FileLock::TryLock(const std::string& path, Outcome& outcome,
                                            std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // flock needs no write access, so a lock file that is already there can serve even where
    // creating one is refused.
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
    // The lock belongs to this open file and ends when it is closed, also when the process dies.
    // The file itself stays: removing it could let two processes lock different files under one
    // name.
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
    ::close(fd_);
}

} // namespace panel
