// libFuzzer entry: the bytes a client sends on the web port before it closes its side, through
// the real server on loopback: its head parsing and limits, the site's own route table, the
// query, cookies and Range as the site's handlers see them, and what is passed on to the web
// server behind (a strict parser here). Checks:
// - every connection ends soon after the client's side closed, and what the server answered
//   starts with a well-formed answer head;
// - what the site sees keeps its shape: decoding never grows the text, cookie names come
//   trimmed and without ';' or '=', a Range the site grants lies inside the file;
// - a request passed on parses strictly, carries no field of the hop and names the client.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "site/core/Dashboard.h"
#include "site/core/ExamSite.h"
#include "site/core/WebServer.h"
#include "tests/support/Loopback.h"

#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

namespace http = boost::beast::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::atomic<size_t> inputSize{0};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "request_fuzz: %s\n", what);
    std::abort();
}

const std::string* Find(const Pairs& list, const char* name) {
    for (const auto& [k, v] : list)
        if (k == name)
            return &v;
    return nullptr;
}

// What the site's handlers see, by the site's own route table; no store behind it: routes
// that need a session are refused unless the cookie sid=ok comes along.
class Site : public site::WebSite {
public:
    const site::Route* Match(const site::WebRequest& head) const override {
        size_t decoded = head.path.size();
        for (const auto& [k, v] : head.query)
            decoded += k.size() + v.size();
        if (decoded > inputSize)
            Fail("decoding grew the target");
        for (const auto& [k, v] : head.cookies) {
            if (k.empty() || k.find_first_of(";=") != std::string::npos ||
                v.find(';') != std::string::npos)
                Fail("a cookie with a separator inside");
            if (k.front() == ' ' || k.front() == '\t' || k.back() == ' ' || k.back() == '\t')
                Fail("a cookie name not trimmed");
        }
        if (head.remoteAddr != "127.0.0.1")
            Fail("the client's address was lost");
        if (const site::Route* r = site::SiteRoutes().Match(head.method, head.path, head.query))
            return r;
        if (const std::string* option = Find(head.query, "option");
            head.path == "/index.php" && option && *option == "com_exams")
            return &unknown_;
        return nullptr;
    }
    std::optional<site::WebAnswer> Admit(const site::Route& route,
                                         site::WebRequest& head) override {
        const std::string* sid = Find(head.cookies, "sid");
        if (route.access == site::Access::None || (sid && *sid == "ok"))
            return std::nullopt;
        site::WebAnswer refused;
        refused.status = 401;
        refused.body = R"({"error":"invalid-session"})";
        return refused;
    }
    site::WebAnswer Run(const site::Route&, site::WebRequest& r) override {
        constexpr uint64_t kFile = 5000;
        uint64_t first = 0, last = 0;
        if (!r.range.empty() && site::ParseRange(r.range, kFile, first, last) ==
                                    site::RangeAsk::Part &&
            !(first <= last && last < kFile))
            Fail("a Range outside the file");
        site::WebAnswer a;
        a.body = "ok";
        return a;
    }

private:
    const site::Route unknown_{.method = "", .task = ""};
};

bool Hop(std::string_view name) {
    static const char* const names[] = {"Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                                        "TE",         "Trailer",          "Upgrade",
                                        "Expect"};
    for (const char* n : names)
        if (name.size() == std::strlen(n) && ::strncasecmp(name.data(), n, name.size()) == 0)
            return true;
    return false;
}

// The web server behind: every request that reaches it must parse strictly and be cleaned of
// the client's hop; each gets a short answer.
void ServeUpstream(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[16384];
    for (;;) {
        http::request_parser<http::string_body> p;
        p.header_limit(1 << 20);
        p.body_limit(1 << 24);
        while (!p.is_done()) {
            boost::system::error_code ec;
            size_t used = in.empty() ? 0 : p.put(boost::asio::buffer(in), ec);
            in.erase(0, used);
            if (ec && ec != http::error::need_more) {
                std::fprintf(stderr, "request_fuzz: %s at: %s\n", ec.message().c_str(),
                             in.substr(0, 300).c_str());
                Fail("the server passed on a request a strict parser refuses");
            }
            if (p.is_done())
                break;
            if (used == 0 || in.empty()) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return; // the server let it go (also half-way, when its client left)
                in.append(buf, static_cast<size_t>(n));
            }
        }
        const auto& req = p.get();
        for (const auto& f : req) {
            if (Hop(f.name_string()))
                Fail("a field of the client's hop was passed on");
            if (f.name() == http::field::connection && f.value() != "keep-alive")
                Fail("Connection passed on");
        }
        const std::string_view forwarded = req["X-Forwarded-For"];
        if (forwarded.size() < 9 || forwarded.substr(forwarded.size() - 9) != "127.0.0.1")
            Fail("X-Forwarded-For does not end with the client");
        if (req[http::field::accept_encoding] != "identity")
            Fail("Accept-Encoding other than identity");
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(answer.size()))
            return;
    }
}

struct Stack {
    Site site;
    th::test::LoopbackListener upstream;
    std::unique_ptr<site::WebServer> server;

    Stack() {
        std::thread([this] {
            for (int c; (c = upstream.Accept()) >= 0;)
                std::thread([c] {
                    ServeUpstream(c);
                    ::close(c);
                }).detach();
        }).detach();
        site::WebServerOptions o;
        o.address = "127.0.0.1";
        o.port = 0;
        o.upstreamPort = upstream.Port();
        o.headTimeoutMs = 2000;
        o.bodyTimeoutMs = 2000;
        o.keepAliveTimeoutMs = 2000;
        o.readTimeoutMs = 2000;
        o.writeTimeoutMs = 2000;
        o.maxBodyBytes = 64 * 1024;
        o.maxTemplateBodyBytes = 64 * 1024;
        o.ioThreads = 2;
        o.threads = 4;
        o.log = [](const std::string&) {};
        server = std::make_unique<site::WebServer>(site, o);
        server->Start();
    }
};

Stack& TheStack() {
    static Stack s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Stack& s = TheStack();
    inputSize = size;
    const int fd = th::test::ConnectLoopback(s.server->Port(), 10);
    if (fd < 0)
        Fail("cannot connect");
    // The server may answer and close before it took all of it.
    th::test::SendAll(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(fd, SHUT_WR);
    bool timedOut = false;
    const std::string answers = th::test::ReadToEnd(fd, &timedOut);
    ::close(fd);
    if (timedOut)
        Fail("the connection outlived its client by 10 s");
    if (!answers.empty()) {
        http::response_parser<http::empty_body> head;
        boost::system::error_code ec;
        head.put(boost::asio::buffer(answers), ec);
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer)
            Fail("an answer head that does not parse");
        if (!head.is_header_done())
            Fail("an answer cut inside its head");
    }
    return 0;
}
