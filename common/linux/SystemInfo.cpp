#include "common/SystemInfo.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace th {
namespace {
std::mutex gMutex;
std::string gMemInfo = "/proc/meminfo";
std::string gStatus = "/proc/self/status";

// The number after "<field>:" in a /proc text file, or nullopt.
std::optional<uint64_t> ProcField(const std::string& file, std::string_view field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view v(line);
        if (v.size() <= field.size() || v.substr(0, field.size()) != field ||
            v[field.size()] != ':')
            continue;
        v.remove_prefix(field.size() + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p == v.data())
            return std::nullopt;
        return n;
    }
    return std::nullopt;
}
} // namespace

std::optional<uint64_t> AvailableMemory() {
    std::string file;
    {
        std::lock_guard lock(gMutex);
        file = gMemInfo;
    }
    auto kb = ProcField(file, "MemAvailable");
    if (!kb || *kb > UINT64_MAX / 1024)
        return std::nullopt;
    return *kb * 1024;
}

void ReturnFreeMemory() {
    ::malloc_trim(0);
}

void PreferReturningMemory() {
    // Fixed thresholds turn off glibc's sliding ones, which after one large block keep up to
    // twice its size at the top of every thread's heap, where malloc_trim does not reach.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void SetMemInfoFile(const std::string& path) {
    std::lock_guard lock(gMutex);
    gMemInfo = path.empty() ? "/proc/meminfo" : path;
}

bool DebuggerPresent() {
    std::string file;
    {
        std::lock_guard lock(gMutex);
        file = gStatus;
    }
    auto pid = ProcField(file, "TracerPid");
    return pid && *pid != 0;
}

void SetProcStatusFile(const std::string& path) {
    std::lock_guard lock(gMutex);
    gStatus = path.empty() ? "/proc/self/status" : path;
}

void DebugOutput(const std::string& text) {
    // One write per line so that lines of different threads do not interleave.
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
} // namespace th
