// One interactive instance per logon: a named mutex without a namespace prefix (so one per
// session). It goes with the process, so a crash never blocks the next start.
#include "common/SingleInstance.h"

#include "common/SystemInfo.h"
#include "common/win/Wide.h"

#include <system_error>

namespace th {
SingleInstance::SingleInstance(const std::string& name) {
    // A backslash would name a namespace; the name is one plain object name.
    std::string plain = name.empty() ? std::string("instance") : name;
    for (char& c : plain)
        if (c == '\\')
            c = '_';
    std::wstring wide;
    try {
        wide = win::Widen(plain);
    } catch (const std::system_error& e) {
        DebugOutput(std::string("Single-instance check skipped: ") + e.what());
        return;
    }
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide.c_str());
    DWORD err = ::GetLastError();
    if (!mutex) {
        // Not being able to tell must not stop the start.
        DebugOutput("Single-instance check skipped: cannot create the mutex " + plain + ": " +
                    win::ErrorText(err));
        return;
    }
    if (err == ERROR_ALREADY_EXISTS) {
        alreadyExists_ = true;
        ::CloseHandle(mutex);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

SingleInstance::~SingleInstance() {
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
} // namespace th
