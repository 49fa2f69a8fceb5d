// How many bytes a connected TCP socket has moved so far, the answer's head included: the
// HTTP client's stall limit counts every byte, while the library reports only the body.
#pragma once

#include <cstdint>

namespace uploader {
// Bytes received on the socket and bytes the peer acknowledged; false when the system does
// not tell (the caller then counts what the library reports).
bool SocketBytesMoved(int64_t socket, uint64_t& received, uint64_t& sent);

// The HTTP client opens its connections' sockets itself, so that a call can find the socket
// its connection uses (a new or a kept one) by the local port the library names.
// A socket not inherited by started programs; -1 when it cannot be made.
int64_t OpenClientSocket(int family, int type, int protocol);
void CloseClientSocket(int64_t socket);
// The local and the remote port of a connected socket; false when it cannot be told.
bool SocketPorts(int64_t socket, int& local, int& remote);
} // namespace uploader
