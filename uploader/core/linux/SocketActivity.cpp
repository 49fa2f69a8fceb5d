#include "uploader/core/SocketActivity.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace uploader {
bool SocketBytesMoved(int64_t socket, uint64_t& received, uint64_t& sent) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (socket < 0 ||
        ::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    received = info.tcpi_bytes_received;
    sent = info.tcpi_bytes_acked;
    return true;
}
} // namespace uploader
