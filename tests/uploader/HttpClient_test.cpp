/*
 * Runs the HTTP client against servers on the loopback address inside the test process, after two
 * tests of the form types that send nothing. An httplib server echoes requests and notes the
 * client's port, a hand-written one paces its answer byte by byte, and bare sockets accept a
 * connection but stay silent. Together they pin down connection reuse, cookies, time limits, error
 * texts and the callbacks of asynchronous calls. Server objects are declared before the clients
 * that use them, so the client goes first and its calls never outlive the server.
 */
#include "uploader/core/HttpClient.h"

#include "common/KeyValueUtility.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using uploader::FormData;
using uploader::HttpClient;
using uploader::HttpResponse;
using uploader::MultipartForm;
using namespace std::chrono_literals;

// Set on a name that is present changes the value where it stands, so start stays first. On a new
// name it appends, so ignore comes last.
TEST(FormDataTest, EncodesFieldsInOrderAndSetsInPlace) {
    FormData f;
    f.Add("start", "0").Add("limit", "300").Add("tok", "1").Add("token", "abc");
    f.Set("start", "600");
    f.Set("ignore", "3,7");
    // The comma inside a value is escaped as %2C.
    EXPECT_EQ(f.Encode(), "start=600&limit=300&tok=1&token=abc&ignore=3%2C7");
    ASSERT_NE(f.Find("limit"), nullptr);
    EXPECT_EQ(*f.Find("limit"), "300");
    EXPECT_EQ(f.Find("nothing"), nullptr);
}

// A file is checked when it is added, not when the form is sent, and a refused one leaves no part
// behind.
TEST(MultipartFormTest, RefusesFilesThatCannotBeRead) {
    testsupport::TempDir dir;
    MultipartForm m;
    EXPECT_THROW(m.AddFile("questions", dir / "missing.docx"), uploader::FormFileError);
    // A directory exists and yet cannot be sent as a file, so it is refused in the same way.
    EXPECT_THROW(m.AddFile("questions", dir.path()), uploader::FormFileError);
    EXPECT_TRUE(m.Parts().empty());
    // Caught by hand to look at the text, which must name the file.
    try {
        m.AddFile("questions", dir / "missing.docx");
    } catch (const uploader::FormFileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.docx"), std::string::npos);
    }
}

namespace {
// A small loopback server for the transport tests.
class Server {
public:
    // The handlers run on the server's own threads, so what they share with the test is guarded by
    // m_. The port is bound before the listening thread starts, which lets Url be used as soon as
    // the constructor returns.
    Server() {
        svr_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            res.set_content(req.body, "text/plain");
        });
        svr_.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            res.set_header("Set-Cookie", "SID=s3cr3t; Path=/");
            res.set_content("{}", "application/json");
        });
        // Sends back the Cookie header it received, so a test sees exactly what the client sent;
        // an empty body means no cookie.
        svr_.Post("/cookie", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
        svr_.Post("/status", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("code"));
            res.set_content("<html>oops</html>", "text/html");
        });
        // Writes each part as name|filename|data; so that order and names can be compared as one
        // string. The semicolon follows each piece of data handed over, so the parts have to be
        // small enough to arrive in one piece.
        svr_.Post("/multipart", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
            Note(req);
            std::string out;
            reader(
                [&](const httplib::MultipartFormData& file) {
                    out += file.name + "|" + file.filename + "|";
                    return true;
                },
                [&](const char* data, size_t len) {
                    out.append(data, len);
                    out += ";";
                    return true;
                });
            res.set_content(out, "text/plain");
        });
        // Keeps the request open until Release. The count goes up before the wait so that WaitHeld
        // can see it, and waiting on cv_ gives up the mutex, so other handlers and Release can go
        // on.
        svr_.Post("/hold", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            std::unique_lock lock(m_);
            held_++;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
    }
    // Release has to come first: a handler still waiting in /hold would keep the server from
    // finishing, and the join would hang.
    ~Server() {
        Release();
        svr_.stop();
        thread_.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void Release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns once n requests have reached /hold, or after 10 seconds even if they have not.
    void WaitHeld(int n) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
    }
    std::set<int> ClientPorts() {
        std::lock_guard lock(m_);
        return ports_;
    }
    std::string LastBody() {
        std::lock_guard lock(m_);
        return lastBody_;
    }

private:
    // A connection keeps one client port for its whole life, so the number of different ports
    // tells how many connections the client opened.
    void Note(const httplib::Request& req) {
        std::lock_guard lock(m_);
        ports_.insert(req.remote_port);
        lastBody_ = req.body;
    }
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    int held_ = 0;
    // Never set back: once released, later requests to /hold are answered at once.
    bool released_ = false;
    std::set<int> ports_;
    std::string lastBody_;
};

// Short limits, so that a call that goes wrong ends within seconds. The stall limit keeps its
// default; the tests that depend on it set their own.
HttpClient::Options Quick() {
    HttpClient::Options o;
    o.connectTimeout = 2s;
    o.totalTimeout = 5s;
    o.workers = 2;
    return o;
}
} // namespace

TEST(HttpClientTest, PostsFormsAndReusesOneConnection) {
    Server s;
    HttpClient c(Quick());
    FormData f;
    // Names are escaped as well as values. A space becomes %20 and not a plus sign, & becomes %26
    // so that it does not split the field, and the Chinese text goes out as its UTF-8 bytes.
    f.Add("username", "张三").Add("a b", "x&y");
    // Calls that may go out again share one connection.
    for (int i = 0; i < 5; ++i) {
        HttpResponse r = c.Post(s.Url("/echo"), f, uploader::Resend::Once);
        ASSERT_TRUE(r.answered()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "username=%E5%BC%A0%E4%B8%89&a%20b=x%26y");
    }
    EXPECT_EQ(s.ClientPorts().size(), 1u);
    // A call that changes the server's state gets a connection of its own, the only kind on
    // which the library never re-sends a request whose connection died.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.Post(s.Url("/echo"), f).answered());
    // One connection shared by the first five calls plus one for each of the last three: 1 + 3 =
    // 4.
    EXPECT_EQ(s.ClientPorts().size(), 4u);
}

TEST(HttpClientTest, SharesCookiesBetweenBlockingAndAsynchronousCalls) {
    Server s;
    HttpClient c(Quick());
    ASSERT_TRUE(c.Post(s.Url("/login"), FormData{}).answered());
    std::promise<HttpResponse> done;
    std::thread::id callbackThread;
    c.PostAsync(s.Url("/cookie"), FormData{}, [&](HttpResponse r) {
        // Written before set_value, and read by the test only after get, so the two threads do not
        // race for it.
        callbackThread = std::this_thread::get_id();
        done.set_value(std::move(r));
    });
    // The promise keeps a value that was set before the future is taken, so an early answer is not
    // lost.
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    HttpResponse r = fut.get();
    EXPECT_EQ(r.body, "SID=s3cr3t");
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    auto cookies = c.Cookies();
    ASSERT_EQ(cookies.size(), 1u);
    // A tab separates the cookie's name from its value in the listed line.
    EXPECT_NE(cookies[0].find("SID\ts3cr3t"), std::string::npos);

    // A second client has a store of its own.
    HttpClient other(Quick());
    EXPECT_EQ(other.Post(s.Url("/cookie"), FormData{}).body, "");
    c.ClearCookies();
    EXPECT_EQ(c.Post(s.Url("/cookie"), FormData{}).body, "");
}

TEST(HttpClientTest, SendsMultipartPartsInOrderWithTheFileName) {
    testsupport::TempDir dir;
    // The length is given because the data holds a zero byte: without it the string would end
    // after four of the seven bytes, and the test would not notice a client that cuts there.
    std::ofstream(dir / "题库 模板.docx", std::ios::binary) << std::string("PK\x03\x04\0zz", 7);
    Server s;
    HttpClient c(Quick());
    MultipartForm m;
    m.AddFile("questions", dir / "题库 模板.docx").AddField("tok", "1");
    HttpResponse r = c.Post(s.Url("/multipart"), m);
    ASSERT_TRUE(r.answered()) << r.error;
    // The file part carries only the last part of its path as the file name. The plain field has
    // none, so nothing stands between its two bars.
    EXPECT_EQ(r.body, "questions|题库 模板.docx|" + std::string("PK\x03\x04\0zz", 7) + ";tok||1;");
}

TEST(HttpClientTest, ReportsStatusCodesAndTransportFailures) {
    Server s;
    HttpClient c(Quick());
    FormData f;
    f.Add("code", "500");
    HttpResponse r = c.Post(s.Url("/status"), f);
    // An HTTP error is still an answer: the status and body are passed on, and answered() is false
    // only when the transport failed.
    EXPECT_TRUE(r.answered());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "<html>oops</html>");

    // Nobody listens on a port that was just closed.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then writes the number
    // back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    r = c.Post("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", FormData{});
    EXPECT_FALSE(r.answered());
    // With no HTTP answer there is no status either, so it is 0 and the reason is in error.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST(HttpClientTest, AServerThatNeverAnswersEndsTheCallAtTheTimeLimit) {
    // A listening socket that never accepts: the connection is made, no answer ever comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes connections for a listening socket by itself, up to the queue's length,
    // so the client connects although nobody calls accept.
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    HttpClient::Options o = Quick();
    // Shorter than the 2 seconds allowed for connecting, so the total limit is the one that ends
    // the call.
    o.totalTimeout = 300ms;
    HttpClient c(o);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    HttpResponse r = c.Post(url, FormData{});
    EXPECT_FALSE(r.answered());
    EXPECT_EQ(r.status, 0);

    std::promise<HttpResponse> done;
    // The same limit holds for an asynchronous call, and its failure must reach the callback
    // instead of being dropped.
    c.PostAsync(url, FormData{}, [&](HttpResponse resp) { done.set_value(std::move(resp)); });
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(fut.get().answered());
    // Closed only after both calls: closing it earlier would break their connections and end them
    // for another reason than the time limit.
    close(fd);
}

TEST(HttpClientTest, SilenceEndsTheCallLongBeforeTheTotalLimitAndFailuresSayWhereAndWhy) {
    // Accepted (the listening queue) and then nothing: the stall limit ends the call, and the
    // message says so, with the address.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // A port nobody listens on.
    int closedFd = socket(AF_INET, SOCK_STREAM, 0);
    // The copy's port is reset to zero, as binding to the one fd still holds would fail. With fd
    // still open, the new port is sure to differ from the silent one.
    sockaddr_in b = a;
    b.sin_port = 0;
    ASSERT_EQ(bind(closedFd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    // getsockname takes the buffer's size from len and overwrites it, so it is set again before
    // the second use.
    len = sizeof b;
    getsockname(closedFd, reinterpret_cast<sockaddr*>(&b), &len);
    const std::string refused = "127.0.0.1:" + std::to_string(ntohs(b.sin_port));
    close(closedFd);

    HttpClient::Options o = Quick();
    o.totalTimeout = 600s; // far beyond the test's own limit
    // One second against a total of 600: the silent case can end in time only through the stall
    // limit, and the number turns up in the expected message.
    o.stallTimeout = 1s;
    HttpClient c(o);
    struct Case {
        std::string where;
        std::string cause;
    } cases[] = {
        {silent, "服务器 1 秒没有发送任何数据"},
        {refused, "无法建立连接"},
    };
    for (const auto& k : cases) {
        HttpResponse r = c.Post("http://" + k.where + "/", FormData{});
        EXPECT_FALSE(r.answered());
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the address.
        EXPECT_EQ(r.error.rfind(k.where + "：", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(k.cause), std::string::npos) << r.error;
    }
    close(fd);
}

namespace {
// One connection answered by hand: the request is read up to its blank line and body, then
// each piece of the answer goes out, a pause before every piece marked slow, byte by byte.
class TrickleServer {
public:
    // With perByte at zero the bytes go out in one send. Otherwise the server sleeps that long
    // before each single byte, the first included.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds perByte{0};
    };
    // The socket listens before the thread starts, so a client may connect right after
    // construction and waits in the queue until Serve accepts it.
    explicit TrickleServer(std::vector<Piece> answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdown wakes an accept that no client ever came to, so the join can end. The
    // descriptor is closed after the join because Serve may still be using it.
    ~TrickleServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void Serve() {
        // Only one connection is served in the object's life, which is why the tests below make a
        // new server for each case.
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        std::string request;
        char buf[4096];
        // Reading stops at the blank line after the head. The tests post empty forms, so there is
        // no body to wait for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        for (const Piece& p : answer_) {
            if (p.perByte.count() == 0) {
                // A client that has given up closes its end. Without MSG_NOSIGNAL, sending to it
                // could raise SIGPIPE and end the whole test program.
                send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
                continue;
            }
            for (char ch : p.bytes) {
                std::this_thread::sleep_for(p.perByte); // the pace of a slow server, not a wait
                if (send(c, &ch, 1, MSG_NOSIGNAL) != 1)
                    break;
            }
        }
        close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::vector<Piece> answer_;
    std::thread thread_;
};
} // namespace

// Every byte that arrives is progress, the answer's head included: an answer that trickles in
// slower than the stall limit allows for a whole line, but faster per byte, is read in full.
TEST(HttpClientTest, BytesStillArrivingAreNoStall) {
    // The slow header line has 20 bytes, so it takes 20 x 300 ms = 6 s, far over the stall limit
    // as a line but well under it between bytes. The slow body takes 2 x 600 ms = 1.2 s, again
    // over the limit only as a whole.
    const auto slow = 300ms; // against a stall limit of 1 s
    struct Case {
        const char* what;
        std::vector<TrickleServer::Piece> answer;
    } cases[] = {
        {"head one byte at a time",
         {{"HTTP/1.0 200 OK\r\n", 0ms},
          {"X-Slow: abcdefghij\r\n", slow},
          {"Content-Length: 2\r\n\r\nok", 0ms}}},
        {"body one byte at a time",
         {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", 0ms}, {"ok", 600ms}}},
    };
    for (const auto& c : cases) {
        TrickleServer server(c.answer);
        HttpClient::Options o = Quick();
        // Raised from the 5 seconds of Quick, which the 6-second header would exceed.
        o.totalTimeout = 60s;
        o.stallTimeout = 1s;
        HttpClient client(o);
        HttpResponse r = client.Post(server.Url(), FormData{});
        EXPECT_TRUE(r.answered()) << c.what << ": " << r.error;
        EXPECT_EQ(r.body, "ok") << c.what;
    }
}

// A call that changes the server's state and was cut off while waiting for the answer may
// have been carried out: the message says so. A call that only reads says nothing of it.
TEST(HttpClientTest, AStalledCallThatChangesStateSaysTheServerMayHaveActed) {
    const std::string note = "这一请求可能已被服务器处理";
    struct Case {
        const char* what;
        uploader::Resend resend;
        bool noted;
    } cases[] = {
        {"state-changing", uploader::Resend::Never, true},
        {"read-only", uploader::Resend::Once, false},
    };
    for (const auto& c : cases) {
        // The status line arrives, so the request has reached the server, and then 3 seconds of
        // silence outlast the stall limit of 1 second.
        TrickleServer server({{"HTTP/1.0 200 OK\r\n", 0ms}, {"X", 3000ms}});
        HttpClient::Options o = Quick();
        o.totalTimeout = 60s;
        o.stallTimeout = 1s;
        HttpClient client(o);
        HttpResponse r = client.Post(server.Url(), FormData{}, c.resend);
        ASSERT_FALSE(r.answered()) << c.what;
        EXPECT_NE(r.error.find("服务器 1 秒没有发送任何数据"), std::string::npos) << r.error;
        // Both cases fail for the same cause; the extra sentence must be there exactly when the
        // call may not be sent again.
        EXPECT_EQ(r.error.find(note) != std::string::npos, c.noted) << c.what << ": " << r.error;
    }
}

TEST(HttpClientTest, ManyAsynchronousCallsEachCallBackOnce) {
    Server s;
    HttpClient c(Quick());
    constexpr int N = 40;
    std::mutex m;
    std::condition_variable cv;
    // Counted per call, because a total of 40 could also come from one call reported twice and
    // another one lost.
    std::vector<int> calls(N, 0);
    int finished = 0;
    for (int i = 0; i < N; ++i) {
        FormData f;
        f.Add("i", std::to_string(i));
        // i is copied, as the loop goes on changing it. The rest is captured by reference and was
        // declared after the client, so it would be destroyed first; the wait below keeps it alive
        // until the callbacks are done.
        c.PostAsync(s.Url("/echo"), f, [&, i](HttpResponse r) {
            std::lock_guard lock(m);
            EXPECT_EQ(r.body, "i=" + std::to_string(i));
            calls[i]++;
            finished++;
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == N; }));
    for (int n : calls)
        EXPECT_EQ(n, 1);
}

TEST(HttpClientTest, DestroyingTheClientFailsQueuedCallsOnce) {
    Server s;
    // Declared outside the block because callbacks still run while the client is being destroyed,
    // and atomic because they run on another thread.
    std::atomic<int> calls{0}, failures{0};
    {
        HttpClient::Options o = Quick();
        // The single worker is taken up by the held call, so the three calls after it can only
        // queue.
        o.workers = 1;
        // Nothing releases /hold before the client is gone, so this limit bounds how long the held
        // call can last.
        o.totalTimeout = 1s;
        HttpClient c(o);
        auto cb = [&](HttpResponse r) {
            calls++;
            if (!r.answered())
                failures++;
        };
        c.PostAsync(s.Url("/hold"), FormData{}, cb);
        // Makes sure the worker is busy with the held call before the others are added.
        s.WaitHeld(1);
        for (int i = 0; i < 3; ++i)
            c.PostAsync(s.Url("/echo"), FormData{}, cb);
    }
    // One held and three queued make 4. The check comes right after the block, so every callback
    // must have run by the time the destructor returns.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(failures, 4);
}

TEST(HttpClientOptionsTest, TimeLimitsComeFromTheSettings) {
    testsupport::TempDir home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the text old points to; afterwards old only tells
    // whether the variable was set.
    std::string saved = old ? old : "";
    // Points the settings at an empty folder, so the first read finds nothing and must give the
    // defaults.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    HttpClient::Options defaults = HttpClient::Options::FromSettings();
    EXPECT_EQ(defaults.connectTimeout, HttpClient::Options{}.connectTimeout);
    EXPECT_EQ(defaults.totalTimeout, HttpClient::Options{}.totalTimeout);
    EXPECT_EQ(defaults.stallTimeout, 30s);
    TNCRegistryKeyValue::SetKeyValue("httpconnecttimeoutms", 1500.0);
    TNCRegistryKeyValue::SetKeyValue("httpstalltimeoutms", 4000.0);
    // Stored as text while the others are numbers; both forms have to be read as milliseconds.
    TNCRegistryKeyValue::SetKeyValue("httptimeoutms", "2500");
    TNCRegistryKeyValue::SetKeyValue("httpworkers", -3.0);
    HttpClient::Options o = HttpClient::Options::FromSettings();
    EXPECT_EQ(o.connectTimeout, 1500ms);
    EXPECT_EQ(o.totalTimeout, 2500ms);
    EXPECT_EQ(o.stallTimeout, 4000ms);
    // A worker count of -3 is raised to 1, as without a worker no asynchronous call would ever
    // run.
    EXPECT_EQ(o.workers, 1);
    // Put back for the tests that follow in the same process. A variable that was not set is
    // removed, since an empty one is not the same as none.
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}
