#include "uploader/core/SocketUploader.h"

#include "tests/support/ChildRun.h"
#include "tests/support/FileReceiver.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/Session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

using testsupport::FileReceiver;
using Report = std::pair<TNwUploadState, int>;

namespace {
// Each test binary that listens uses its own loopback address.
constexpr const char* kAddress = "127.0.0.4";

// Writes a repeatable pattern and returns it for comparison with the received copy. Without the i
// / 251 term the bytes would repeat every 256, and as 61440 is a multiple of 256 each full block
// would look alike. With it byte 0 is 0 and byte 61440 is 244, so a swapped or repeated block
// shows up.
std::string WriteFile(const std::string& path, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // an uploader opens the file.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    return data;
}

std::string Describe(const std::vector<Report>& reports) {
    std::string s;
    for (auto& [state, value] : reports)
        s += std::string(uploader::UploadStateName(state)) + "(" + std::to_string(value) + ") ";
    return s;
}

class SocketUploaderTest : public ::testing::Test {
protected:
    // Port 0 leaves the choice of port to the receiver; Send reads it back with Port(). The new
    // receiver is built before the old one is released, so tests that loop reset it themselves
    // first.
    void Start(FileReceiver::Options options = {}) {
        receiver = std::make_unique<FileReceiver>(kAddress, 0, store.path(), std::move(options));
    }
    // Needs a Start() before it, since it asks the receiver for its port.
    std::vector<Report> Send(const std::string& source, const std::string& token = "tok-123",
                             const std::string& key = "secret-key",
                             uploader::SocketLimits limits = {}) {
        std::vector<Report> reports;
        // The callback holds a reference to reports, which is declared first and so outlives the
        // uploader.
        TNwSocketUploader up(
            kAddress, receiver->Port(), source, token, key,
            [&](TNwUploadState s, int v) { reports.emplace_back(s, v); }, limits);
        return reports;
    }

    // Sources are written to dir and received files go to store. The receiver is declared after
    // both, so it is destroyed before the folders it works with.
    testsupport::TempDir dir;
    testsupport::TempDir store;
    std::unique_ptr<FileReceiver> receiver;
};
} // namespace

TEST(SocketUploaderRules, HostFromBaseAddress) {
    struct Case {
        const char* base;
        const char* host;
    } cases[] = {
        {"http://192.168.1.20:5858/", "192.168.1.20"},
        {"http://10.0.0.5:5858/", "10.0.0.5"},
        {"http://exam-server:5858/sub/", "exam-server"},
        {"http://http://10.0.0.6:80/", "10.0.0.6"},
        {"10.0.0.7:5858/", "10.0.0.7"},
        {"http://10.0.0.5/", ""},          // no port: the rule leaves the path in the host
        {"https://10.0.0.5:5858/", ""},    // another scheme
        {"https://exam.example.com/", ""}, // the cloud root
        {"http://:5858/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::FileServiceHost(c.base), c.host) << c.base;
}

// Exact halves go to the even neighbour: 1/200 is 0.5 and gives 0, 3/200 is 1.5 and gives 2, 5/200
// is 2.5 and gives 2 again. A total of 0 counts as done, which also avoids a division by zero. The
// last case has sizes that do not fit in 32 bits.
TEST(SocketUploaderRules, PercentRoundsHalfToEven) {
    struct Case {
        int64_t done, total;
        int pct;
    } cases[] = {
        {61440, 150000, 41}, {122880, 150000, 82}, {150000, 150000, 100},
        {1, 200, 0},         {3, 200, 2},          {5, 200, 2},
        {7, 200, 4},         {0, 0, 100},          {int64_t(1) << 40, int64_t(1) << 41, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::PercentHalfEven(c.done, c.total), c.pct) << c.done << "/" << c.total;
}

TEST_F(SocketUploaderTest, SendsTokenSizeAndContentInBlocks) {
    // However the receiver writes its replies: a byte a write, both replies after the size in
    // one segment, or a byte a write held back by Nagle's algorithm.
    FileReceiver::Options joined;
    joined.joinReplies = true;
    FileReceiver::Options nagle;
    nagle.nagle = true;
    const std::pair<const char*, FileReceiver::Options> receivers[] = {
        {"byte a write", {}}, {"replies joined", joined}, {"Nagle on", nagle}};
    // One file serves all three receivers, since the reports and the stored bytes must not depend
    // on how the replies are split.
    std::string data = WriteFile(dir / "clip.mp4", 150000);
    for (const auto& [name, options] : receivers) {
        SCOPED_TRACE(name);
        Start(options);
        auto reports = Send(dir / "clip.mp4");
        // 61440, 61440 and 27120 bytes: 40.96 -> 41, 81.92 -> 82, 100.
        std::vector<Report> expected = {
            {usUploading, 41}, {usUploading, 82}, {usUploading, 100}, {usComplete, 100}};
        EXPECT_EQ(reports, expected) << Describe(reports);

        // The reports come from the sending end only. The receiver finishes its record on its own,
        // so wait for it before reading the first entry.
        ASSERT_TRUE(receiver->WaitForTransfers(1));
        auto t = receiver->Transfers().at(0);
        EXPECT_EQ(t.token, "tok-123");
        EXPECT_EQ(t.declaredSize, 150000);
        EXPECT_TRUE(t.complete);
        EXPECT_EQ(t.extra, "");
        EXPECT_EQ(testsupport::ReadFile(t.path), data);
        // The key is never on the wire.
        EXPECT_EQ((t.token + testsupport::ReadFile(t.path)).find("secret-key"), std::string::npos);
        // End this receiver before the next round starts another.
        receiver.reset();
    }
}

TEST_F(SocketUploaderTest, ReportsOnlyGrowthOfMoreThanThreePoints) {
    Start();
    // 100 blocks: every block adds 1 point, so reports come every 4 points.
    std::string data = WriteFile(dir / "big.mp4", 100 * 61440);
    auto reports = Send(dir / "big.mp4");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), Report(usComplete, 100));
    int last = 0;
    // Leaves out the last entry, usComplete. Writing i + 1 < size() instead of i < size() - 1
    // keeps the unsigned value from wrapping round on an empty list.
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].first, usUploading);
        // The count starts from 0, so the first report also needs more than 3 points and comes at
        // 4.
        EXPECT_GT(reports[i].second - last, 3);
        last = reports[i].second;
    }
    EXPECT_EQ(reports.size(), 26u) << Describe(reports); // 4, 8, ..., 100 and usComplete
    ASSERT_TRUE(receiver->WaitForTransfers(1));
    EXPECT_EQ(testsupport::ReadFile(receiver->Transfers().at(0).path), data);
}

// With no content there is no block to report, so usComplete is the sole report. The size is still
// declared, as 0, and the receiver still counts the transfer as complete.
TEST_F(SocketUploaderTest, EmptyFileCompletes) {
    Start();
    WriteFile(dir / "empty.mp3", 0);
    auto reports = Send(dir / "empty.mp3");
    EXPECT_EQ(reports, std::vector<Report>({{usComplete, 100}})) << Describe(reports);
    ASSERT_TRUE(receiver->WaitForTransfers(1));
    auto t = receiver->Transfers().at(0);
    EXPECT_EQ(t.declaredSize, 0);
    EXPECT_TRUE(t.complete);
}

TEST_F(SocketUploaderTest, MissingFileNeverConnects) {
    Start();
    auto reports = Send(dir / "absent.mp4");
    EXPECT_EQ(reports, std::vector<Report>({{usFileNotExists, 0}}));
    // No transfer is expected, so there is nothing to wait for; stop the receiver before looking
    // at its list.
    receiver->Stop();
    EXPECT_TRUE(receiver->Transfers().empty());
}

TEST_F(SocketUploaderTest, ServerRefusalsEndTheTransfer) {
    // sizeSent tells on which side of the size the refusal falls: a refused token must keep the
    // client from sending the size at all.
    struct Case {
        const char* name;
        FileReceiver::Options options;
        TNwUploadState state;
        bool sizeSent;
    };
    FileReceiver::Options tokenRefused;
    tokenRefused.tokenReply = 0;
    FileReceiver::Options tokenUnknown;
    // The default token of Send, "tok-123", is not in this list.
    tokenUnknown.acceptedTokens = {"another-token"};
    FileReceiver::Options closedAfterToken;
    closedAfterToken.closeAfterToken = true;
    FileReceiver::Options sizeRefused;
    sizeRefused.sizeReply = 0;
    FileReceiver::Options sizeOddReply;
    // A reply that is neither a plain refusal nor the expected answer must end the transfer just
    // as 0 does.
    sizeOddReply.sizeReply = 2;
    FileReceiver::Options cannotCreate;
    cannotCreate.createReply = 0;
    // Copied after createReply was set, so this receiver both refuses to create the file and sends
    // its two replies in one write. The client must still tell the good first reply from the bad
    // second one.
    FileReceiver::Options cannotCreateJoined = cannotCreate;
    cannotCreateJoined.joinReplies = true;
    const Case cases[] = {
        {"token answered 0", tokenRefused, usInvalidToken, false},
        {"token not known", tokenUnknown, usInvalidToken, false},
        {"closed after the token", closedAfterToken, usInvalidToken, false},
        {"size answered 0", sizeRefused, usServerError, true},
        {"size answered 2", sizeOddReply, usServerError, true},
        {"file not created", cannotCreate, usServerCanNotCreateFile, true},
        {"file not created, replies in one write", cannotCreateJoined, usServerCanNotCreateFile,
         true},
    };
    WriteFile(dir / "clip.mp4", 150000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.options);
        auto reports = Send(dir / "clip.mp4");
        // A refusal is the whole list: no progress comes before it, and its value is 0.
        EXPECT_EQ(reports, std::vector<Report>({{c.state, 0}})) << Describe(reports);
        ASSERT_TRUE(receiver->WaitForTransfers(1));
        auto t = receiver->Transfers().at(0);
        EXPECT_EQ(t.token, "tok-123");
        // The record keeps -1 when no size arrived, which differs from the 0 declared for an empty
        // file.
        EXPECT_EQ(t.declaredSize, c.sizeSent ? 150000 : -1);
        // After a refusal nothing more comes: no size, no content.
        EXPECT_EQ(t.extra, "");
        EXPECT_EQ(t.received, 0);
        receiver.reset();
    }
}

TEST_F(SocketUploaderTest, NoServerIsAnInvalidSocket) {
    const int closedPort = th::test::FreeLoopbackPort(kAddress);

    WriteFile(dir / "clip.mp4", 10);
    std::vector<Report> reports;
    TNwSocketUploader up(kAddress, closedPort, dir / "clip.mp4", "t", "k",
                         [&](TNwUploadState st, int v) { reports.emplace_back(st, v); });
    EXPECT_EQ(reports, std::vector<Report>({{usInvalidSocket, ECONNREFUSED}}));
}

TEST_F(SocketUploaderTest, SilentServerRunsIntoTheReplyLimit) {
    FileReceiver::Options silent;
    silent.silentAfterToken = true;
    Start(silent);
    WriteFile(dir / "clip.mp4", 10);
    uploader::SocketLimits limits;
    // Short, so that the test ends quickly. The elapsed limit is reported as ETIMEDOUT, in the
    // same form as an error of the socket itself.
    limits.replyMs = 200;
    auto reports = Send(dir / "clip.mp4", "tok", "key", limits);
    EXPECT_EQ(reports, std::vector<Report>({{usInvalidSocket, ETIMEDOUT}})) << Describe(reports);
}

TEST_F(SocketUploaderTest, ServerThatStopsReadingRunsIntoTheSendLimit) {
    // The receiver stops reading but keeps the connection. The client can go on until the socket
    // buffers are full; after that a send makes no headway and the 300 ms limit applies.
    FileReceiver::Options stalls;
    stalls.stopReadingAfter = 100000;
    Start(stalls);
    // Larger than what the loopback socket buffers can take in.
    WriteFile(dir / "big.mp4", 16 << 20);
    uploader::SocketLimits limits;
    limits.sendMs = 300;
    auto reports = Send(dir / "big.mp4", "tok", "key", limits);
    ASSERT_FALSE(reports.empty());
    // How many progress reports come first depends on the buffer sizes, so only the last report is
    // fixed.
    EXPECT_EQ(reports.back(), Report(usInvalidSocket, ETIMEDOUT)) << Describe(reports);
}

TEST_F(SocketUploaderTest, FileThatShrinksFails) {
    FileReceiver::Options shrink;
    std::string path = dir / "clip.mp4";
    // The client has sent the size and waits for the last reply: cut the file now.
    shrink.onSize = [&](const FileReceiver::Transfer&) {
        std::filesystem::resize_file(path, 70000);
    };
    // The hook runs during Send, by which time the file has been written below.
    Start(shrink);
    WriteFile(path, 150000);
    auto reports = Send(path);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), Report(usUploadFailed, 0)) << Describe(reports);
    ASSERT_TRUE(receiver->WaitForTransfers(1));
    auto t = receiver->Transfers().at(0);
    EXPECT_FALSE(t.complete);
    // The client sends what is left, one block of 61440 and then 8560 bytes, and then finds the
    // file at its end with 80000 of the declared 150000 bytes missing.
    EXPECT_EQ(t.received, 70000);
}

TEST_F(SocketUploaderTest, PerformUploadGoesToTheHostOfTheBaseAddress) {
    Start();
    WriteFile(dir / "a.mp4", 1000);
    // This port takes the place of the default one. The 5858 in the base address is not used for
    // the transfer; only the host is taken from there.
    uploader::SetFileServiceTargetPort(receiver->Port());
    uploader::SetBaseURL(std::string("http://") + kAddress + ":5858/");
    std::vector<Report> reports;
    // The result is true on failure, the reverse of what a success flag would say.
    bool failed = performUpload(dir / "a.mp4", "tok-a", "key",
                                [&](TNwUploadState s, int v) { reports.emplace_back(s, v); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(reports.back(), Report(usComplete, 100));

    // A null callback is allowed: the failure is then known from the result alone.
    failed = performUpload(dir / "missing.mp4", "tok-b", "key", nullptr);
    EXPECT_TRUE(failed);

    // A base address that names no host fails without a crash.
    uploader::SetBaseURL("https://exam.example.com/");
    reports.clear();
    failed = performUpload(dir / "a.mp4", "tok-c", "key",
                           [&](TNwUploadState s, int v) { reports.emplace_back(s, v); });
    EXPECT_TRUE(failed);
    // No connection was tried, so there is no errno and the value is 0.
    EXPECT_EQ(reports, std::vector<Report>({{usInvalidSocket, 0}}));
    // The port is a process-wide setting, so put the default back for later tests.
    uploader::SetFileServiceTargetPort(0);
    ASSERT_TRUE(receiver->WaitForTransfers(1));
    // Of the three calls only the first reached the receiver.
    EXPECT_EQ(receiver->Transfers().size(), 1u);
}

// Each failure names the service's address and port, the step it failed at and the cause,
// so that a user can tell a service that is down from one that stopped mid-file.
TEST_F(SocketUploaderTest, FailuresNameTheServiceTheStepAndTheCause) {
    using Options = FileReceiver::Options;
    // Starts from the default options and applies one change, so each row below names only what
    // differs.
    auto with = [](const std::function<void(Options&)>& change) {
        Options o;
        change(o);
        return o;
    };
    // The step and the cause are parts of the message. The step for stalled content breaks off
    // before the byte count, which varies, and the 300 ms limits appear in the text as 1 second.
    struct Case {
        const char* name;
        Options options;
        bool down; // nothing listens
        TNwUploadState state;
        std::string step;
        std::string cause;
    } cases[] = {
        {"service down", {}, true, usInvalidSocket, "连接时失败", "连接被拒绝"},
        {"token refused", with([](Options& o) { o.tokenReply = 0; }), false, usInvalidToken,
         "等待服务器确认上传令牌时失败", "服务器拒绝（回答 0）"},
        {"closed after the token", with([](Options& o) { o.closeAfterToken = true; }), false,
         usInvalidToken, "等待服务器确认上传令牌时失败", "服务器关闭了连接"},
        {"silent after the token", with([](Options& o) { o.silentAfterToken = true; }), false,
         usInvalidSocket, "等待服务器确认上传令牌时失败", "1 秒没有响应"},
        {"size refused", with([](Options& o) { o.sizeReply = 0; }), false, usServerError,
         "等待服务器确认文件大小时失败", "服务器拒绝（回答 0）"},
        {"file not created", with([](Options& o) { o.createReply = 0; }), false,
         usServerCanNotCreateFile, "等待服务器创建文件时失败", "服务器拒绝（回答 0）"},
        {"stops reading the content", with([](Options& o) { o.stopReadingAfter = 1000; }), false,
         usInvalidSocket, "发送文件内容（已发送 ", "1 秒没有响应"},
    };
    // Large enough to fill the socket buffers in the row where the receiver stops reading.
    WriteFile(dir / "clip.mp4", 16 * 1024 * 1024);
    uploader::SocketLimits limits;
    limits.replyMs = 300;
    limits.sendMs = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.options);
        // Kept in a variable because the receiver, and its Port() with it, is gone in the row
        // where the service is down.
        const int port = receiver->Port();
        if (c.down)
            receiver.reset();
        std::vector<Report> reports;
        std::string failure;
        {
            TNwSocketUploader up(
                kAddress, port, dir / "clip.mp4", "tok", "key",
                [&](TNwUploadState s, int v) {
                    // Progress is left out, since its amount varies in the stalled row; exactly
                    // one final report must remain.
                    if (s != usUploading)
                        reports.emplace_back(s, v);
                },
                limits, &failure);
        }
        ASSERT_EQ(reports.size(), 1u) << Describe(reports);
        EXPECT_EQ(reports[0].first, c.state) << Describe(reports);
        // rfind with position 0 can match only at the start, so 0 means that the message begins
        // with the address and port.
        EXPECT_EQ(failure.rfind(std::string("文件接收服务 ") + kAddress + ":" +
                                    std::to_string(port) + "，",
                                0),
                  0u)
            << failure;
        EXPECT_NE(failure.find(c.step), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.cause), std::string::npos) << failure;
        receiver.reset();
    }
}
