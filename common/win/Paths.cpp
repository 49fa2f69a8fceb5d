// Folders on Windows: the executable's folder, the user's temporary folder and the known
// per-user folders. Paths use backslashes and end in one.
#include "common/Paths.h"

#include "common/Helpers.h"
#include "common/win/Wide.h"

#include <shlobj.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace th {
namespace {
// Finds the program's, temporary and per-user folders through Windows calls, and makes uniquely
// named files and folders. Folder results pass through WithSlash, so a caller can append a file
// name directly. Failures are thrown, except in ProgramFolder, which falls back to the current
// folder. The only shared state is the program folder override, read and written under this mutex.
std::mutex gMutex;
// Empty means no override is set, and ProgramFolder then asks Windows on each call.
std::string gProgramFolder;

// An empty string becomes a lone backslash, the root of the current drive, so callers that can
// hold an empty path must deal with it first.
std::string WithSlash(std::string s) {
    if (s.empty() || (s.back() != '\\' && s.back() != '/'))
        s += '\\';
    return s;
}

[[noreturn]] void Throw(DWORD err, const std::string& what) {
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            what + ": " + win::ErrorText(err));
}

std::string KnownFolder(REFKNOWNFOLDERID id, const char* what) {
    wchar_t* path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
    // The text is copied out before the buffer is freed, and the buffer is freed on failure too.
    std::string out = SUCCEEDED(hr) && path ? win::Narrow(path, wcslen(path)) : std::string();
    ::CoTaskMemFree(path);
    if (out.empty())
        throw std::runtime_error(std::string("Cannot find the folder ") + what + " of this user");
    return WithSlash(out);
}

// A random name that is free in folder: made with create(path), which fails with
// ERROR_ALREADY_EXISTS / ERROR_FILE_EXISTS when the name is taken.
template <typename Create>
std::string MakeUnique(const std::string& folder, const std::string& prefix, Create create,
                       const char* what) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string path =
            WithSlash(folder) + prefix + RandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789");
        // Creating is itself the test for a free name, so no other process can take the name
        // between a check and its use.
        if (create(win::Widen(path)))
            return path;
        DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS)
            Throw(err, std::string("Cannot create a temporary ") + what + " in " + folder);
    }
    Throw(ERROR_FILE_EXISTS, std::string("Cannot create a temporary ") + what + " in " + folder);
}
} // namespace

std::string ProgramFolder() {
    {
        std::lock_guard lock(gMutex);
        if (!gProgramFolder.empty())
            return gProgramFolder;
    }
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return ".\\";
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, 260 to 520 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    std::string exe = win::Narrow(buf);
    return WithSlash(exe.substr(0, exe.find_last_of("\\/")));
}

void SetProgramFolder(const std::string& folder) {
    std::lock_guard lock(gMutex);
    gProgramFolder = folder.empty() ? std::string() : WithSlash(folder);
}

std::string UserTempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    // The buffer holds 262 characters with the terminator, so a path has at most 261. A larger n
    // is the size needed, and buf then holds no path.
    if (n == 0 || n > MAX_PATH + 1)
        throw std::runtime_error("Cannot find the temporary folder of this user");
    return WithSlash(win::Narrow(buf, n));
}

// The temporary folder of a Windows user is already that user's own.
std::string PrivateTempDir() {
    return UserTempDir();
}

std::string MakeTempDir(const std::string& prefix) {
    return WithSlash(MakeUnique(
        PrivateTempDir(), prefix,
        [](const std::wstring& p) { return ::CreateDirectoryW(p.c_str(), nullptr) != FALSE; },
        "folder"));
}

// The file is left empty and closed; the caller reopens it by the returned path and removes it.
std::string MakeTempFile(const std::string& folder, const std::string& prefix) {
    return MakeUnique(
        folder, prefix,
        [](const std::wstring& p) {
            HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return false;
            ::CloseHandle(h);
            return true;
        },
        "file");
}

// %APPDATA%: settings that roam with the user.
std::string ConfigHome() {
    return KnownFolder(FOLDERID_RoamingAppData, "AppData\\Roaming");
}

// %LOCALAPPDATA%: state of this computer.
std::string StateHome() {
    return KnownFolder(FOLDERID_LocalAppData, "AppData\\Local");
}

std::string RuntimeDir() {
    return PrivateTempDir();
}
} // namespace th
