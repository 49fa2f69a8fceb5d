// How many bytes a connected TCP socket has moved so far, the answer's head included: the
// HTTP client's stall limit counts every byte, while the library reports only the body.
#pragma once

#include <cstdint>

namespace uploader {
// Bytes received on the socket and bytes the peer acknowledged; false when the system does
// not tell (the caller then counts what the library reports).
bool SocketBytesMoved(int64_t socket, uint64_t& received, uint64_t& sent);
} // namespace uploader
