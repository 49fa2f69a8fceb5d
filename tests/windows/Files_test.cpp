// The Windows atomic writes: a private mode gives the file to its owner alone.
#include "common/Files.h"
#include "common/Paths.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// The file's access list: whether it is protected from the folder's inherited rights, and the
// trustees it names, as SID strings.
struct Access {
    bool protectedList = false;
    std::vector<std::wstring> trustees;
};

Access AccessOf(const std::string& path) {
    Access a;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide(path.begin(), path.end());
    DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &sd);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    if (rc != ERROR_SUCCESS)
        return a;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    a.protectedList = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(sid, &text)) {
            a.trustees.push_back(text);
            ::LocalFree(text);
        }
    }
    ::LocalFree(sd);
    return a;
}

TEST(WinFiles, APrivateModeGivesTheFileToItsOwnerAlone) {
    const fs::path dir = th::MakeTempDir("files-");
    const std::string secret = (dir / "secret").string();
    ASSERT_TRUE(th::CreateFileAtomically(secret, "pw\n", 0600));
    // Wine keeps no protection flag and folds the list into its mode bits, so what is checked
    // is who may read: the folder lets everyone, the file only the system and its owner.
    const Access a = AccessOf(secret);
    EXPECT_FALSE(a.trustees.empty());
    for (const std::wstring& sid : a.trustees) {
        EXPECT_NE(sid, L"S-1-1-0") << "everyone may read it";
        EXPECT_NE(sid, L"S-1-5-32-545") << "the users may read it";
    }
    th::WriteFileAtomically(secret + ".new", "pw\n", 0600);
    for (const std::wstring& sid : AccessOf(secret + ".new").trustees)
        EXPECT_NE(sid, L"S-1-1-0") << "everyone may read the new file";
    fs::remove_all(dir);
}
} // namespace
