// Listening sockets from /proc/net/tcp{,6} and the descriptors in /proc/<pid>/fd.
#include "common/Listeners.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace th {
namespace {

// The state column is hexadecimal text; 0A is 10, TCP_LISTEN.
constexpr const char* kListen = "0A";

// Collects the inodes of sockets listening on port, on whatever address, from both the IPv4 and
// IPv6 tables. A table that cannot be opened yields no lines and so adds nothing.
std::set<unsigned long> ListeningInodes(uint16_t port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                  timeout >> inode))
                continue;
            // Address and port are both hexadecimal, split at the last colon: "0100007F:1F90"
            // gives 0x1F90, port 8080.
            size_t colon = local.rfind(':');
            if (state != kListen || colon == std::string::npos)
                continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(std::strtoul(inode.c_str(), nullptr, 10));
        }
    }
    return inodes;
}

std::vector<int> AllPids() {
    std::vector<int> pids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Process folders are wholly numeric; the end check drops entries such as "self".
            if (pid > 0 && end && *end == '\0')
                pids.push_back(static_cast<int>(pid));
        }
        ::closedir(d);
    }
    return pids;
}

// The session id of pid (field 6 of its stat line), or -1.
int SessionOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name in parentheses may itself hold blanks and ')', so fields are counted from
    // the last ')': "42 (a) b) S 1 42 42" leaves "S 1 42 42".
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream f(line.substr(close + 1));
    std::string state;
    int ppid = 0, pgrp = 0, session = -1;
    f >> state >> ppid >> pgrp >> session;
    return session;
}

// Whether pid holds one of inodes; nullopt when its descriptors cannot be read.
std::optional<bool> HoldsOneOf(int pid, const std::set<unsigned long>& inodes) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // ENOENT means the process ended after it was listed, so it holds nothing; other failures,
    // such as a lack of permission, leave the answer unknown.
    if (!d)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // readlink adds no terminator, hence the byte held back. A socket's link reads
        // "socket:[12345]", with the inode to match.
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::string ProgramOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

std::vector<PortHolder> PortHolders(uint16_t port) {
    std::vector<PortHolder> out;
    const auto inodes = ListeningInodes(port);
    if (inodes.empty())
        return out;
    for (int pid : AllPids())
        if (HoldsOneOf(pid, inodes).value_or(false))
            out.push_back({pid, ProgramOf(pid)});
    // Something listens but no holder could be identified: a single entry with pid 0 and an empty
    // name tells this apart from a free port.
    if (out.empty())
        out.push_back({0, {}});
    return out;
}

bool SessionListensOn(int sid, uint16_t port) {
    const auto inodes = ListeningInodes(port);
    if (inodes.empty())
        return false;
    bool unreadable = false, member = false;
    for (int pid : AllPids()) {
        if (SessionOf(pid) != sid)
            continue;
        member = true;
        auto holds = HoldsOneOf(pid, inodes);
        if (!holds)
            unreadable = true;
        else if (*holds)
            return true;
    }
    // The port has a listener and some member's descriptors could not be read, so the session gets
    // the benefit of the doubt. A session without members never does.
    return member && unreadable;
}

} // namespace th
