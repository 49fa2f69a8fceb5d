/*
 * Picks an unprivileged account for the backend, hands a folder tree to it and switches the
 * process to it. WebAccountFor yields the account whose ids GiveTree and DropTo can take. GiveTree
 * walks the tree through open descriptors instead of full paths and gathers its counts in one
 * Walk. Giving files to another account needs root's rights, so it has to happen before DropTo,
 * which gives them up.
 */
#include "site/core/ServiceAccount.h"

#include "site/core/SiteError.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace site {
namespace {

constexpr const char* kFallbackAccount = "www-data";
// Deeper trees are not the site's own; they stop the walk before it runs out of descriptors.
constexpr int kMaxDepth = 64;

std::string Errno() {
    return std::strerror(errno);
}

// Owns one descriptor and closes it on every way out, throws included; a negative value stands for
// a failed open and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Walk {
    uid_t uid;
    gid_t gid;
    GivenTree result;

    // fd: an entry opened without following a link (O_PATH or a folder).
    void Own(int fd, const struct stat& st, const std::string& path) {
        if (st.st_uid == uid && st.st_gid == gid)
            return;
        // The empty path with AT_EMPTY_PATH acts on the open descriptor itself, so no name is
        // looked up again. It also works on O_PATH descriptors, which plain fchown refuses.
        if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0)
            throw SiteError("cannot give " + path + " to the backend's account: " + Errno());
        ++result.changed;
    }

    void Folder(int fd, const std::string& path, int depth) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw SiteError("cannot read " + path + ": " + Errno());
        Own(fd, st, path);
        // A folder at depth 64 still gets its owner, but its contents are left and it counts as
        // one skipped entry. Each level below the top holds two descriptors, entry and sub, so the
        // recursion keeps at most 1 + 2 * 64 = 129 open, apart from the one used for listing.
        if (depth >= kMaxDepth) {
            ++result.skipped;
            return;
        }
        std::vector<std::string> names;
        {
            // fdopendir takes over the descriptor it is given and closedir closes it, so the
            // listing uses a second one and fd stays usable for the openat calls below. The names
            // are collected first so that the listing is closed before the walk goes deeper.
            int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
            if (!dir) {
                if (listFd >= 0)
                    ::close(listFd);
                throw SiteError("cannot list " + path + ": " + Errno());
            }
            while (dirent* e = ::readdir(dir))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            ::closedir(dir);
        }
        for (const auto& name : names) {
            const std::string child = path + "/" + name;
            // O_PATH with O_NOFOLLOW opens a link itself, so the checks below see what is
            // really there, and the owner is set on that very entry even if it is swapped.
            Fd entry(::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (entry.get() < 0) {
                if (errno == ENOENT) // removed meanwhile
                    continue;
                throw SiteError("cannot open " + child + ": " + Errno());
            }
            struct stat cs {};
            if (::fstat(entry.get(), &cs) != 0)
                throw SiteError("cannot read " + child + ": " + Errno());
            if (S_ISDIR(cs.st_mode)) {
                // An O_PATH descriptor cannot be listed, so the folder is opened again for
                // reading, and device and inode numbers must match the first open.
                Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat ss {};
                // Replaced by a link or another folder between the two opens: left alone.
                if (sub.get() < 0 || ::fstat(sub.get(), &ss) != 0 || ss.st_ino != cs.st_ino ||
                    ss.st_dev != cs.st_dev) {
                    ++result.skipped;
                    continue;
                }
                Folder(sub.get(), child, depth + 1);
            } else if (S_ISREG(cs.st_mode) && cs.st_nlink == 1) {
                Own(entry.get(), cs, child);
            } else if (!(S_ISREG(cs.st_mode) && cs.st_uid == uid && cs.st_gid == gid)) {
                // A regular file with several names gets here only when its owner or group
                // differs; links and special files are counted whoever owns them.
                ++result.skipped;
            }
        }
    }
};

} // namespace

ServiceAccount WebAccountFor(const std::string& programDir) {
    struct stat st {};
    if (::stat(programDir.c_str(), &st) != 0)
        throw SiteError("cannot read the program folder " + programDir + ": " + Errno());
    std::string name = kFallbackAccount;
    if (st.st_uid != 0)
        if (const passwd* owner = ::getpwuid(st.st_uid))
            name = owner->pw_name;
    // name is a copy because this lookup may overwrite the record that getpwuid returned.
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw)
        throw SiteError("the backend's account " + name + " is missing");
    if (pw->pw_uid == 0 || pw->pw_gid == 0)
        throw SiteError("the backend's account " + name +
                        " is root or in root's group; it does not run with root's rights");
    return {pw->pw_name, pw->pw_uid, pw->pw_gid};
}

GivenTree GiveTree(const std::string& folder, uid_t uid, gid_t gid) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        throw SiteError("cannot create " + folder + ": " + ec.message());
    // The folder itself may be a link the administrator made (the files on another disk).
    Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0)
        throw SiteError("cannot open " + folder + ": " + Errno());
    Walk walk{uid, gid, {}};
    walk.Folder(top.get(), folder, 0);
    return walk.result;
}

void DropTo(const ServiceAccount& account) {
    if (account.uid == 0 || account.gid == 0)
        throw SiteError("refusing to run the backend as root");
    const std::string who = "cannot switch to the account " + account.name + ": ";
    // The order matters: the group list and group ids can be set freely only while the process has
    // root's rights, which setresuid gives up.
    if (::initgroups(account.name.c_str(), account.gid) != 0)
        throw SiteError(who + "setting its groups failed: " + Errno());
    if (::setresgid(account.gid, account.gid, account.gid) != 0)
        throw SiteError(who + "setting its group failed: " + Errno());
    // Real, effective and saved ids are all set, since a saved id of 0 would let the process go
    // back to root.
    if (::setresuid(account.uid, account.uid, account.uid) != 0)
        throw SiteError(who + "setting its user failed: " + Errno());
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != account.uid || e != account.uid || s != account.uid ||
        ::getresgid(&rg, &eg, &sg) != 0 || rg != account.gid || eg != account.gid ||
        sg != account.gid)
        throw SiteError(who + "the process kept other ids");
    const int groups = ::getgroups(0, nullptr);
    std::vector<gid_t> list(groups > 0 ? static_cast<size_t>(groups) : 0);
    if (groups < 0 || ::getgroups(groups, list.data()) != groups)
        throw SiteError(who + "its groups cannot be read: " + Errno());
    for (gid_t g : list)
        if (g == 0)
            throw SiteError(who + "it is a member of root's group");
    // Both calls are expected to fail; if either succeeds, root is still within reach and the
    // switch counts as failed.
    if (::setuid(0) == 0 || ::seteuid(0) == 0)
        throw SiteError(who + "root's rights could be taken back");
    // Kept by the kernel after setuid only while fs.suid_dumpable is 0: set it here for sure.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        throw SiteError(who + "cannot close the process to other processes: " + Errno());
}

} // namespace site
