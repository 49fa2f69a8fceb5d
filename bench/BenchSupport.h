// What the benchmarks share: files of random bytes, HTTP clients, peak memory, and the
// processor time of this process and of a server's processes (read from /proc), the cost of
// a request where rates on a shared machine are noisy.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace th::bench {

// A file of `size` random bytes (the same ones each time), which no compression shortens.
inline void MakeFile(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    std::mt19937_64 rng(42);
    for (int64_t done = 0; done < size;) {
        for (auto& w : block)
            w = rng();
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, 1 << 20));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<int64_t>(n);
    }
    ::close(fd);
}

// Peak resident memory of this process so far, in KiB.
inline long PeakKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A client of 127.0.0.1:port that keeps its connection, with the benchmarks' time limits.
inline httplib::Client KeptAliveClient(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    return c;
}

struct ProcessTimes {
    pid_t parent = 0;
    double own = 0;      // user and system seconds
    double children = 0; // of its ended children that it waited for
};

inline bool ReadProcessTimes(const std::string& statPath, ProcessTimes& out) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields after it are numbers.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long v[15] = {};
    fields >> state;
    for (long long& x : v)
        fields >> x;
    if (!fields)
        return false;
    // After the state: ppid first, utime/stime 11th/12th, cutime/cstime 13th/14th.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.parent = static_cast<pid_t>(v[0]);
    out.own = static_cast<double>(v[10] + v[11]) / tick;
    out.children = static_cast<double>(v[12] + v[13]) / tick;
    return true;
}

// This process, all its threads.
inline double ProcessorSecondsOfSelf() {
    ProcessTimes t;
    return ReadProcessTimes("/proc/self/stat", t) ? t.own : 0;
}

// A server and the worker processes it started, the ended ones included.
inline double ProcessorSecondsOfServer(pid_t server) {
    double total = 0;
    ProcessTimes t;
    if (ReadProcessTimes("/proc/" + std::to_string(server) + "/stat", t))
        total += t.own + t.children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (ReadProcessTimes(entry.path().string() + "/stat", t) && t.parent == server)
            total += t.own;
    }
    return total;
}

} // namespace th::bench
