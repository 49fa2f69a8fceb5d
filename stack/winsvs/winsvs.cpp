// winsvs: the backend task service of the stack. For now it accepts the browsers'
// connections on the public web port and passes them on to the web server on loopback;
// the exam backend replaces it later.
//
//   winsvs -config <backend.json> -webconfig <web.json> -proxyconfig <proxy.json>
//
// proxy.json: {"listen": "0.0.0.0:5858", "upstream": "127.0.0.1:58580",
//              "connectTimeoutMs": 5000, "idleTimeoutMs": 300000, "maxConnections": 256}
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Config {
    sockaddr_in listen{};
    sockaddr_in upstream{};
    int connectTimeoutMs = 5000;
    int idleTimeoutMs = 300000;
    int maxConnections = 256;
};

std::atomic<int> gActive{0};
Config gConfig;

void Log(const std::string& text) {
    std::fprintf(stderr, "winsvs: %s\n", text.c_str());
}

sockaddr_in ParseAddress(const std::string& text, const char* what) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error(std::string(what) + " must be address:port, not \"" + text + "\"");
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error(std::string(what) + ": \"" + host + "\" is not an IPv4 address");
    char* end = nullptr;
    long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    if (p < 1 || p > 65535 || *end != '\0')
        throw std::runtime_error(std::string(what) + ": \"" + port + "\" is not a port");
    sa.sin_port = htons(static_cast<uint16_t>(p));
    return sa;
}

nlohmann::json ReadJson(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

Config LoadConfig(const std::string& proxyPath) {
    nlohmann::json j = ReadJson(proxyPath);
    if (!j.is_object())
        throw std::runtime_error(proxyPath + ": not a JSON object");
    Config c;
    c.listen = ParseAddress(j.value("listen", std::string("0.0.0.0:5858")), "listen");
    c.upstream = ParseAddress(j.value("upstream", std::string("127.0.0.1:58580")), "upstream");
    c.connectTimeoutMs = j.value("connectTimeoutMs", c.connectTimeoutMs);
    c.idleTimeoutMs = j.value("idleTimeoutMs", c.idleTimeoutMs);
    c.maxConnections = j.value("maxConnections", c.maxConnections);
    if (c.connectTimeoutMs <= 0 || c.idleTimeoutMs <= 0 || c.maxConnections <= 0)
        throw std::runtime_error(proxyPath + ": time limits and maxConnections must be positive");
    return c;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Connects within the time limit; -1 on failure.
int ConnectUpstream() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&gConfig.upstream),
                sizeof gConfig.upstream) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, gConfig.connectTimeoutMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One direction of a connection: bytes read from one side wait here until the other side
// takes them.
struct Pipe {
    char buf[16384];
    size_t len = 0;
    size_t off = 0;
    bool eof = false;      // the source side has closed its sending half
    bool shutDone = false; // the end has been passed on to the destination
};

// Moves bytes both ways until both sides are done, an error, or the idle time limit.
void Relay(int client, int upstream) {
    int fds[2] = {client, upstream};
    Pipe pipes[2]; // pipes[0]: client -> upstream, pipes[1]: upstream -> client
    bool hungUp[2] = {false, false};
    for (;;) {
        pollfd p[2];
        for (int i = 0; i < 2; ++i) {
            p[i].fd = fds[i];
            p[i].events = 0;
            p[i].revents = 0;
        }
        for (int d = 0; d < 2; ++d) {
            Pipe& pp = pipes[d];
            if (pp.len > pp.off)
                p[1 - d].events |= POLLOUT;
            else if (!pp.eof)
                p[d].events |= POLLIN;
        }
        if (p[0].events == 0 && p[1].events == 0)
            return; // both directions finished
        // A hung-up side reports POLLHUP on every poll; leave it out while nothing is asked of
        // it, or the loop would spin until the other side drains.
        for (int i = 0; i < 2; ++i)
            if (hungUp[i] && p[i].events == 0)
                p[i].fd = -1;
        int n = poll(p, 2, gConfig.idleTimeoutMs);
        if (n == 0)
            return; // idle too long
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i)
            if (p[i].revents & (POLLHUP | POLLERR))
                hungUp[i] = true;
        for (int d = 0; d < 2; ++d) {
            Pipe& pp = pipes[d];
            int src = fds[d];
            int dst = fds[1 - d];
            if (pp.len == pp.off && !pp.eof && (p[d].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t r = read(src, pp.buf, sizeof pp.buf);
                if (r > 0) {
                    pp.len = static_cast<size_t>(r);
                    pp.off = 0;
                } else if (r == 0) {
                    pp.eof = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    return;
                }
            }
            if (pp.len > pp.off && (p[1 - d].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t w = send(dst, pp.buf + pp.off, pp.len - pp.off, MSG_NOSIGNAL);
                if (w > 0) {
                    pp.off += static_cast<size_t>(w);
                    if (pp.off == pp.len)
                        pp.len = pp.off = 0;
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    return;
                }
            }
            if (pp.eof && pp.len == pp.off && !pp.shutDone) {
                shutdown(dst, SHUT_WR);
                pp.shutDone = true;
            }
        }
    }
}

void Serve(int client) {
    int upstream = ConnectUpstream();
    if (upstream >= 0) {
        int one = 1;
        setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (SetNonBlocking(client))
            Relay(client, upstream);
        close(upstream);
    }
    close(client);
    --gActive;
}

int Run(const Config& config) {
    gConfig = config;
    // Stop requests arrive as SIGTERM (service stop) or SIGINT; handled in the accept loop.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd < 0) {
        Log(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(lfd, reinterpret_cast<const sockaddr*>(&config.listen), sizeof config.listen) != 0 ||
        listen(lfd, 128) != 0) {
        char addr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &config.listen.sin_addr, addr, sizeof addr);
        Log(std::string("cannot listen on ") + addr + ":" +
            std::to_string(ntohs(config.listen.sin_port)) + ": " + std::strerror(errno));
        return 1;
    }
    Log("listening on port " + std::to_string(ntohs(config.listen.sin_port)) +
        ", forwarding to port " + std::to_string(ntohs(config.upstream.sin_port)));

    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Log(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (p[1].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                Log("stopping on signal " + std::to_string(si.ssi_signo));
            close(lfd);
            return 0;
        }
        if (p[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (gActive.load() >= gConfig.maxConnections) {
                close(c); // over the limit: refuse rather than queue without bound
                continue;
            }
            ++gActive;
            try {
                std::thread(Serve, c).detach();
            } catch (const std::system_error&) {
                --gActive;
                close(c);
            }
        }
    }
}

int Usage() {
    std::fprintf(stderr, "usage: winsvs -config <backend.json> -webconfig <web.json> "
                         "-proxyconfig <proxy.json>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7 || std::strcmp(argv[1], "-config") != 0 ||
        std::strcmp(argv[3], "-webconfig") != 0 || std::strcmp(argv[5], "-proxyconfig") != 0)
        return Usage();
    try {
        // The backend's own settings are read (and so checked) now; the forwarder uses none.
        ReadJson(argv[2]);
        ReadJson(argv[4]);
        Config config = LoadConfig(argv[6]);
        int rc = Run(config);
        std::fflush(stderr);
        std::_Exit(rc); // connection threads may still run; end without tearing them down
    } catch (const std::exception& e) {
        Log(e.what());
        return 1;
    }
}
