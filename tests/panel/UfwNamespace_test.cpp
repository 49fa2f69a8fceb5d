// The firewall step of -install and -uninstall against the real ufw, enabled inside a network
// namespace of the test's own (the server) and reached from a second one (a teacher's
// computer) over a veth pair. Both ends use loopback addresses (route_localnet lets them
// cross the veth), so nothing leaves this computer and the host's own network is untouched.
// ufw keeps its files in /etc/ufw for every namespace, so each ufw run here sees private
// copies through a mount namespace of its own.
#include "panel/core/CommandLine.h"
#include "panel/core/Provisioning.h"

#include "common/KeyValueUtility.h"
#include "common/Process.h"
#include "tests/support/ChildRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kServerAddress = "127.0.100.1";
constexpr const char* kTeacherAddress = "127.0.100.2";
constexpr const char* kNamePrefix = "thfw-";
const std::vector<int> kPorts = {panel::kWebPort, panel::kFilePort};
const char* const kUpload = "upload\n";

// The files ufw changes on this computer: /etc/ufw and /etc/default/ufw.
std::map<std::string, std::string> UfwFiles() {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator("/etc/ufw", ec))
        if (e.is_regular_file())
            files[e.path()] = testsupport::ReadFile(e.path());
    files["/etc/default/ufw"] = testsupport::ReadFile("/etc/default/ufw");
    return files;
}

th::ProcessResult Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    th::ProcessSpec spec;
    spec.argv = std::move(args);
    try {
        return th::RunProcess(spec);
    } catch (const std::exception& e) {
        return {127, e.what(), ""};
    }
}

bool Alive(const std::string& pid) {
    return ::kill(std::stoi(pid), 0) == 0 || errno != ESRCH;
}

// Namespaces a run of this test left when it was killed before its TearDown.
void RemoveStaleNamespaces() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = e.path().filename();
        const size_t dash = name.rfind('-');
        if (name.rfind(kNamePrefix, 0) == 0 && dash != std::string::npos &&
            dash + 1 < name.size() && name.size() - dash < 10 &&
            name.find_first_not_of("0123456789", dash + 1) == std::string::npos &&
            !Alive(name.substr(dash + 1)))
            Ip({"netns", "delete", name});
    }
}

// Runs fn on a thread of its own inside the network namespace (setns changes only the calling
// thread); the sockets it makes stay in that namespace.
void InNamespace(const std::string& name, const std::function<void()>& fn) {
    std::string error;
    std::thread([&] {
        int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot enter the network namespace " + name + ": " + std::strerror(errno);
        } else {
            try {
                fn();
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        if (fd >= 0)
            ::close(fd);
    }).join();
    if (!error.empty())
        throw std::runtime_error(error);
}

void WriteProc(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value << "\n";
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

sockaddr_in Address(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

bool AwaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

class UfwNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: makes network namespaces and enables ufw in one";
        if (th::FindOnPath("ufw").empty() || !fs::is_directory("/etc/ufw") ||
            !fs::is_regular_file("/etc/default/ufw"))
            GTEST_SKIP() << "ufw is not installed or not on PATH (scripts/install-deps.sh "
                            "installs it)";
        hostFiles = UfwFiles();
        hadLock = fs::exists("/run/ufw.lock");
        fs::copy("/etc/ufw", dir / "ufw", fs::copy_options::recursive);
        fs::copy_file("/etc/default/ufw", dir / "default-ufw");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        oldConfig = config ? config : "";
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

        RemoveStaleNamespaces();
        const std::string pid = std::to_string(::getpid());
        server = kNamePrefix + std::string("srv-") + pid;
        teacher = kNamePrefix + std::string("tch-") + pid;
        for (const std::string& name : {server, teacher}) {
            th::ProcessResult r = Ip({"netns", "add", name});
            if (r.exitCode != 0)
                GTEST_SKIP() << "network namespaces cannot be made here (ip netns add: " << r.output
                             << ")";
            made.push_back(name);
        }
        // Made inside the namespaces: the host never sees the pair.
        const std::string serverLink = "thfw" + pid + "s", teacherLink = "thfw" + pid + "t";
        th::ProcessResult r = Ip({"link", "add", serverLink, "netns", server, "type", "veth",
                                  "peer", "name", teacherLink, "netns", teacher});
        if (r.exitCode != 0)
            GTEST_SKIP() << "no veth pair between network namespaces here (ip link add: "
                         << r.output << ")";
        for (const auto& [name, link, address] :
             {std::tuple{server, serverLink, kServerAddress},
              std::tuple{teacher, teacherLink, kTeacherAddress}}) {
            InNamespace(name, [&] {
                WriteProc("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
                WriteProc("/proc/sys/net/ipv4/conf/" + link + "/route_localnet", "1");
            });
            ASSERT_EQ(
                Ip({"-n", name, "addr", "add", std::string(address) + "/30", "dev", link}).exitCode,
                0);
            ASSERT_EQ(Ip({"-n", name, "link", "set", link, "up"}).exitCode, 0);
        }
        InNamespace(server, [&] {
            for (int port : kPorts) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = Address(kServerAddress, port);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::listen(fd, 8) != 0)
                    throw std::runtime_error("cannot listen on port " + std::to_string(port) +
                                             ": " + std::strerror(errno));
                listeners[port] = fd;
            }
        });
        ASSERT_EQ(Probe(), All("reached")) << "the two namespaces are not joined";
        // ufw needs the namespace's own packet filter (iptables over nf_tables).
        try {
            Ufw({"--force", "enable"});
        } catch (const std::exception& e) {
            GTEST_SKIP() << "ufw cannot be enabled in a network namespace here: " << e.what();
        }
        ASSERT_EQ(Probe(), All("no answer")) << "ufw in the server's namespace lets all in";
    }

    void TearDown() override {
        for (const auto& [port, fd] : listeners)
            ::close(fd);
        for (const std::string& name : made) {
            th::ProcessResult r = Ip({"netns", "delete", name});
            EXPECT_EQ(r.exitCode, 0) << "network namespace " << name << " left: " << r.output;
        }
        if (!oldConfig)
            return; // skipped before anything was made
        if (oldConfig->empty())
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", oldConfig->c_str(), 1);
        EXPECT_TRUE(UfwFiles() == hostFiles) << "ufw's files on this computer changed";
        EXPECT_EQ(fs::exists("/run/ufw.lock"), hadLock);
    }

    // Runs fn in a child process inside the server's namespace, with private copies of ufw's
    // files and a /run of its own (ufw's lock file); what fn returns, or why it failed.
    std::string InServer(const std::function<std::string()>& fn) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::string out;
            int code = 0;
            const int net = ::open(("/run/netns/" + server).c_str(), O_RDONLY | O_CLOEXEC);
            auto fail = [&](const std::string& what) {
                out = what + ": " + std::strerror(errno);
                code = 2;
            };
            if (net < 0)
                fail("open the namespace");
            else if (::unshare(CLONE_NEWNS) != 0)
                fail("unshare");
            else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail("private mounts");
            else if (::mount((dir / "ufw").c_str(), "/etc/ufw", nullptr, MS_BIND, nullptr) != 0 ||
                     ::mount((dir / "default-ufw").c_str(), "/etc/default/ufw", nullptr, MS_BIND,
                             nullptr) != 0)
                fail("bind ufw's files");
            else if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                fail("a private /run");
            else if (::setns(net, CLONE_NEWNET) != 0)
                fail("enter the namespace");
            else {
                try {
                    out = fn();
                } catch (const std::exception& e) {
                    out = e.what();
                    code = 1;
                }
            }
            for (size_t at = 0; at < out.size();) {
                ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            ::_exit(code);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        while (AwaitReadable(fds[0], 60000) && (n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        if (!th::test::WaitExit(pid, 10000, status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error("the step in the server's namespace did not end: " + out);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the step in the server's namespace failed: " + out);
        return out;
    }

    // ufw as the administrator runs it in the server's namespace; its output.
    std::string Ufw(std::vector<std::string> args) {
        args.insert(args.begin(), "ufw");
        return InServer([&] {
            th::ProcessSpec spec;
            spec.argv = args;
            th::ProcessResult r = th::RunProcess(spec);
            if (r.exitCode != 0)
                throw std::runtime_error(r.output);
            return r.output;
        });
    }

    // The firewall step as -install and -uninstall run it, each in a process of its own.
    std::string Step(bool install) {
        return InServer([install] {
            std::string said;
            panel::ProvisioningSteps steps =
                panel::RealSteps([&](const std::string& line) { said += line; });
            const std::string program = "/opt/Tessar Host/bin/winsvs";
            install ? steps.addFirewallRule(program) : steps.removeFirewallRule(program);
            return said;
        });
    }

    // The rules as ufw keeps them, one "### tuple ###" line each (IPv4 and IPv6).
    std::string UserRules() {
        std::string rules;
        for (const char* file : {"ufw/user.rules", "ufw/user6.rules"}) {
            std::istringstream lines(testsupport::ReadFile(dir / file));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("### tuple ###", 0) == 0)
                    rules += line.substr(14) + "\n";
        }
        return rules;
    }

    // Connects from the teacher's computer to each port at once and sends a line; per port
    // "reached" when the server accepted it from the teacher's address and read the line,
    // "no answer" when the connection was still unanswered after waitMs, else why it failed.
    std::map<int, std::string> Probe(int waitMs = 1500) {
        std::map<int, std::string> seen;
        std::map<int, int> clients;
        InNamespace(teacher, [&] {
            for (int port : kPorts) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_in a = Address(kServerAddress, port);
                if (fd < 0)
                    throw std::runtime_error("socket failed");
                clients[port] = fd;
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                    errno != EINPROGRESS)
                    seen[port] = std::strerror(errno);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (seen.size() < clients.size()) {
            std::vector<pollfd> waiting;
            for (const auto& [port, fd] : clients)
                if (!seen.count(port))
                    waiting.push_back({fd, POLLOUT, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) <= 0)
                break;
            for (const auto& [port, fd] : clients) {
                if (seen.count(port))
                    continue;
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 0) != 1)
                    continue;
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                seen[port] = error ? std::strerror(error) : Received(port, fd);
            }
        }
        for (const auto& [port, fd] : clients) {
            seen.emplace(port, "no answer");
            ::close(fd);
        }
        return seen;
    }

    // The server's side of a connection the teacher's computer made.
    std::string Received(int port, int client) {
        if (::send(client, kUpload, std::strlen(kUpload), MSG_NOSIGNAL) < 0)
            return std::string("send: ") + std::strerror(errno);
        if (!AwaitReadable(listeners[port], 5000))
            return "connected, but the server accepted nothing";
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = ::accept4(listeners[port], reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd < 0)
            return std::string("accept: ") + std::strerror(errno);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        char buf[64] = {};
        ssize_t n = AwaitReadable(fd, 5000) ? ::recv(fd, buf, sizeof buf - 1, 0) : -1;
        ::close(fd);
        if (std::string(text) != kTeacherAddress)
            return std::string("accepted from ") + text;
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == kUpload ? "reached"
                                                                            : "nothing arrived";
    }

    static std::map<int, std::string> All(const std::string& outcome) {
        std::map<int, std::string> all;
        for (int port : kPorts)
            all[port] = outcome;
        return all;
    }

    std::string Setting() { return th::SettingOr(panel::kFirewallKey, std::string()); }

    testsupport::TempDir dir;
    std::optional<std::string> oldConfig; // set once SetUp has changed anything
    std::map<std::string, std::string> hostFiles;
    bool hadLock = false;
    std::string server, teacher;
    std::vector<std::string> made;
    std::map<int, int> listeners;
};

TEST_F(UfwNamespace, InstallOpensBothPortsToATeachersComputerAndUninstallClosesThemAgain) {
    Ufw({"allow", "22/tcp"}); // the administrator's own rule
    const std::string before = UserRules();

    EXPECT_EQ(Step(true), "Firewall: allowed TCP ports 5858 and 15858 with ufw");
    EXPECT_EQ(Setting(), "ufw");
    EXPECT_EQ(Probe(), All("reached"));

    EXPECT_EQ(Step(false), "Firewall: removed the rule for TCP ports 5858 and 15858 from ufw");
    EXPECT_EQ(Setting(), "");
    EXPECT_EQ(Probe(), All("no answer"));
    EXPECT_EQ(UserRules(), before) << "-uninstall removed more or less than -install added";
}

// ufw's own answer to an "allow" for a rule that is there under another comment is to replace
// the comment; the administrator's rule must survive -uninstall with its comment.
TEST_F(UfwNamespace, TheAdministratorsRuleForThePortsStaysAfterUninstall) {
    Ufw({"allow", "5858,15858/tcp", "comment", "exam server"});
    const std::string before = UserRules();
    ASSERT_EQ(Probe(), All("reached"));

    EXPECT_EQ(Step(true), "Firewall: TCP ports 5858 and 15858 were already allowed with ufw");
    EXPECT_EQ(Setting(), "");
    EXPECT_EQ(Step(false), "Firewall: -install added no rule; nothing to remove (skipped)");
    EXPECT_EQ(Probe(), All("reached"));
    EXPECT_EQ(UserRules(), before);
}

} // namespace
