// Who listens on a TCP port: read from the system's socket tables, without connecting (a
// connection would show up in the server's log as an aborted session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace th {

struct PortHolder {
    int pid = 0;         // 0: a listener exists, its process could not be told
    std::string program; // the process's name, e.g. "python3"
};

// The processes that listen on TCP port (IPv4 or IPv6, any address); empty when none.
std::vector<PortHolder> PortHolders(uint16_t port);

// True when a process of the session sid (a service started in a session of its own)
// listens on port, on whatever address. When no descriptors of that session can be read
// (another account's processes), any listener on the port counts.
bool SessionListensOn(int sid, uint16_t port);

// The last lines (at most maxLines, at most maxBytes read from the end) of a text file;
// empty when it cannot be read.
std::string LastLines(const std::string& path, size_t maxLines, size_t maxBytes = 16384);

} // namespace th
