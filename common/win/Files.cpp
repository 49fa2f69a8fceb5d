// Putting files in place on Windows: write a temporary file beside the target, flush it, then
// ReplaceFileW (keeps the target's security and attributes) or MoveFileExW for a new file.
#include "common/Files.h"

#include "common/Helpers.h"
#include "common/win/Wide.h"

#include <sddl.h>

#include <memory>
#include <system_error>
#include <vector>

namespace th {
namespace {
[[noreturn]] void Throw(DWORD err, const std::string& what) {
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            what + ": " + win::ErrorText(err));
}

std::wstring WidePath(const std::string& path, const char* what) {
    try {
        return win::Widen(path);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), std::string(what) + path);
    }
}
} // namespace

namespace {
// A security descriptor that lets only the system, the administrators and this process's user
// at a file: what mode 0600 means here, where a new file otherwise takes the folder's
// inherited rights (often readable by every user).
class OwnerOnly {
public:
    explicit OwnerOnly(const std::string& what) {
        win::Handle token;
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
            Throw(::GetLastError(), what);
        token.Reset(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user(size ? size : 1);
        if (!::GetTokenInformation(token.Get(), TokenUser, user.data(), size, &size))
            Throw(::GetLastError(), what);
        LPWSTR sid = nullptr;
        if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
            Throw(::GetLastError(), what);
        const std::wstring sddl =
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &sd_, nullptr))
            Throw(::GetLastError(), what);
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = sd_;
        attributes_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() { ::LocalFree(sd_); }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Writes content to a new temporary file beside target, flushed to the disk. Returns its name.
// A mode that gives the group and others nothing makes the file the owner's alone.
std::wstring WriteTemporary(const std::wstring& target, std::string_view content,
                            const std::string& what, unsigned mode) {
    std::unique_ptr<OwnerOnly> ownerOnly;
    if ((mode & 077) == 0)
        ownerOnly = std::make_unique<OwnerOnly>(what);
    std::wstring tmp;
    win::Handle file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        tmp =
            target + win::Widen(".tmp-" + RandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789"));
        file.Reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0,
                                 ownerOnly ? ownerOnly->Get() : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file && ::GetLastError() != ERROR_FILE_EXISTS)
            Throw(::GetLastError(), what);
    }
    if (!file)
        Throw(ERROR_FILE_EXISTS, what);
    auto fail = [&](DWORD err) {
        file.Reset();
        ::DeleteFileW(tmp.c_str());
        Throw(err, what);
    };
    size_t done = 0;
    while (done < content.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.Get(), content.data() + done, chunk, &written, nullptr))
            fail(::GetLastError());
        if (written == 0)
            fail(ERROR_WRITE_FAULT);
        done += written;
    }
    if (!::FlushFileBuffers(file.Get()))
        fail(::GetLastError());
    return tmp;
}
} // namespace

void WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    // A replaced file keeps its own security; a new one takes the folder's inherited rights,
    // or the owner's alone for a private mode.
    const std::string what = "Cannot write " + path;
    const std::wstring target = WidePath(path, "Cannot write ");
    const std::wstring tmp = WriteTemporary(target, content, what, mode);
    bool replaced;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // ReplaceFileW would put the file in the folder's place, contents and all.
        ::DeleteFileW(tmp.c_str());
        Throw(ERROR_ACCESS_DENIED, what);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES)
        replaced = ::ReplaceFileW(target.c_str(), tmp.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    else
        replaced = ::MoveFileExW(tmp.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!replaced) {
        DWORD err = ::GetLastError();
        if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The old file is already gone from its name: the new one must take it, and is
            // never deleted while it is the only copy.
            if (::MoveFileExW(tmp.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return;
            err = ::GetLastError();
            throw std::system_error(static_cast<int>(err), std::system_category(),
                                    what + ": " + win::ErrorText(err) + "; the new content is in " +
                                        win::Narrow(tmp));
        }
        ::DeleteFileW(tmp.c_str());
        Throw(err, what);
    }
}

bool CreateFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
    const std::string what = "Cannot write " + path;
    const std::wstring target = WidePath(path, "Cannot write ");
    const std::wstring tmp = WriteTemporary(target, content, what, mode);
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything has the name.
    if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        return false;
    Throw(err, what);
}

void SyncFile(const std::string& path) {
    win::Handle file(::CreateFileW(WidePath(path, "Cannot open ").c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        Throw(::GetLastError(), "Cannot open " + path);
    if (!::FlushFileBuffers(file.Get()))
        Throw(::GetLastError(), "Cannot write " + path);
}

void SyncFolder(const std::string& /*path*/) {
    // Windows cannot flush a folder; the renames above are written through instead.
}
} // namespace th

int64_t FileSizeOf(const std::string& fileName) {
    const std::string what = "Cannot open file " + fileName;
    std::wstring name;
    try {
        name = th::win::Widen(fileName);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), what);
    }
    // Others may go on reading and writing it. A folder cannot be opened this way.
    th::win::Handle file(::CreateFileW(name.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        th::Throw(::GetLastError(), what);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.Get(), &size))
        th::Throw(::GetLastError(), what);
    return static_cast<int64_t>(size.QuadPart);
}
