// The web port's server with a fake site handler and a small upstream on loopback.
#include "site/core/WebServer.h"
#include "tests/support/ChildRun.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The step of 131 gives neighbouring bytes different values, and the shifted term changes the
// sequence every 512 bytes: byte 0 is 0 while byte 512 is 1. Lost, repeated or displaced blocks
// therefore tend to show up in a comparison, as they would not with a constant fill.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
}

// The site answers index.php?option=com_exams&... with what it was given, as JSON. The task
// "secret" needs the cookie sid=ok (checked when the head arrives, like the site's sessions);
// "parserfile" has its body streamed to a file.
class FakeSite : public site::WebSite {
public:
    const site::Route* Match(const site::WebRequest& r) const override {
        if (r.path != "/index.php")
            return nullptr;
        const std::string* option = Find(r.query, "option");
        if (!option || *option != "com_exams")
            return nullptr;
        const std::string* task = Find(r.query, "task");
        if (task && *task == "parserfile")
            return &file_;
        if (task && *task == "secret")
            return &secret_;
        return &plain_;
    }
    std::optional<site::WebAnswer> Admit(const site::Route& route, site::WebRequest& r) override {
        ++admitted;
        const std::string* sid = Find(r.cookies, "sid");
        if (&route == &secret_ && (!sid || *sid != "ok")) {
            site::WebAnswer a;
            a.status = 401;
            a.body = R"({"error":"login"})";
            return a;
        }
        return std::nullopt;
    }
    site::WebAnswer Run(const site::Route&, site::WebRequest& r) override {
        nlohmann::json j;
        j["method"] = r.method;
        j["query"] = r.query;
        j["fields"] = r.fields;
        j["cookies"] = r.cookies;
        j["streamed"] = !r.bodyFile.empty();
        for (const auto& f : r.files)
            j["files"].push_back({f.field, f.fileName, f.content.size()});
        site::WebAnswer a;
        const std::string* task = Find(r.query, "task");
        // A long poll: asks to be run again until released.
        if (task && *task == "poll") {
            const bool released = release;
            a.body = (released ? "released " : "waiting ") + std::to_string(r.heldMs);
            if (!released)
                a.againAfterMs = 20;
            std::lock_guard lock(pollM_);
            ++pollRuns_;
            pollCv_.notify_all();
            return a;
        }
        if (task && *task == "throw") {
            a.status = 500;
            a.body = "Internal server error";
            return a;
        }
        a.body = j.dump();
        a.headers.emplace_back("Set-Cookie", "sid=abc; HttpOnly");
        return a;
    }
    std::atomic<int> admitted{0};
    std::atomic<bool> release{false};
    // True once the polls have been run n times in all (within 10 s).
    bool WaitPollRuns(int n) {
        std::unique_lock lock(pollM_);
        return pollCv_.wait_for(lock, std::chrono::seconds(10), [&] { return pollRuns_ >= n; });
    }

private:
    std::mutex pollM_;
    std::condition_variable pollCv_;
    int pollRuns_ = 0;
    // Gives the first entry of that name or null. The pointer leads into the list passed in, so it
    // is good only while that list stays unchanged.
    static const std::string* Find(const std::vector<std::pair<std::string, std::string>>& list,
                                   const char* name) {
        for (const auto& [k, v] : list)
            if (k == name)
                return &v;
        return nullptr;
    }
    site::Route plain_{.method = "POST"};
    site::Route file_{
        .method = "POST", .maxBody = site::kTemplateBody, .body = site::BodyMode::File};
    site::Route secret_{.method = "POST",
                        .access = site::Access::Admin,
                        .maxBody = site::kTemplateBody,
                        .body = site::BodyMode::File};
};

// Runs three parties in one process: an httplib client, the server under test and an httplib
// upstream behind it. SetUp starts the upstream alone; a test calls Start with its own options to
// get the server and the client.
class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Echoes the two headers the forwarding test looks at: the client's address as the server
        // passes it on, and the cookies exactly as they were sent.
        upstream.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("hello " + req.get_header_value("X-Forwarded-For") + " " +
                                req.get_header_value("Cookie"),
                            "text/plain");
        });
        upstream.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/octet-stream");
        });
        // What a form upload looked like when it arrived: its parts and the file's size.
        upstream.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.files.size()) + " " +
                                std::to_string(req.get_file_value("file").content.size()),
                            "text/plain");
        });
        // The media file: the upstream library applies Range requests itself.
        upstream.Get("/media.mp4", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Accept-Ranges", "bytes");
            res.set_content(media, "video/mp4");
        });
        // Which connection a forwarded request came on.
        upstream.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        // Keeps the upstream from ending a connection by its request count: the reuse test sends
        // ten requests over one connection, well within 100.
        upstream.set_keep_alive_max_count(100);
        // Bound before the thread starts, so the port is known here and connections made before
        // the thread gets going wait in the backlog instead of being refused.
        upstreamPort = upstream.bind_to_any_port("127.0.0.1");
        ASSERT_GT(upstreamPort, 0);
        upstreamThread = std::thread([this] { upstream.listen_after_bind(); });
    }
    void TearDown() override {
        // The server goes first, while the upstream it forwards to still runs. stop() then makes
        // listen_after_bind return, without which the join would wait for good.
        server.reset();
        upstream.stop();
        upstreamThread.join();
    }
    // Overrides the address, the port, the upstream port and the log in the given options and
    // keeps the rest, so a test sets just the limits it is about. A negative upstreamAt stands for
    // the fixture's own upstream.
    void Start(site::WebServerOptions o = {}, int upstreamAt = -1) {
        o.address = "127.0.0.1";
        o.port = 0;
        o.upstreamPort = upstreamAt < 0 ? upstreamPort : upstreamAt;
        o.log = [](const std::string&) {};
        server = std::make_unique<site::WebServer>(fake, o);
        // Port 0 lets the system choose a free port, so the real one can be asked for only after
        // Start.
        server->Start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
        client->set_connection_timeout(10);
        client->set_read_timeout(10);
        client->set_write_timeout(10);
        client->set_url_encode(false); // the targets below are encoded already
    }

    httplib::Server upstream;
    std::thread upstreamThread;
    int upstreamPort = 0;
    std::string media = Pattern(1 << 20);
    FakeSite fake;
    // Declared after `fake`, which it refers to, so it is destroyed before it.
    std::unique_ptr<site::WebServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(WebServerTest, RoutesTheSitesRequestsAndForwardsTheRest) {
    Start();
    httplib::Headers cookies = {{"Cookie", "sid=s1; lang=\"en\""}};
    auto get = client->Get("/index.php?option=com_exams&task=dashboard.opn&x=a%20b+c", cookies);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    auto j = nlohmann::json::parse(get->body);
    // Both %20 and + decode to a space, so "a%20b+c" arrives as "a b c".
    EXPECT_EQ(j["query"].dump(),
              R"([["option","com_exams"],["task","dashboard.opn"],["x","a b c"]])");
    // The quotes around "en" are stripped for the site. The forwarded request further down must
    // still carry them, since there the header passes on as it was sent.
    EXPECT_EQ(j["cookies"].dump(), R"([["sid","s1"],["lang","en"]])");
    EXPECT_EQ(get->get_header_value("Set-Cookie"), "sid=abc; HttpOnly");

    auto form = client->Post("/index.php?option=com_exams&task=clientapi.login&format=raw",
                             "user=t%C3%A9&pwd=a%26b&user=2", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    ASSERT_EQ(form->status, 200) << form->body;
    j = nlohmann::json::parse(form->body);
    EXPECT_EQ(j["fields"].dump(), R"([["user","té"],["pwd","a&b"],["user","2"]])");

    // What makes a part a file is its file name: the two parts without one arrive as fields, the
    // middle one as a file of 70000 bytes.
    httplib::MultipartFormDataItems items = {
        {"token", "t1", "", ""},
        {"file", Pattern(70000), "quiz.xlsx", "application/octet-stream"},
        {"note", "x", "", ""},
    };
    // In memory and streamed to a file, the form arrives the same.
    for (const std::string task : {"importquestion.parserfile", "parserfile"}) {
        auto multi = client->Post("/index.php?option=com_exams&task=" + task, items);
        ASSERT_TRUE(multi);
        ASSERT_EQ(multi->status, 200) << multi->body;
        j = nlohmann::json::parse(multi->body);
        EXPECT_EQ(j["fields"].dump(), R"([["token","t1"],["note","x"]])");
        EXPECT_EQ(j["files"].dump(), R"([["file","quiz.xlsx",70000]])");
        EXPECT_EQ(j["streamed"], task == "parserfile");
    }
    // A form that is not the site's reaches the web server as it was sent.
    auto form2 = client->Post("/form", items);
    ASSERT_TRUE(form2);
    // The upstream counts fields and files together, hence 3 parts; 70000 is the size of the one
    // named "file".
    EXPECT_EQ(form2->body, "3 70000");

    // Not the site's: forwarded with the client's headers and its address.
    auto hello = client->Get("/hello", cookies);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "hello 127.0.0.1 sid=s1; lang=\"en\"");
    // The path is the site's but the option is not, so Match returns null. The upstream has no
    // handler for it and its own 404 comes back.
    auto missing = client->Get("/index.php?option=other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404); // the upstream's answer
}

TEST_F(WebServerTest, ForwardsRangeRequestsUntouched) {
    Start();
    struct Case {
        std::string range;
        int status;
        size_t from, length;
    };
    // Range ends are inclusive, so 10-19 is 10 bytes. The open range runs to the end of the
    // 1048576 bytes: 48576 bytes, reported as "bytes 1000000-1048575/1048576".
    const Case cases[] = {
        {"", 200, 0, media.size()},
        {"bytes=10-19", 206, 10, 10},
        {"bytes=1000000-", 206, 1000000, media.size() - 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        httplib::Headers h;
        if (!c.range.empty())
            h.emplace("Range", c.range);
        auto res = client->Get("/media.mp4", h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not up to a
        // megabyte of binary data.
        EXPECT_TRUE(res->body == media.substr(c.from, c.length)) << res->body.size();
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
        if (c.status == 206) {
            EXPECT_EQ(res->get_header_value("Content-Range"),
                      "bytes " + std::to_string(c.from) + "-" +
                          std::to_string(c.from + c.length - 1) + "/" +
                          std::to_string(media.size()));
        }
    }
}

TEST_F(WebServerTest, PassesLargeBodiesBothWays) {
    site::WebServerOptions o;
    o.maxBodyBytes = 4u << 20;
    Start(o);
    // A little over 3 MiB stays below the 4 MiB limit set above, and the 7 extra bytes make the
    // last block a partial one for buffers of even size.
    const std::string body = Pattern(3 * 1024 * 1024 + 7);
    for (int round = 0; round < 2; ++round) { // the same kept-alive connection
        auto echo = client->Post("/echo", body, "application/octet-stream");
        ASSERT_TRUE(echo) << httplib::to_string(echo.error());
        EXPECT_EQ(echo->status, 200);
        EXPECT_TRUE(echo->body == body) << echo->body.size() << " bytes";
    }
}

TEST_F(WebServerTest, RefusesBodiesOverTheirLimit) {
    site::WebServerOptions o;
    o.maxBodyBytes = 1000;
    o.maxTemplateBodyBytes = 5000;
    Start(o);
    struct Case {
        std::string target;
        size_t size;
        int status;
    };
    // The limits are inclusive: 1000 bytes pass and 1001 do not. Routes declared with
    // kTemplateBody are held to maxTemplateBodyBytes instead, so 4000 bytes pass there although
    // the general limit is 1000, and 5001 is again one too many.
    const Case cases[] = {
        {"/echo", 1000, 200},
        {"/echo", 1001, 413},
        {"/index.php?option=com_exams&task=clientapi.login", 2000, 413},
        {"/index.php?option=com_exams&task=parserfile", 4000, 200},
        {"/index.php?option=com_exams&task=parserfile", 5001, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.size));
        auto res = client->Post(c.target, std::string(c.size, 'x'), "application/octet-stream");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
    }
}

TEST_F(WebServerTest, AnswersBadGatewayWhenTheUpstreamIsDown) {
    // A port that was free a moment ago; a bound httplib server would still listen (and take
    // connections into its backlog) until it runs.
    Start({}, th::test::FreeLoopbackPort());
    auto res = client->Get("/hello");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    auto site = client->Get("/index.php?option=com_exams&task=x");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->status, 200); // the site's own requests do not need the upstream
}

TEST_F(WebServerTest, DropsSlowClients) {
    site::WebServerOptions o;
    o.headTimeoutMs = 300;
    Start(o);
    const int fd = th::test::ConnectLoopback(server->Port());
    ASSERT_GE(fd, 0);
    const std::string partial = "GET /hello HTTP/1.1\r\nHost: x\r\n"; // never finished
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t r;
    std::string answer;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(r));
    EXPECT_EQ(r, 0) << "not closed by the server within 10 s";
    EXPECT_EQ(answer.find("hello"), std::string::npos);
    ::close(fd);
}

// A raw connection to the server, for what the client library hides: which connection a
// request goes on, pipelining, the server closing.
class RawConnection {
public:
    // From `from` (a loopback address) when given.
    explicit RawConnection(int port, const char* from = nullptr)
        : fd_(th::test::ConnectLoopback(port, 10, from ? from : "")) {}
    ~RawConnection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    void Send(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    static std::string Get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    int Fd() const { return fd_; }
    // Sends what it can without waiting; the bytes taken.
    size_t SendSome(const std::string& text) {
        ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The status of the next answer (its head and whatever body follows is consumed up to
    // the head only); 0 when the connection closed or stayed silent for 10 s.
    int Status() {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Read())
                return 0;
        int status = std::atoi(buffer_.c_str() + buffer_.find(' ') + 1);
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        size_t at = head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (buffer_.size() < length)
            if (!Read())
                break;
        buffer_.erase(0, std::min(length, buffer_.size()));
        return status;
    }
    // One answer's body; empty when the connection closed or stayed silent for 10 s.
    std::string Answer() {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Read())
                return {};
        std::string head = buffer_.substr(0, end);
        size_t at = head.find("Content-Length: ");
        if (at == std::string::npos)
            return {};
        size_t length = std::stoul(head.substr(at + 16));
        while (buffer_.size() < end + 4 + length)
            if (!Read())
                return {};
        std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return body;
    }
    // True when the server closed the connection (within 10 s); what it still sent before
    // closing is skipped.
    bool ClosedByServer() {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool Read() {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buffer_;
};

TEST_F(WebServerTest, IdleKeptAliveConnectionsHoldNoWorker) {
    site::WebServerOptions o;
    o.threads = 2;
    o.keepAliveTimeoutMs = 60000; // far longer than any wait below
    Start(o);
    const std::string site = "/index.php?option=com_exams&task=x";
    // Held by pointer because the class closes its descriptor when destroyed; a copy made while
    // the vector grows would close the same descriptor twice.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server->Port()));
        ASSERT_TRUE(idle.back()->Connected());
        idle.back()->Send(RawConnection::Get(site));
        // Waiting for the answer makes sure the request is finished, so that the connection is
        // truly idle before the next step.
        ASSERT_NE(idle.back()->Answer(), "") << "connection " << i;
    }
    // Four idle connections and two workers: a new client is still served at once.
    RawConnection fresh(server->Port());
    // If an idle connection held a worker, two of the four would hold both and this request would
    // wait for up to the 60 s of the keep-alive limit.
    fresh.Send(RawConnection::Get("/hello"));
    EXPECT_EQ(fresh.Answer().substr(0, 5), "hello");
    // The idle ones stayed open and answer their next request; two pipelined requests both.
    for (auto& c : idle) {
        c->Send(RawConnection::Get(site));
        EXPECT_NE(c->Answer(), "");
    }
    // Both requests go out in one write, the first for the upstream and the second for the site.
    // The answers must come in that order although they are made in different places.
    idle[0]->Send(RawConnection::Get("/hello") + RawConnection::Get(site));
    EXPECT_EQ(idle[0]->Answer().substr(0, 5), "hello");
    EXPECT_NE(idle[0]->Answer(), "");
}

// A long poll waits between its runs on the event loop: with one worker, polls held for a
// while leave it to others, and each is answered once its run says so.
TEST_F(WebServerTest, HeldLongPollsKeepNoWorker) {
    site::WebServerOptions o;
    o.threads = 1;
    o.maxHoldMs = 60000;
    Start(o);
    const std::string poll = "/index.php?option=com_exams&task=poll";
    std::vector<std::unique_ptr<RawConnection>> polls;
    for (int i = 0; i < 3; ++i) {
        polls.push_back(std::make_unique<RawConnection>(server->Port()));
        ASSERT_TRUE(polls.back()->Connected());
        polls.back()->Send(RawConnection::Get(poll));
    }
    // Each has been run again a few times: all three are held now.
    ASSERT_TRUE(fake.WaitPollRuns(9));
    RawConnection other(server->Port());
    other.Send(RawConnection::Get("/index.php?option=com_exams&task=x"));
    EXPECT_NE(other.Answer(), "");
    for (auto& p : polls) {
        pollfd waiting{p->Fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0); // no answer yet
    }
    fake.release = true;
    for (auto& p : polls) {
        const std::string a = p->Answer();
        ASSERT_EQ(a.rfind("released ", 0), 0u) << a;
        EXPECT_GT(std::stoll(a.substr(9)), 0); // it knew how long it had been held
    }
}

// A poll that never has news is answered at the hold limit with its last answer, and its
// connection goes on.
TEST_F(WebServerTest, ALongPollEndsAtTheHoldLimit) {
    site::WebServerOptions o;
    o.maxHoldMs = 200;
    Start(o);
    RawConnection c(server->Port());
    c.Send(RawConnection::Get("/index.php?option=com_exams&task=poll"));
    const std::string a = c.Answer();
    ASSERT_EQ(a.rfind("waiting ", 0), 0u) << a;
    const int64_t held = std::stoll(a.substr(8));
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 200);
    c.Send(RawConnection::Get("/hello"));
    EXPECT_EQ(c.Answer().substr(0, 5), "hello");
}

// A program the process starts while connections are open (a tool, a test's browser) holds no
// copy of them: the server's close of an idle connection still reaches its client.
TEST_F(WebServerTest, StartedProgramsInheritNoConnection) {
    site::WebServerOptions o;
    o.keepAliveTimeoutMs = 200;
    Start(o);
    RawConnection c(server->Port());
    c.Send(RawConnection::Get("/hello"));
    ASSERT_EQ(c.Answer().substr(0, 5), "hello");
    pid_t child = -1;
    char sleepArg[] = "sleep", seconds[] = "30";
    char* argv[] = {sleepArg, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(c.ClosedByServer());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(WebServerTest, ClosesConnectionsIdleBeyondTheirTimeLimit) {
    site::WebServerOptions o;
    o.keepAliveTimeoutMs = 200;
    Start(o);
    RawConnection c(server->Port());
    c.Send(RawConnection::Get("/hello"));
    ASSERT_NE(c.Answer(), "");
    EXPECT_TRUE(c.ClosedByServer());
    // Stopping closes the ones still waiting too.
    RawConnection waiting(server->Port());
    waiting.Send(RawConnection::Get("/hello"));
    ASSERT_NE(waiting.Answer(), "");
    // The connection has had its answer and is waiting for another request, so Stop has to reach
    // connections that no worker is busy with.
    server->Stop();
    EXPECT_TRUE(waiting.ClosedByServer());
}

TEST_F(WebServerTest, ForwardedRequestsReuseTheUpstreamConnection) {
    Start();
    client->set_keep_alive(true);
    // The upstream reports the port a request came from. A new connection would come from another
    // port, so one distinct value over the five rounds means one connection.
    std::set<std::string> ports;
    for (int i = 0; i < 5; ++i) {
        auto res = client->Get("/port");
        ASSERT_TRUE(res);
        ports.insert(res->body);
        // A larger answer in between leaves the connection reusable too.
        auto media = client->Get("/media.mp4");
        ASSERT_TRUE(media);
        EXPECT_EQ(media->body.size(), 1u << 20);
    }
    EXPECT_EQ(ports.size(), 1u);
}

// A forwarded body ends where its framing says, however it arrives: what follows it in the
// same write is the next request on the connection.
TEST_F(WebServerTest, ForwardedBodiesEndWhereTheirFramingSays) {
    Start();
    const std::string large = Pattern(100000), small = Pattern(100), empty;
    auto sized = [](const std::string& body) {
        return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto chunked = [](const std::string& body) {
        std::string out = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 30000) {
            const size_t n = std::min<size_t>(30000, body.size() - at);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size + body.substr(at, n) + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const size_t headOfSized = sized(large).size() - large.size();
    const size_t headOfChunked = chunked("").size() - 5; // before "0\r\n\r\n"
    struct Case {
        const char* what;
        const std::string& body;
        std::string request;
        size_t firstWrite; // the rest follows in a second write
    };
    const Case cases[] = {
        {"all in one write", large, sized(large), std::string::npos},
        {"small, all in one write", small, sized(small), std::string::npos},
        {"the head alone first", large, sized(large), headOfSized},
        {"one body byte with the head", large, sized(large), headOfSized + 1},
        {"chunked, all in one write", large, chunked(large), std::string::npos},
        {"chunked, small", small, chunked(small), std::string::npos},
        {"chunked, cut inside a chunk", large, chunked(large), 200},
        // A read that brings no body byte passes nothing on: an empty chunk would end the
        // body early for the web server, and what follows would be a request of its own.
        {"chunked, cut after a chunk's size", large, chunked(large), headOfChunked + 6},
        {"chunked, empty", empty, chunked(""), std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection conn(server->Port());
        int one = 1;
        ::setsockopt(conn.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string all = c.request + RawConnection::Get("/hello");
        conn.Send(all.substr(0, c.firstWrite));
        if (c.firstWrite < all.size())
            conn.Send(all.substr(c.firstWrite));
        EXPECT_TRUE(conn.Answer() == c.body);
        EXPECT_EQ(conn.Answer().substr(0, 5), "hello");
    }
}

// An upstream on loopback that runs `serve` for each connection it accepts, on a thread of
// its own, until it is destroyed.
class ScriptedUpstream {
public:
    explicit ScriptedUpstream(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        thread_ = std::thread([this] {
            for (int fd; (fd = listener_.Accept()) >= 0;) {
                ++connections;
                // A copy: the connection may outlive this object.
                std::thread([serve = serve_, fd] {
                    timeval tv{10, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    serve(fd);
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~ScriptedUpstream() {
        listener_.Stop();
        thread_.join();
    }
    int Port() const { return listener_.Port(); }
    // Reads up to the end of a request's head; false when the client left first.
    static bool ReadHead(int fd) {
        std::string in;
        char buf[4096];
        ssize_t n;
        while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            in.append(buf, static_cast<size_t>(n));
        return in.find("\r\n\r\n") != std::string::npos;
    }
    std::atomic<int> connections{0};

private:
    std::function<void(int)> serve_;
    th::test::LoopbackListener listener_;
    std::thread thread_;
};

site::WebServerOptions ForwardingTo(int upstreamPort) {
    site::WebServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.upstreamPort = upstreamPort;
    o.log = [](const std::string&) {};
    return o;
}

// An upstream that answers the first request of each connection and closes a connection on
// its second one unanswered, as a web server does that ends a kept-alive connection just as
// the next request arrives.
TEST(WebServerUpstream, RepeatsARequestWhoseKeptConnectionWasClosed) {
    ScriptedUpstream upstream([](int fd) {
        ScriptedUpstream::ReadHead(fd);
        th::test::SendAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok");
        // The next request is read and left unanswered.
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
    });
    {
        FakeSite fake;
        site::WebServer server(fake, ForwardingTo(upstream.Port()));
        server.Start();
        httplib::Client client("127.0.0.1", server.Port());
        client.set_read_timeout(10);
        for (int i = 0; i < 3; ++i) {
            auto res = client.Get("/file" + std::to_string(i));
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << i;
            EXPECT_EQ(res->body, "ok");
        }
    }
    EXPECT_GE(upstream.connections.load(), 3);
}

// An answer the upstream breaks off reaches the client cut short, on a connection that is
// then closed (its framing can no longer hold); the upstream's connection is not used again.
TEST(WebServerUpstream, AnAnswerBrokenOffClosesTheClientsConnection) {
    ScriptedUpstream upstream([](int fd) {
        if (ScriptedUpstream::ReadHead(fd))
            th::test::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
    });
    FakeSite fake;
    site::WebServer server(fake, ForwardingTo(upstream.Port()));
    server.Start();
    for (int i = 0; i < 2; ++i) {
        RawConnection c(server.Port());
        c.Send(RawConnection::Get("/media.mp4"));
        EXPECT_TRUE(c.ClosedByServer());
    }
    EXPECT_EQ(upstream.connections.load(), 2);
}

// The content of a chunked body that starts at `at`, decoded strictly; `end` is where the
// body ends (after its trailer's empty line), npos when it does not end.
std::string DecodeChunked(const std::string& text, size_t at, size_t& end) {
    std::string content;
    end = std::string::npos;
    for (;;) {
        const size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos)
            return content;
        const size_t size = std::stoul(text.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (size == 0)
            break;
        content += text.substr(at, size);
        at += size + 2;
    }
    const size_t trailerEnd = text.find("\r\n\r\n", at - 2);
    if (trailerEnd != std::string::npos)
        end = trailerEnd + 4;
    return content;
}

// A chunked request body reaches the web server framed anew, ended once: a second end would
// be read there as the next request, whose answer the next client of that connection would
// get.
TEST(WebServerUpstream, ChunkedRequestsAreEndedOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> writes; // the body, in the client's writes
        std::string content;
    };
    const Case cases[] = {
        {"empty", {"0\r\n\r\n"}, ""},
        {"with a trailer", {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"}, "hello"},
        {"cut after a chunk's size", {"5\r\n", "hello\r\n0\r\n\r\n"}, "hello"},
        {"cut in the last chunk", {"5\r\nhello\r\n0\r\n", "\r\n"}, "hello"},
        {"with an extension", {"5;x=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"}, "helloabc"},
        // The piece through which the body passes is full just before the end.
        {"of exactly one piece",
         {"10000\r\n" + std::string(65536, 'x') + "\r\n0\r\n\r\n"},
         std::string(65536, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex m;
        std::string got; // all the web server received on its one connection
        bool ended = false;
        std::condition_variable cv;
        {
            ScriptedUpstream upstream([&](int fd) {
                std::string in;
                char buf[4096];
                ssize_t n;
                bool answered = false;
                while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                    in.append(buf, static_cast<size_t>(n));
                    if (!answered && in.find("0\r\n\r\n") != std::string::npos) {
                        answered = true;
                        th::test::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    }
                }
                std::lock_guard lock(m);
                got = in;
                ended = true;
                cv.notify_all();
            });
            FakeSite fake;
            site::WebServer server(fake, ForwardingTo(upstream.Port()));
            server.Start();
            RawConnection conn(server.Port());
            int one = 1;
            ::setsockopt(conn.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (const auto& w : c.writes)
                conn.Send(w);
            EXPECT_EQ(conn.Answer(), "ok");
            server.Stop(); // closes the kept upstream connection
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
        }
        const size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << got;
        size_t end;
        EXPECT_TRUE(DecodeChunked(got, head + 4, end) == c.content);
        EXPECT_EQ(end, got.size()) << got.substr(0, 300);
    }
}

// Chunked answers are framed anew for the client, and ended once: the client would read a
// second end as the start of the next answer.
TEST(WebServerUpstream, ChunkedAnswersAreEndedOnce) {
    const std::string piece(65536, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> writes; // the body, in the web server's writes
        std::string content;
    };
    const Case cases[] = {
        {"empty", {"0\r\n\r\n"}, ""},
        {"cut after a chunk's size", {"5\r\n", "hello\r\n0\r\n\r\n"}, "hello"},
        {"of exactly one piece", {"10000\r\n" + piece + "\r\n0\r\n\r\n"}, piece},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedUpstream upstream([&](int fd) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (!ScriptedUpstream::ReadHead(fd))
                return;
            th::test::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (const auto& w : c.writes)
                th::test::SendAll(fd, w);
        });
        FakeSite fake;
        site::WebServer server(fake, ForwardingTo(upstream.Port()));
        server.Start();
        RawConnection conn(server.Port());
        conn.Send("GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string got = th::test::ReadToEnd(conn.Fd());
        const size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << got;
        EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
        size_t end;
        EXPECT_TRUE(DecodeChunked(got, head + 4, end) == c.content);
        EXPECT_EQ(end, got.size()) << got.substr(0, 300);
    }
}

// Resident memory of the whole process, which here includes the client and the upstream as well as
// the server. The kernel gives it in kB; stoul skips the leading blanks and stops at the unit. 0
// means the line was not found.
size_t RssBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

const std::string kLogin = "/index.php?option=com_exams&task=clientapi.login";

// 200 clients that send their heads a byte at a time, from several addresses: a login beside
// them is answered at once, and each of them is closed at the head's deadline.
TEST_F(WebServerTest, TrickledHeadsNeitherDelayOthersNorStay) {
    site::WebServerOptions o;
    // A byte arrives every 100 ms, so a limit on silence would not fire. The 1500 ms must run over
    // the head as a whole.
    o.headTimeoutMs = 1500;
    o.threads = 4;
    Start(o);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 200; ++i) {
        std::string from = "127.0.1." + std::to_string(1 + i / 25);
        slow.push_back(std::make_unique<RawConnection>(server->Port(), from.c_str()));
        ASSERT_TRUE(slow.back()->Connected()) << i;
    }
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        const std::string head = "POST " + kLogin + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        for (size_t at = 0; trickling; ++at) {
            for (auto& c : slow)
                c->SendSome(std::string(1, at < head.size() ? head[at] : 'a'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the trickle's pace
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the trickle under way
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res =
            client->Post(kLogin, "username=t&password=p", "application/x-www-form-urlencoded");
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // With 200 unfinished heads and 4 threads, a worker tied to a slow head would make this
        // login wait for the deadline.
        EXPECT_LT(took, std::chrono::seconds(1));
    }
    // Closed at the deadline, not answered, although they kept sending.
    for (auto& c : slow)
        EXPECT_TRUE(c->ClosedByServer());
    const auto closedAfter = std::chrono::steady_clock::now() - started;
    trickling = false;
    trickle.join();
    // Counted from before the trickle, so it includes the half second of waiting and the three
    // logins; the 3000 ms are slack for a busy machine.
    EXPECT_LT(closedAfter, std::chrono::milliseconds(o.headTimeoutMs + 3000));
    // Exactly the three logins got as far as Admit; none of the 200 partial heads did.
    EXPECT_EQ(fake.admitted.load(), 3);
}

// Heads over the size or field limit get 431; at the limit they pass.
TEST_F(WebServerTest, HeadsOverTheirLimitsGet431) {
    Start();
    auto fields = [](int n) {
        std::string h;
        for (int i = 0; i < n; ++i)
            h += "X-F" + std::to_string(i) + ": v\r\n";
        return h;
    };
    struct Case {
        std::string name, extra;
        int status;
    };
    // The Host line counts as a field: 99 more make 100, which passes, and 100 more make 101,
    // which does not. The limit on size lies between the heads of 60 KB and 70 KB.
    const Case cases[] = {
        {"99 fields and Host", fields(99), 200},
        {"101 fields and Host", fields(100), 431},
        {"one field of 60 KB", "X-Big: " + std::string(60 * 1024, 'a') + "\r\n", 200},
        {"one field of 70 KB", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n", 431},
        {"2 million short lines", std::string(2'000'000, 'a') + ": b\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(server->Port());
        // The server may refuse and close before it has taken such a head completely, so this
        // neither blocks nor insists on the full length.
        raw.SendSome("GET /index.php?option=com_exams&task=x HTTP/1.1\r\nHost: x\r\n" + c.extra +
                     "\r\n");
        EXPECT_EQ(raw.Status(), c.status);
        if (c.status == 431) {
            EXPECT_TRUE(raw.ClosedByServer());
        }
    }
}

// A 64 MiB body to a route that needs a session, without one: refused when its head arrives,
// nothing of the body taken, memory flat.
TEST_F(WebServerTest, BodiesWithoutASessionAreRefusedUnread) {
    Start();
    const size_t before = RssBytes();
    const std::string chunk(1 << 20, 'x');
    // The two ways to lack a session: no cookie at all, and a cookie whose value is not accepted.
    for (const std::string& cookie : {std::string(), std::string("Cookie: sid=wrong\r\n")}) {
        for (int i = 0; i < 4; ++i) {
            RawConnection raw(server->Port());
            raw.Send("POST /index.php?option=com_exams&task=secret HTTP/1.1\r\nHost: x\r\n" +
                     cookie + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                     std::to_string(64u << 20) + "\r\n\r\n");
            size_t sent = 0;
            // Offers the 64 MiB that the head announced, in 64 pieces of 1 MiB, without waiting
            // for room. What is taken shows how much the sockets can buffer while nobody reads.
            for (int k = 0; k < 64; ++k)
                sent += raw.SendSome(chunk);
            EXPECT_EQ(raw.Status(), 401);
            EXPECT_TRUE(raw.ClosedByServer());
            EXPECT_LT(sent, 16u << 20); // the socket buffers, not the server, took the rest
        }
    }
    // Eight requests announced 512 MiB between them, yet the server's own count of body bytes
    // stays at zero.
    EXPECT_EQ(server->Current().bodyBytesRead, 0u);
    EXPECT_LT(RssBytes(), before + (16u << 20));
    // With the session, the same route takes its body.
    auto ok = client->Post("/index.php?option=com_exams&task=secret", {{"Cookie", "sid=ok"}},
                           std::string(100000, 'y'), "application/octet-stream");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The counter was 0 before this request, so it must now equal its body exactly.
    EXPECT_EQ(server->Current().bodyBytesRead, 100000u);
}

// Framing a web server behind might read otherwise: 400, and the connection ends.
TEST_F(WebServerTest, MalformedFramingGets400AndACloses) {
    Start();
    struct Case {
        std::string name, request;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string own = "POST " + kLogin + " HTTP/1.1\r\nHost: x\r\n";
    // With "3, 30", two lengths, or chunked next to a length, two readers can disagree on where
    // the body ends and take its rest for a new request. With gzip as the sole coding nothing
    // marks the end. The same is tried on one of the site's own routes, because those requests are
    // answered here and not forwarded.
    const Case cases[] = {
        {"length abc", post + "Content-Length: abc\r\n\r\n"},
        {"length list", post + "Content-Length: 3, 30\r\n\r\nabc"},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc"},
        {"two lengths, own route", own + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc"},
        {"name with a space", post + "Bad Name: x\r\nContent-Length: 0\r\n\r\n"},
        {"bare CR in a value", post + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n"},
        {"gzip framing", post + "Transfer-Encoding: gzip\r\n\r\nabc"},
        {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                                        "3\r\nabc\r\n0\r\n\r\n"},
        {"garbage after a request", RawConnection::Get("/hello") + "\x01\x02garbage\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(server->Port());
        raw.Send(c.request);
        int status = raw.Status();
        // The valid first request is answered as usual; the refusal belongs to the bytes pipelined
        // behind it and comes as a second answer.
        if (c.name == "garbage after a request") {
            EXPECT_EQ(status, 200);
            status = raw.Status();
        }
        EXPECT_EQ(status, 400);
        // After a framing error the start of the next request is unknown, so the connection cannot
        // be used further.
        EXPECT_TRUE(raw.ClosedByServer());
    }
}

// Connections per address: beyond the limit 503 and closed; other addresses are served, and
// a place that frees up is taken again.
TEST_F(WebServerTest, ConnectionsPerAddressAreLimited) {
    site::WebServerOptions o;
    o.maxConnectionsPerAddress = 4;
    Start(o);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(server->Port(), "127.0.2.1"));
        held.back()->Send(RawConnection::Get("/hello"));
        // These four have finished their requests and sit idle, and they still count towards the
        // limit.
        ASSERT_EQ(held.back()->Status(), 200);
    }
    RawConnection over(server->Port(), "127.0.2.1");
    // Nothing has been sent on this connection: the refusal comes for connecting, not for a
    // request.
    EXPECT_EQ(over.Status(), 503);
    EXPECT_TRUE(over.ClosedByServer());
    RawConnection other(server->Port(), "127.0.2.2");
    other.Send(RawConnection::Get("/hello"));
    EXPECT_EQ(other.Status(), 200);
    held.pop_back();
    // The server notices the close on its own time.
    for (int tries = 0; tries < 100 && server->Current().connections > 4; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawConnection again(server->Port(), "127.0.2.1");
    again.Send(RawConnection::Get("/hello"));
    EXPECT_EQ(again.Status(), 200);
}

TEST(WebServerParsing, MultipartBodies) {
    const std::string type = "multipart/form-data; boundary=\"b0\"";
    struct Case {
        std::string body;
        bool ok;
        size_t fields, files;
    };
    // The semicolon inside the quoted file name must not end the parameter. A form without its
    // closing delimiter is refused, while a closing delimiter alone is a valid form with nothing
    // in it.
    const Case cases[] = {
        {"--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b0\r\n"
         "Content-Disposition: form-data; name=\"f\"; filename=\"x;y.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\nl1\r\nl2\r\n--b0--\r\n",
         true, 1, 1},
        {"--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", false, 0, 0},
        {"no delimiter at all", false, 0, 0},
        {"--b0--\r\n", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<site::WebRequest::File> files;
        EXPECT_EQ(site::ParseMultipart(type, c.body, fields, files), c.ok);
        // What a refused parse leaves in the two lists is not checked, so callers should not rely
        // on it.
        if (!c.ok)
            continue;
        EXPECT_EQ(fields.size(), c.fields);
        ASSERT_EQ(files.size(), c.files);
        if (c.files) {
            EXPECT_EQ(files[0].fileName, "x;y.csv");
            // The line break inside the file stays, but the one right before the delimiter belongs
            // to the delimiter and is left out.
            EXPECT_EQ(files[0].content, "l1\r\nl2");
            EXPECT_EQ(fields[0], (std::pair<std::string, std::string>("a", "1")));
        }
    }
}

} // namespace
