// The file-receiving service against raw clients and the uploader's own sender, with a fake
// sink that stores what is committed.
#include "site/core/FileService.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

class FakeSink : public site::UploadSink {
public:
    explicit FakeSink(std::string dir) : dir_(std::move(dir)) {}

    void Grant(const std::string& token, int64_t maxBytes) {
        std::lock_guard lock(m_);
        grants_[token] = maxBytes;
    }
    std::optional<site::UploadGrant> Claim(const std::string& token) override {
        std::lock_guard lock(m_);
        auto it = grants_.find(token);
        if (it == grants_.end())
            return std::nullopt;
        site::UploadGrant g{token, it->second, dir_, "opaque"};
        grants_.erase(it);
        return g;
    }
    bool AcceptSize(const site::UploadGrant&, int64_t size, std::string& why) override {
        if (size == refuseSize) {
            why = "quota";
            return false;
        }
        return true;
    }
    std::string Commit(const site::UploadGrant& g, const std::string& tempPath,
                       int64_t size) override {
        std::lock_guard lock(m_);
        EXPECT_EQ(fs::path(tempPath).parent_path(), fs::path(dir_).parent_path());
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(tempPath)), size);
        std::string name = "stored-" + g.token;
        fs::rename(tempPath, dir_ + name);
        committed.push_back(name);
        committedCv_.notify_all();
        return name;
    }
    // The client is done once its last byte is sent; the service commits after it has read it.
    bool WaitCommitted(size_t n) {
        std::unique_lock lock(m_);
        return committedCv_.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return committed.size() >= n; });
    }
    void Abort(const site::UploadGrant&) override {
        std::lock_guard lock(m_);
        ++aborts;
    }

    int64_t refuseSize = -2;
    std::vector<std::string> committed;
    int aborts = 0;

private:
    std::mutex m_;
    std::condition_variable committedCv_;
    std::string dir_;
    std::map<std::string, int64_t> grants_;
};

class FileServiceTest : public ::testing::Test {
protected:
    void Start(int readTimeoutMs = 10000, int maxTransfers = 8,
               const std::function<void(site::FileServiceOptions&)>& more = {}) {
        site::FileServiceOptions o;
        o.address = "127.0.0.1";
        o.port = 0;
        o.readTimeoutMs = readTimeoutMs;
        o.maxTransfers = maxTransfers;
        if (more)
            more(o);
        o.log = [this](const std::string& line) {
            std::lock_guard lock(m_);
            log_.push_back(line);
            cv_.notify_all();
        };
        service = std::make_unique<site::FileService>(sink, o);
        service->Start();
    }
    // Waits until n connections have ended (each logs one line as it ends).
    bool WaitEnded(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= n; });
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(m_);
        return log_;
    }
    // from: the client's own loopback address (another computer on the LAN).
    int Connect(const char* from = nullptr) {
        const int fd = th::test::ConnectLoopback(service->Port(), 10, from ? from : "");
        EXPECT_GE(fd, 0);
        return fd;
    }
    static void Send(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    static std::string Size(int64_t size) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i)
            s[i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
        return s;
    }
    // Reads until the server closes (or n bytes arrived).
    static std::string Read(int fd, size_t n = 16) {
        std::string out;
        char c;
        while (out.size() < n && ::recv(fd, &c, 1, 0) == 1)
            out += c;
        return out;
    }
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename());
        return names;
    }
    static std::string Content(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(i * 131 + (i >> 9));
        return s;
    }

    testsupport::TempDir dir;
    FakeSink sink{dir.path()};
    std::unique_ptr<site::FileService> service;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> log_;
};

TEST_F(FileServiceTest, StoresExactlyTheBytesSent) {
    Start();
    const size_t sizes[] = {0, 1, 150000, 3 * 1024 * 1024 + 7};
    size_t n = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string token = "tok" + std::to_string(size);
        sink.Grant(token, 4 << 20);
        const std::string content = Content(size);
        int fd = Connect();
        Send(fd, token);
        EXPECT_EQ(Read(fd, 1), "\1");
        Send(fd, Size(static_cast<int64_t>(size)));
        EXPECT_EQ(Read(fd, 2), "\1\1");
        Send(fd, content);
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(Read(fd), ""); // nothing more, then closed
        ::close(fd);
        ASSERT_TRUE(WaitEnded(++n));
        std::ifstream in(dir / ("stored-" + token), std::ios::binary);
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(stored == content) << stored.size() << " bytes stored";
    }
    EXPECT_EQ(sink.committed.size(), std::size(sizes));
    EXPECT_EQ(Files().size(), std::size(sizes)); // no temp files left
    EXPECT_EQ(sink.aborts, 0);
}

TEST_F(FileServiceTest, RefusalsStoreNothing) {
    Start();
    sink.refuseSize = 500;
    struct Case {
        const char* name;
        std::string token;
        int64_t size;
        std::string replies; // what the client reads until the server closes
    };
    const Case cases[] = {
        {"unknown token", "nobody-knows-me", 10, std::string("\0", 1)},
        {"token too long", std::string(200, 'a'), 10, std::string("\0", 1)},
        {"over the grant", "big", 1001, std::string("\1\0", 2)},
        {"negative size", "neg", -1, std::string("\1\0", 2)},
        {"sink refuses the size", "quota", 500, std::string("\1\0", 2)},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.token != "nobody-knows-me")
            sink.Grant(c.token, 1000); // also the long one: the service refuses it unasked
        int fd = Connect();
        Send(fd, c.token);
        std::string got = Read(fd, 1);
        if (got == "\1") {
            Send(fd, Size(c.size));
            got += Read(fd);
        } else {
            got += Read(fd);
        }
        EXPECT_EQ(got, c.replies);
        ::close(fd);
        ASSERT_TRUE(WaitEnded(++n));
    }
    EXPECT_TRUE(sink.committed.empty());
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(sink.aborts, 0); // nothing was reserved
}

TEST_F(FileServiceTest, ATokenServesOneUpload) {
    Start();
    sink.Grant("once", 100);
    for (int round = 0; round < 2; ++round) {
        int fd = Connect();
        Send(fd, "once");
        EXPECT_EQ(Read(fd, 1), round == 0 ? "\1" : std::string("\0", 1));
        if (round == 0) {
            Send(fd, Size(3) + "abc");
            EXPECT_EQ(Read(fd), "\1\1");
        }
        ::close(fd);
        ASSERT_TRUE(WaitEnded(round + 1u));
    }
    EXPECT_EQ(sink.committed.size(), 1u);
}

// A transfer that ends early leaves no file and releases the reservation: the client closes
// halfway, stalls past the time limit, or the service stops under it.
TEST_F(FileServiceTest, BrokenTransfersLeaveNothingAndAbort) {
    enum How { Close, Stall, Stop };
    for (How how : {Close, Stall, Stop}) {
        SCOPED_TRACE(how);
        log_.clear();
        sink.aborts = 0;
        Start(how == Stall ? 300 : 10000);
        sink.Grant("cut", 1 << 20);
        int fd = Connect();
        Send(fd, "cut");
        EXPECT_EQ(Read(fd, 1), "\1");
        Send(fd, Size(100000) + Content(50000));
        EXPECT_EQ(Read(fd, 2), "\1\1");
        if (how == Close)
            ::close(fd);
        if (how == Stop)
            service->Stop();
        ASSERT_TRUE(WaitEnded(1));
        if (how != Close) {
            EXPECT_EQ(Read(fd), ""); // the server closed
            ::close(fd);
        }
        EXPECT_NE(Log()[0].find("broken off"), std::string::npos) << Log()[0];
        EXPECT_EQ(sink.aborts, 1);
        EXPECT_TRUE(Files().empty());
        service.reset();
    }
    EXPECT_TRUE(sink.committed.empty());
}

// The token deadline counts from the connection, whatever the transfer's read limit.
TEST_F(FileServiceTest, DropsClientsThatSendNoToken) {
    Start(60000, 8, [](site::FileServiceOptions& o) { o.tokenTimeoutMs = 300; });
    int fd = Connect();
    EXPECT_EQ(Read(fd), ""); // closed at the token deadline, long before the socket's 10 s
    ::close(fd);
    ASSERT_TRUE(WaitEnded(1));
    EXPECT_NE(Log()[0].find("no token"), std::string::npos) << Log()[0];
}

// Sends one file with the uploader's own sender; false when it failed.
bool UploadWithTheUploader(const fs::path& dir, int port, const std::string& token,
                           const std::string& content) {
    const std::string source = dir / ("source-" + token);
    std::ofstream(source, std::ios::binary) << content;
    uploader::SetBaseURL("http://127.0.0.1:5858/");
    uploader::SetFileServiceTargetPort(port);
    bool failed = performUpload(source, token, "key", [](TNwUploadState, int) {});
    uploader::SetFileServiceTargetPort(0);
    return !failed;
}

// Connections that never send a token wait without a transfer slot: with two slots and 200
// such connections from another computer, a real upload still goes through. Past the limit
// per address, that computer's further connections are closed at once.
TEST_F(FileServiceTest, TokenlessConnectionsDoNotStopARealUpload) {
    struct Case {
        const char* name;
        int perAddress;
        size_t held; // of the 200, kept open waiting for their token
    };
    size_t uploads = 0;
    for (const Case& c :
         {Case{"within the address limit", 1000, 200}, Case{"past the address limit", 16, 16}}) {
        SCOPED_TRACE(c.name);
        Start(10000, 2, [&](site::FileServiceOptions& o) {
            o.tokenTimeoutMs = 60000;
            o.maxPerAddress = c.perAddress;
        });
        std::vector<int> idle;
        for (int i = 0; i < 200; ++i)
            idle.push_back(Connect("127.0.0.2"));
        sink.Grant(std::string("real-") + c.name, 1 << 20);
        EXPECT_TRUE(UploadWithTheUploader(dir.path(), service->Port(),
                                          std::string("real-") + c.name, Content(150000)));
        EXPECT_TRUE(sink.WaitCommitted(++uploads));
        for (size_t i = 0; i < idle.size(); ++i) {
            if (i < c.held) {
                pollfd p{idle[i], POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 0), 0) << "connection " << i << " was closed";
            } else {
                EXPECT_EQ(Read(idle[i]), "") << "connection " << i; // closed at the door
            }
            ::close(idle[i]);
        }
        service.reset();
    }
    EXPECT_EQ(sink.committed.size(), 2u);
}

// With every slot busy, an accepted token waits in the queue and is served once a slot is
// free; past the queue's room, or past its wait, the token is refused (the client shows the
// file as failed) instead of the connection being reset.
TEST_F(FileServiceTest, AcceptedTokensWaitForASlot) {
    Start(10000, 1, [](site::FileServiceOptions& o) {
        o.maxQueued = 1;
        o.queueWaitMs = 60000;
    });
    for (const char* t : {"first", "second", "third"})
        sink.Grant(t, 10);
    int first = Connect();
    Send(first, "first");
    EXPECT_EQ(Read(first, 1), "\1"); // holds the only slot
    int second = Connect();
    Send(second, "second"); // queued
    int third = Connect();
    Send(third, "third");
    EXPECT_EQ(Read(third), std::string("\0", 1)); // the queue is full: refused, then closed
    ::close(third);
    Send(first, Size(2) + "ok");
    EXPECT_EQ(Read(first), "\1\1");
    ::close(first);
    EXPECT_EQ(Read(second, 1), "\1"); // the freed slot serves the queue
    Send(second, Size(2) + "ok");
    EXPECT_EQ(Read(second), "\1\1");
    ::close(second);
    ASSERT_TRUE(WaitEnded(3));
    EXPECT_EQ(sink.committed, (std::vector<std::string>{"stored-first", "stored-second"}));
}

TEST_F(FileServiceTest, AQueuedTokenIsRefusedAfterItsWait) {
    Start(10000, 1, [](site::FileServiceOptions& o) { o.queueWaitMs = 300; });
    sink.Grant("first", 10);
    sink.Grant("second", 10);
    int first = Connect();
    Send(first, "first");
    EXPECT_EQ(Read(first, 1), "\1");
    int second = Connect();
    Send(second, "second");
    EXPECT_EQ(Read(second), std::string("\0", 1)); // no slot within the wait
    ::close(second);
    ASSERT_TRUE(WaitEnded(1));
    EXPECT_NE(Log()[0].find("no transfer slot became free"), std::string::npos) << Log()[0];
    Send(first, Size(2) + "ok");
    EXPECT_EQ(Read(first), "\1\1");
    ::close(first);
    ASSERT_TRUE(WaitEnded(2));
    EXPECT_EQ(sink.committed, std::vector<std::string>{"stored-first"});
}

TEST_F(FileServiceTest, ReceivesFromTheUploadersSender) {
    Start();
    const std::string content = Content(150000);
    const std::string source = dir / "source.bin";
    std::ofstream(source, std::ios::binary) << content;
    sink.Grant("real-client-token", 1 << 20);
    uploader::SetBaseURL("http://127.0.0.1:5858/");
    uploader::SetFileServiceTargetPort(service->Port());
    std::vector<int> states;
    bool failed = performUpload(source, "real-client-token", "key",
                                [&](TNwUploadState s, int) { states.push_back(s); });
    uploader::SetFileServiceTargetPort(0);
    EXPECT_FALSE(failed);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), usComplete);
    ASSERT_TRUE(WaitEnded(1));
    std::ifstream in(dir / "stored-real-client-token", std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(stored == content);
}

} // namespace
