// Listening sockets on Windows: the system's TCP tables with the owning process of each.
#include "common/Listeners.h"

#include "common/win/Wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <set>
#include <vector>

namespace th {
namespace {
// The processes that listen on port over IPv4 and IPv6.
std::set<DWORD> ListeningPids(uint16_t port) {
    std::set<DWORD> pids;
    for (ULONG family : {AF_INET, AF_INET6}) {
        std::vector<unsigned char> buf;
        DWORD size = 0;
        DWORD rc = ERROR_INSUFFICIENT_BUFFER;
        // The table may grow between two calls; a few tries are enough.
        for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
            buf.resize(size ? size : 4096);
            size = static_cast<DWORD>(buf.size());
            rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_LISTENER, 0);
        }
        if (rc != NO_ERROR)
            continue;
        if (family == AF_INET) {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port)
                    pids.insert(t->table[i].dwOwningPid);
        } else {
            const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port)
                    pids.insert(t->table[i].dwOwningPid);
        }
    }
    return pids;
}

// The program's file name without its folder, e.g. "httpd.exe"; empty when it cannot be told.
std::string ProgramOf(DWORD pid) {
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    wchar_t path[MAX_PATH * 2];
    DWORD n = MAX_PATH * 2;
    if (!::QueryFullProcessImageNameW(process.Get(), 0, path, &n))
        return {};
    std::string full = win::Narrow(path, n);
    size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? full : full.substr(slash + 1);
}
} // namespace

std::vector<PortHolder> PortHolders(uint16_t port) {
    std::vector<PortHolder> out;
    for (DWORD pid : ListeningPids(port))
        out.push_back({static_cast<int>(pid), ProgramOf(pid)});
    return out;
}

// Windows has no sessions of that kind (the service manager tracks its services' readiness),
// so any listener on the port counts.
bool SessionListensOn(int /*sid*/, uint16_t port) {
    return !ListeningPids(port).empty();
}

} // namespace th
