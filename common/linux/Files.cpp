#include "common/Files.h"

#include "common/Helpers.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace th {
namespace {
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void Throw(int err, const std::string& path) {
    throw std::system_error(err, std::generic_category(), "Cannot write " + path);
}

// Writes content to a new temporary file beside path, flushed to the disk. Returns its name.
std::string WriteTemporary(const std::string& path, std::string_view content, unsigned mode) {
    std::string tmpl = path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        Throw(errno, path);
    const std::string tmp = name.data();
    auto fail = [&](int err) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        Throw(err, path);
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        fail(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0)
        fail(errno);
    return tmp;
}

// Puts tmp in place as path unless path exists: 0, EEXIST, or another error.
int RenameNoReplace(const std::string& tmp, const std::string& path) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link fails as well when path exists.
    if (::link(tmp.c_str(), path.c_str()) != 0)
        return errno;
    ::unlink(tmp.c_str());
    return 0;
}

// For a file system with neither the flag nor hard links (vfat, exfat, some network shares):
// an exclusive create, written and flushed. A reader may see it partly written there.
int CreateExclusive(const std::string& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0)
        return errno;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        ::unlink(path.c_str());
    return err;
}
} // namespace

void WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    const std::string tmp = WriteTemporary(path, content, mode);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        Throw(err, path);
    }
    SyncFolder(FolderOf(path));
}

bool CreateFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    const std::string tmp = WriteTemporary(path, content, mode);
    int err = RenameNoReplace(tmp, path);
    if (err == EPERM || err == EOPNOTSUPP) {
        ::unlink(tmp.c_str());
        err = CreateExclusive(path, content, mode);
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        if (err == EEXIST)
            return false;
        Throw(err, path);
    }
    SyncFolder(FolderOf(path));
    return true;
}

void SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw std::system_error(err, std::generic_category(), "Cannot write " + path);
}

void SyncFolder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
} // namespace th

int64_t FileSizeOf(const std::string& fileName) {
    // O_NONBLOCK: a FIFO must not hang us; it changes nothing for files.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open file " + fileName);
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw std::system_error(err, std::generic_category(), "Cannot open file " + fileName);
    // A folder is not a file (opening one for reading fails on Windows too).
    if (S_ISDIR(st.st_mode))
        throw std::system_error(EISDIR, std::generic_category(), "Cannot open file " + fileName);
    return static_cast<int64_t>(st.st_size);
}
