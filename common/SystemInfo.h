// Facts about the machine and the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace th {
// Available physical memory in bytes (MemAvailable), or nullopt when it cannot be read.
std::optional<uint64_t> AvailableMemory();
// Reads from another file than /proc/meminfo (tests). Empty restores it.
void SetMemInfoFile(const std::string& path);
// A debugger is attached (TracerPid of /proc/self/status).
bool DebuggerPresent();
// Reads the tracer from another file than /proc/self/status (tests). Empty restores it.
void SetProcStatusFile(const std::string& path);
// Hands memory the heap keeps after large frees back to the system.
void ReturnFreeMemory();
// For a long-running server: freed heap goes back to the system soon instead of being kept
// for reuse up to the size of the largest allocation seen (the allocator's default).
void PreferReturningMemory();
// Writes a line to the debug output (standard error).
void DebugOutput(const std::string& text);
} // namespace th
