// The few operating-system calls the backup and restore need beyond the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace panel {
// Broken-down local time (thread-safe).
std::tm LocalTime(std::time_t t);

// What the archive keeps of a file, read with one call.
struct FileFacts {
    bool regular = false;
    uint64_t size = 0;
    std::time_t mtime = 0;
    uint32_t mode = 0; // Unix type and permission bits
};
// The facts of the file at path itself (a link is not followed): 0, or the system error.
int StatFile(const std::string& path, FileFacts& facts);

// The owner and permissions of a file or folder, for giving a restored tree the owner of the
// one it replaces.
struct Ownership {
    long uid = -1; // -1: unknown
    long gid = -1;
    uint32_t mode = 0; // permission bits (0777)
    bool directory = false;
    bool inheritsGroup = false; // a folder whose new entries take its group (set-gid)
};
// The ownership of path (a link is followed): 0, or the system error.
int StatOwnership(const std::string& path, Ownership& ownership);
// Files this process creates belong to uid and gid as they are (its effective user and group).
bool CreatesFilesAs(long uid, long gid);
// Gives path itself (a link is not followed) the owner uid and group gid (-1: unchanged), only
// when running as root: anyone else's files are theirs already. Throws std::system_error.
void GiveOwner(const std::string& path, long uid, long gid);
// 0 when path is a file this process may run, otherwise the system error.
int CheckExecutable(const std::string& path);

// A file read by position; several threads may read it at once.
class InputFile {
public:
    // Throws std::system_error naming the file. onlyRegular: a link in the last part of the
    // path is not followed and anything but a regular file is refused (ELOOP, EINVAL), so that
    // a file swapped for a link or a pipe after it was listed is neither read nor waited on.
    explicit InputFile(const std::string& path, bool onlyRegular = false);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to n bytes at offset; fewer only at the end of the file. Throws std::system_error.
    size_t ReadAt(uint64_t offset, void* buffer, size_t n) const;
    // The size of the open file. Throws std::system_error.
    uint64_t Size() const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// A new file, written by position, private (mode 0600) until Finish gives it its attributes.
class OutputFile {
public:
    // exclusive: fails when path exists; otherwise an existing file is truncated. Throws
    // std::system_error naming the file.
    OutputFile(const std::string& path, bool exclusive);
    ~OutputFile(); // closes without Finish: the file keeps what was written
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Writes all n bytes at offset. Throws std::system_error (ENOSPC, ...).
    void WriteAt(uint64_t offset, const void* data, size_t n);
    // Starts writing a written range to the disk without waiting, so that a later sync of
    // the whole file has little left to do. Errors show at that sync.
    void StartWriteBack(uint64_t offset, size_t n);
    // Gives the file its owner (uid/gid >= 0, and only when running as root), mode (when >= 0)
    // and modification time (when > 0), then closes it. Throws std::system_error.
    void Finish(long uid = -1, long gid = -1, int mode = -1, std::time_t mtime = 0);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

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
