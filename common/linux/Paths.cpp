/*
 * Works out the folders the program uses and creates its temporary files and folders. Folder paths
 * come back with a trailing slash, so a name can be appended directly. Environment variables are
 * read afresh on each call and win over the fallbacks; only the program folder can be set from
 * code, and a mutex guards that setting. Temporary folders go below one folder per user, which is
 * created if needed and checked on each request, so those calls can throw.
 */
#include "common/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace th {
namespace {
std::mutex gMutex;
// Empty means no override is set; guarded by gMutex.
std::string gProgramFolder;

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::string Home() {
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// A 0700 folder owned by us; refuses one that someone else made.
std::string EnsurePrivateDir(const std::string& path) {
    // An existing entry is accepted here only because the checks below decide whether it can be
    // used.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "Cannot create folder " + path);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even if it
    // points to a folder of ours.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        throw std::runtime_error("Folder " + path + " is not a private folder of this user");
    // Others must not read or plant files in it; a folder we cannot close is not used.
    if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot make folder " + path + " private");
    return WithSlash(path);
}
} // namespace

std::string ProgramFolder() {
    {
        std::lock_guard lock(gMutex);
        if (!gProgramFolder.empty())
            return gProgramFolder;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return WithSlash(std::filesystem::current_path().string());
    return WithSlash(exe.parent_path().string());
}

void SetProgramFolder(const std::string& folder) {
    std::lock_guard lock(gMutex);
    // An empty folder clears the override, and ProgramFolder goes back to the executable's own
    // folder.
    gProgramFolder = folder.empty() ? std::string() : WithSlash(folder);
}

std::string UserTempDir() {
    if (const char* t = std::getenv("TMPDIR"); t && *t)
        return WithSlash(t);
    return "/tmp/";
}

std::string PrivateTempDir() {
    return EnsurePrivateDir(UserTempDir() + "tessar-" + std::to_string(getuid()));
}

std::string MakeTempDir(const std::string& prefix) {
    std::string tmpl = PrivateTempDir() + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create a temporary folder in " + PrivateTempDir());
    return WithSlash(buf.data());
}

std::string MakeTempFile(const std::string& folder, const std::string& prefix) {
    std::string tmpl = WithSlash(folder) + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create a temporary file in " + folder);
    // The file stays behind, empty, to reserve the name; removing it is left to the caller.
    close(fd);
    return buf.data();
}

std::string ConfigHome() {
    // A relative value is ignored, as if the variable were unset.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
        return WithSlash(c);
    return WithSlash(Home()) + ".config/";
}

std::string StateHome() {
    if (const char* c = std::getenv("XDG_STATE_HOME"); c && *c == '/')
        return WithSlash(c);
    return WithSlash(Home()) + ".local/state/";
}

std::string RuntimeDir() {
    if (const char* c = std::getenv("XDG_RUNTIME_DIR"); c && *c == '/')
        return WithSlash(c);
    return PrivateTempDir();
}
} // namespace th
