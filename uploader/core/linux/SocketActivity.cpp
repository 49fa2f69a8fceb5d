/*
 * Linux helpers that read the kernel's byte counters of a TCP connection, open and close
 * descriptors, and look up the port at each end. Descriptors travel as 64-bit integers, and a
 * negative one means no socket: the queries then answer false and closing does nothing.
 */
#include "uploader/core/SocketActivity.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace uploader {
bool SocketBytesMoved(int64_t socket, uint64_t& received, uint64_t& sent) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // An older kernel fills less of tcp_info, so the returned length must reach past the received
    // counter; the acknowledged counter lies before it and is then covered too. On false the
    // outputs keep their old values.
    if (socket < 0 ||
        ::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    received = info.tcpi_bytes_received;
    // Counts what the peer has acknowledged, so bytes still waiting in the send buffer are not in
    // it.
    sent = info.tcpi_bytes_acked;
    return true;
}

int64_t OpenClientSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void CloseClientSocket(int64_t socket) {
    if (socket >= 0)
        ::close(static_cast<int>(socket));
}

namespace {
int PortOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}
} // namespace

bool SocketPorts(int64_t socket, int& local, int& remote) {
    sockaddr_storage mine{}, peer{};
    socklen_t mineLen = sizeof mine, peerLen = sizeof peer;
    const int fd = static_cast<int>(socket);
    if (socket < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return false;
    local = PortOf(mine);
    remote = PortOf(peer);
    return true;
}
} // namespace uploader
