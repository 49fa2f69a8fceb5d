#include "common/Net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The IPv4 addresses of the interfaces that are up, loopback left out, in the interfaces'
// order, asked through the older interface-configuration ioctl: a second opinion beside the
// code's getifaddrs.
std::vector<std::string> AddressesByIoctl() {
    std::vector<std::string> out;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return out;
    std::vector<ifreq> reqs(64);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
    conf.ifc_req = reqs.data();
    if (::ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        for (size_t i = 0; i < conf.ifc_len / sizeof(ifreq); ++i) {
            ifreq flags = reqs[i];
            if (::ioctl(fd, SIOCGIFFLAGS, &flags) != 0 || !(flags.ifr_flags & IFF_UP) ||
                (flags.ifr_flags & IFF_LOOPBACK))
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(&reqs[i].ifr_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                out.push_back(text);
        }
    }
    ::close(fd);
    return out;
}

TEST_F(NetTest, SystemAddressesAreTheInterfacesIPv4WithoutLoopback) {
    std::vector<std::string> list;
    GetLocalIPList(list);
    for (const auto& a : list) {
        in_addr addr{};
        EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &addr), 1) << a;
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
    }
    // On a machine with a network interface the list is not empty, and it is the same set;
    // the first address is the first interface's, by the second opinion too.
    const std::vector<std::string> second = AddressesByIoctl();
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()),
              std::set<std::string>(second.begin(), second.end()));
    EXPECT_EQ(FirstLocalIP(), second.empty() ? std::string("127.0.0.1") : second.front());
}
} // namespace
