// Addresses of this computer.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Appends this computer's IPv4 addresses (loopback left out) in the interfaces' order.
void GetLocalIPList(std::vector<std::string>& list);
// The first address, or "127.0.0.1" when there is none.
std::string FirstLocalIP();

namespace th {
// The platform's part: the IPv4 addresses of the interfaces that are up, loopback left out, in
// the interfaces' order.
std::vector<std::string> SystemIPv4Addresses();
// Replace where the addresses come from (tests). Empty restores the system's interfaces.
void SetLocalAddressSource(std::function<std::vector<std::string>()> source);
} // namespace th
