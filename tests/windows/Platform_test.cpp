// The smaller facilities on Windows: folders, memory, addresses, listeners.
#include "common/Listeners.h"
#include "common/Net.h"
#include "common/Paths.h"
#include "common/SystemInfo.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;

TEST(WinPaths, FoldersExistAndEndInABackslash) {
    // Kept so that the end of the test can show the override is gone again.
    const std::string exe = th::ProgramFolder();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.back(), '\\');
    EXPECT_TRUE(fs::exists(exe + "windows_Platform_test.exe")) << exe;
    for (const std::string& folder : {th::UserTempDir(), th::PrivateTempDir(), th::ConfigHome(),
                                      th::StateHome(), th::RuntimeDir()}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(folder.back(), '\\');
        EXPECT_TRUE(fs::is_directory(folder));
    }
    // The missing final backslash is added to a folder that is set by hand, and an empty string
    // brings back the real program folder. The override outlives a test, so it has to be undone.
    th::SetProgramFolder("C:\\stack");
    EXPECT_EQ(th::ProgramFolder(), "C:\\stack\\");
    th::SetProgramFolder("");
    EXPECT_EQ(th::ProgramFolder(), exe);
}

TEST(WinPaths, TemporaryFoldersAndFilesAreNewEachTime) {
    const std::string a = th::MakeTempDir("th-");
    const std::string b = th::MakeTempDir("th-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(a));
    const std::string f1 = th::MakeTempFile(a, "f-");
    const std::string f2 = th::MakeTempFile(a, "f-");
    EXPECT_NE(f1, f2);
    EXPECT_TRUE(fs::is_regular_file(f1));
    EXPECT_EQ(fs::file_size(f1), 0u);
    // A parent folder that does not exist is an error; it is not created on the way.
    EXPECT_THROW(th::MakeTempFile(a + "missing", "f-"), std::system_error);
    fs::remove_all(a);
    fs::remove_all(b);
}

TEST(WinSystemInfo, MemoryAndDebugger) {
    auto mem = th::AvailableMemory();
    ASSERT_TRUE(mem.has_value());
    // A floor of 16 MiB only rules out a nonsense answer. The debugger check below fails when this
    // test is itself run under a debugger.
    EXPECT_GT(*mem, 16u * 1024 * 1024);
    EXPECT_FALSE(th::DebuggerPresent());
}

TEST(WinNet, AddressesAreIPv4WithoutLoopback) {
    // The marker shows that existing entries survive. Found addresses therefore start at index 1,
    // and a machine without any leaves the list at one entry.
    std::vector<std::string> list{"kept"};
    GetLocalIPList(list);
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(list[0], "kept") << "the list is appended to";
    for (size_t i = 1; i < list.size(); ++i) {
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, list[i].c_str(), &a), 1) << list[i];
        EXPECT_NE(list[i].rfind("127.", 0), 0u) << list[i];
    }
    EXPECT_EQ(FirstLocalIP(), list.size() > 1 ? list[1] : "127.0.0.1");
    // An empty source forces the loopback fallback whatever the machine has. The source is shared
    // by the whole process, so the stub is replaced before the test ends.
    th::SetLocalAddressSource([] { return std::vector<std::string>{}; });
    EXPECT_EQ(FirstLocalIP(), "127.0.0.1");
    th::SetLocalAddressSource({});
}

TEST(WinListeners, TheProcessListeningOnAPortIsFound) {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    // The port stays 0, which lets the system pick a free one in bind; getsockname then reads back
    // which it was, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    EXPECT_TRUE(th::PortHolders(port).empty()) << "bound, not listening";
    ASSERT_EQ(::listen(s, 1), 0);
    auto holders = th::PortHolders(port);
    ASSERT_EQ(holders.size(), 1u);
    // Wine cannot always tell the owner (pid 0: a listener of an unknown process).
    if (holders[0].pid != 0) {
        EXPECT_EQ(holders[0].pid, static_cast<int>(::GetCurrentProcessId()));
        EXPECT_EQ(holders[0].program, "windows_Platform_test.exe");
    }
    EXPECT_TRUE(th::SessionListensOn(0, port));
    ::closesocket(s);
    // Closing the only listening socket must free the port in both lookups.
    EXPECT_TRUE(th::PortHolders(port).empty());
    EXPECT_FALSE(th::SessionListensOn(0, port));
    ::WSACleanup();
}
} // namespace
