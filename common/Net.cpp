/*
 * Lists this computer's IPv4 addresses, from a replaceable source when one is set and from the
 * system otherwise. The source is shared between threads under a mutex.
 */
#include "common/Net.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::function<std::vector<std::string>()> gSource;
} // namespace

void GetLocalIPList(std::vector<std::string>& list) {
    std::function<std::vector<std::string>()> source;
    {
        // The lock covers just the copy, so a source may itself call SetLocalAddressSource without
        // deadlock.
        std::lock_guard lock(gMutex);
        source = gSource;
    }
    std::vector<std::string> found = source ? source() : th::SystemIPv4Addresses();
    list.insert(list.end(), found.begin(), found.end());
}

std::string FirstLocalIP() {
    std::vector<std::string> list;
    GetLocalIPList(list);
    return list.empty() ? std::string("127.0.0.1") : list.front();
}

namespace th {
void SetLocalAddressSource(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock(gMutex);
    gSource = std::move(source);
}
} // namespace th
