#include "common/SystemInfo.h"

#include "common/win/Wide.h"

#include <malloc.h>

namespace th {
std::optional<uint64_t> AvailableMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return std::nullopt;
    return status.ullAvailPhys;
}

// The system answers these directly; there are no files to read instead.
void SetMemInfoFile(const std::string& /*path*/) {}
void SetProcStatusFile(const std::string& /*path*/) {}

void ReturnFreeMemory() {
    ::_heapmin();
}

// The Windows heap decommits freed blocks by itself.
void PreferReturningMemory() {}

bool DebuggerPresent() {
    return ::IsDebuggerPresent() != FALSE;
}

void DebugOutput(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::wstring wide;
    try {
        wide = win::Widen(line);
    } catch (...) {
        wide = L"(a line that is not valid UTF-8)\n";
    }
    ::OutputDebugStringW(wide.c_str());
    // A console program (tests, the command-line modes) shows it too; one write per line.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}
} // namespace th
