/*
 * Tests the download of the transcoder against a small HTTP server on loopback, along with its
 * helpers for percentages, error texts and file extensions. RunDownload() starts a download
 * thread, gathers its callbacks in an Outcome and waits for the thread to end, so a test reads
 * settled values. A download ends in either completion or an error code, and the target folder is
 * then listed to show that a failed or stopped transfer left nothing in it. For that reason the
 * folder has to be empty before each download.
 */
#include "uploader/core/UrlDownLoad.h"

#include "tests/support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {
namespace fs = std::filesystem;
using uploader::TFileDownLoadThread;

// Goes through a file because FileSha256() takes a path. The file is removed again, since the
// tests list this same folder afterwards and expect to find at most the target.
std::string Sha256Of(const std::string& content, const testsupport::TempDir& dir) {
    std::string p = dir / "sha-input";
    std::ofstream(p, std::ios::binary) << content;
    std::string h = uploader::FileSha256(p);
    fs::remove(p);
    return h;
}

// A loopback file server: /tools/ffmpeg serves `content`; /slow declares a large body, sends
// its first block and then holds the connection until released.
class FileServer {
public:
    // The handlers keep `this` and run on the server's threads, so the server has to stay in place
    // until its destructor has joined them.
    explicit FileServer(std::string content) : content_(std::move(content)) {
        srv_.Get("/tools/ffmpeg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(content_, "application/octet-stream");
        });
        srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            const size_t total = 8u << 20;
            res.set_content_provider(total, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The provider is asked for more until the declared size
                                         // is reached. The first call sends 64 KiB of the 8 MiB;
                                         // the next comes with offset 65536 and waits. Returning
                                         // false then breaks the connection off, so this body is
                                         // never complete.
                                         if (offset == 0) {
                                             std::string block(64 * 1024, 'x');
                                             return sink.write(block.data(), block.size());
                                         }
                                         std::unique_lock lock(m_);
                                         cv_.wait_for(lock, std::chrono::seconds(20),
                                                      [this] { return released_; });
                                         return false;
                                     });
        });
        // The socket listens once bound, so calls made before the accept loop runs wait for it.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    // The waiting /slow handler is released first. Otherwise stopping the server and joining its
    // thread could take as long as that handler's 20 s wait. The flag is set under the lock so
    // that a handler just about to wait cannot miss it.
    ~FileServer() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        srv_.stop();
        thread_.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::string content_;
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A code of 0 means the failure callback did not run, so completed and code together tell which of
// the two endings took place.
struct Outcome {
    bool completed = false;
    uint32_t code = 0;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
};

// The callbacks write to the local `o` from the download thread without a lock. That works because
// WaitFor() returns only after the thread has ended, before `o` is read or returned.
Outcome RunDownload(const std::string& url, const std::string& target, const std::string& sha,
                    bool cancelOnData = false) {
    Outcome o;
    auto t = TFileDownLoadThread::Create(
        url, target, sha,
        [&](TFileDownLoadThread& self, uint64_t p, uint64_t m) {
            EXPECT_FALSE(self.Terminated()) << "reported after stopping was asked for";
            o.reports.emplace_back(p, m);
            // Reports with 0 bytes are let through, so the stop comes only once some data has
            // arrived. The check above then fails if a further report follows Terminate().
            if (cancelOnData && p > 0)
                self.Terminate();
        },
        [&](TFileDownLoadThread&) { o.completed = true; },
        [&](TFileDownLoadThread&, uint32_t code) { o.code = code; });
    t->WaitFor();
    return o;
}

// Nothing but the target (when written) may be left in the folder.
std::vector<std::string> Entries(const std::string& folder) {
    // The order of a directory listing is not defined. The callers expect one name or none, so
    // they need no sorting.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

// A total of 0 gives -1, for unknown. The last case has about 1.5e18 bytes done; times 100 that is
// about 1.5e20, beyond the 1.8e19 a 64-bit number can hold, yet the answer must be 33. In the case
// before it, one byte short of 6 GiB rounds up to 100.
TEST(UrlDownLoad, PercentIsExactForAnySize) {
    struct Case {
        uint64_t p, m;
        int expect;
    } cases[] = {
        {0, 0, -1},
        {5, 0, -1},
        {0, 100, 0},
        {1, 200, 1}, // 0.5 rounds up
        {1, 3, 33},
        {2, 3, 67},
        {100, 100, 100},
        {(5ull << 30) / 2, 5ull << 30, 50},  // 5 GiB total
        {(6ull << 30) - 1, 6ull << 30, 100}, // beyond 32 bits
        {(1ull << 62) / 3, 1ull << 62, 33},  // no overflow in progress * 100
    };
    for (const auto& c : cases)
        EXPECT_EQ(TFileDownLoadThread::Percent(c.p, c.m), c.expect) << c.p << "/" << c.m;
}

TEST(UrlDownLoad, ErrorTexts) {
    EXPECT_EQ(TFileDownLoadThread::getError(uploader::DL_E_OUTOFMEMORY), "内存不足下载失败");
    EXPECT_EQ(TFileDownLoadThread::getError(uploader::DL_E_DOWNLOAD_FAILURE),
              "下载失败，可能的原因是不正确的下载地址");
    EXPECT_FALSE(TFileDownLoadThread::getError(uploader::DL_E_BAD_DIGEST).empty());
    // A code that has no text of its own gives an empty string.
    EXPECT_EQ(TFileDownLoadThread::getError(0x80004005), "");
}

// One file that is neither mp3 nor mp4 is enough, and case does not matter. Only the last
// extension of the file name itself counts, so "x.mp4.txt" needs the transcoder, and so does
// "dir.mp4/noext", whose dot belongs to the folder.
TEST(UrlDownLoad, NeedsTranscoderByExtension) {
    struct Case {
        std::vector<std::string> files;
        bool needed;
    } cases[] = {
        {{}, false},
        {{"a.mp4", "b/C.MP3", "d.Mp4"}, false},
        {{"a.mp4", "clip.wav"}, true},
        {{"clip.MOV"}, true},
        {{"noext"}, true},
        {{"dir.mp4/noext"}, true},
        {{"x.mp4.txt"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::NeedsTranscoder(c.files), c.needed)
            << ::testing::PrintToString(c.files);
}

TEST(UrlDownLoad, CompletesWithProgressAndPutsTheCheckedFileInPlace) {
    testsupport::TempDir dir;
    // The 17 extra bytes make the size no multiple of a usual block, so a short last block has to
    // be written as well. The zero bytes in the pattern show that the content is not treated as
    // text.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 + 7);
    FileServer server(content);
    std::string target = dir / "vraffmpeg";
    Outcome o = RunDownload(server.Url("/tools/ffmpeg"), target, Sha256Of(content, dir));
    EXPECT_TRUE(o.completed);
    EXPECT_EQ(o.code, 0u);
    EXPECT_EQ(testsupport::ReadFile(target), content);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // An HTTP body carries no file mode, so the download itself has to make the file executable
    // for its owner.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"vraffmpeg"});
    // Reports rise and end at the full size.
    ASSERT_FALSE(o.reports.empty());
    // Equal neighbours are allowed; the count may only never fall.
    for (size_t i = 1; i < o.reports.size(); ++i)
        EXPECT_GE(o.reports[i].first, o.reports[i - 1].first);
    EXPECT_EQ(o.reports.back().first, content.size());
    EXPECT_EQ(o.reports.back().second, content.size());
}

TEST(UrlDownLoad, FailuresLeaveNothingBehind) {
    testsupport::TempDir dir;
    const std::string content = "not the transcoder";
    FileServer server(content);
    const std::string good = Sha256Of(content, dir);
    // A well-formed digest of other content, so that this case gets past the format check and
    // fails in the comparison after the transfer.
    const std::string other = Sha256Of("something else", dir);
    struct Case {
        const char* name;
        std::string url;
        std::string sha;
        uint32_t code;
    } cases[] = {
        {"digest mismatch", server.Url("/tools/ffmpeg"), other, uploader::DL_E_BAD_DIGEST},
        {"404", server.Url("/missing"), good, uploader::DL_E_DOWNLOAD_FAILURE},
        {"refused", "http://127.0.0.1:1/tools/ffmpeg", good, uploader::DL_E_DOWNLOAD_FAILURE},
        {"no digest", server.Url("/tools/ffmpeg"), "", uploader::DL_E_NO_DIGEST},
        {"malformed digest", server.Url("/tools/ffmpeg"), "abc", uploader::DL_E_NO_DIGEST},
        {"not http", "file:///etc/passwd", good, uploader::DL_E_DOWNLOAD_FAILURE},
    };
    // The cases share one folder. Each has to leave it empty, which also gives the next one a
    // clean start. "abc" is refused with the same code as a missing digest.
    for (const auto& c : cases) {
        std::string target = dir / "vraffmpeg";
        Outcome o = RunDownload(c.url, target, c.sha);
        EXPECT_FALSE(o.completed) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_TRUE(Entries(dir.path()).empty()) << c.name;
    }
}

TEST(UrlDownLoad, DigestIsComparedWithoutRegardToCase) {
    testsupport::TempDir dir;
    const std::string content = "binary";
    FileServer server(content);
    std::string sha = Sha256Of(content, dir);
    // The cast to unsigned char is needed because toupper() is not defined for negative values.
    for (auto& ch : sha)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Outcome o = RunDownload(server.Url("/tools/ffmpeg"), dir / "vraffmpeg", sha);
    EXPECT_TRUE(o.completed);
}

TEST(UrlDownLoad, TerminateStopsTheTransferAndRemovesThePartialFile) {
    testsupport::TempDir dir;
    FileServer server("x");
    // The digest has the right form, so the transfer starts. It is never compared, because the
    // first data report stops the download.
    Outcome o = RunDownload(server.Url("/slow"), dir / "vraffmpeg", std::string(64, 'a'), true);
    EXPECT_FALSE(o.completed);
    EXPECT_EQ(o.code, uploader::DL_E_ABORT);
    ASSERT_FALSE(o.reports.empty());
    // One block of 65536 bytes out of 8388608 was reported before the stop.
    EXPECT_EQ(o.reports.back().first, 64u * 1024);
    EXPECT_EQ(o.reports.back().second, 8u << 20);
    EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(UrlDownLoad, FinalCallbackRunsOnceEvenWhenItThrows) {
    testsupport::TempDir dir;
    int fails = 0;
    // The progress and completion callbacks may be null. The failure handler throws on the
    // download thread, where an exception that got out would end the whole process, so it has to
    // be caught there and the handler must not be called a second time.
    auto t = TFileDownLoadThread::Create("http://127.0.0.1:1/x", dir / "f", std::string(64, '0'),
                                         nullptr, nullptr, [&](TFileDownLoadThread&, uint32_t) {
                                             ++fails;
                                             throw std::runtime_error("handler broke");
                                         });
    t->WaitFor();
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(fails, 1);
}
} // namespace
