#include "common/Net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {
class NetTest : public ::testing::Test {
protected:
    void TearDown() override { th::SetLocalAddressSource(nullptr); }
};

TEST_F(NetTest, ListsTheSourcesAddressesAndPicksTheFirst) {
    struct Case {
        std::vector<std::string> addresses;
        std::string first;
    } cases[] = {
        {{"192.168.1.10", "10.0.0.5"}, "192.168.1.10"},
        {{"172.16.0.2"}, "172.16.0.2"},
        {{}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        th::SetLocalAddressSource([&] { return c.addresses; });
        std::vector<std::string> list{"kept"};
        GetLocalIPList(list);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.addresses.begin(), c.addresses.end());
        EXPECT_EQ(list, want);
        EXPECT_EQ(FirstLocalIP(), c.first);
    }
}

TEST_F(NetTest, SystemAddressesAreIPv4WithoutLoopback) {
    std::vector<std::string> list;
    GetLocalIPList(list);
    for (const auto& a : list) {
        in_addr addr{};
        EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &addr), 1) << a;
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
    }
    EXPECT_EQ(FirstLocalIP(), list.empty() ? "127.0.0.1" : list.front());
}
} // namespace
