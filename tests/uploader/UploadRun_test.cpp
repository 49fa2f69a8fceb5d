// The media upload run of the client against the exam-site peer and the file receiver.
#include "uploader/core/VraUpload.h"

#include "common/Process.h"
#include "common/Tasks.h"
#include "tests/support/ExamSitePeer.h"
#include "tests/support/FileReceiver.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"
#include "uploader/core/TicketThread.h"
#include "uploader/core/Transcoder.h"
#include "uploader/core/VraUploadRun.h"

#include "common/Paths.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::ExamSitePeer;
using testsupport::FileReceiver;
using testsupport::PeerAnswer;
using testsupport::PeerQuestion;
namespace fs = std::filesystem;

namespace {
// This test binary's own loopback address (the peer and the receiver share it, as the web
// application and the file service share their host).
constexpr const char* kAddress = "127.0.0.6";

// One call of the progress callback, copied so that a test can check order and content after the
// run is over.
struct Report {
    TNwUploadState state;
    TNWUploadingFileInfo info;
    // A percentage up to 100, or -1 where there is none, as for a missing file or when no
    // transcoder can be started.
    int value;
};

// What one call of Upload() saw. The final results are kept in a list, not in a single value, so
// that a second final call would show up as a size of 2.
struct RunResult {
    std::vector<Report> reports;
    std::vector<TNWPostResult> finals;
    // Starts true and is and-ed in both callbacks, so a single call on another thread turns it
    // false for the rest of the run.
    bool reportsOnUiThread = true;
    // Taken right after uploadFiles() returns and before the dispatcher queue is run: true means
    // the final callback was called from inside uploadFiles().
    bool finalBeforeReturn = false;
};

// Joins a real client to a peer and a receiver on loopback. A test writes its files with Media(),
// calls Prepare() to log in and fetch the list of needed files, may queue special answers on the
// peer, and then calls Upload(). The order matters: Upload() works on the list that Prepare() left
// in the client, and answers for token requests have to be queued before it starts.
class UploadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The transcoder is looked up in the private temporary folder: keep it this test's.
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        uploader::HttpClient::Options o;
        // A single hanging request gives up after 10 s, before the 20 s waits in Prepare() and
        // Fetch() run out, so a test sees an error answer and not just silence.
        o.connectTimeout = 2s;
        o.totalTimeout = 10s;
        o.workers = 2;
        http_ = std::make_shared<uploader::HttpClient>(o);
        uploader::SetBaseURL(peer_.BaseURL());
        // The receiver took a free port of its own, so the client has to be told which one. The
        // setting lives outside the client, which is why TearDown() puts it back to 0.
        uploader::SetFileServiceTargetPort(receiver_.Port());
        client_ = std::make_unique<TNwLANUploader>(TNwClientOptions{http_, 60s});
    }

    void TearDown() override {
        // The order counts: the client goes first so that it starts nothing new, then ticket
        // threads still at work are waited for, and only then does the fixture give up its HTTP
        // client. The peer and the receiver are members and outlive all of this.
        client_.reset();
        EXPECT_TRUE(TNwTicketThread::WaitAll(20s));
        http_.reset();
        uploader::SetFileServiceTargetPort(0);
        unsetenv("TMPDIR");
    }

    // Writes a file below the media folder and creates its subfolders, so "sub/two.mp4" works as a
    // name. Binary mode keeps the size on disk equal to content.size(), which the size checks rely
    // on. The stream is a temporary, so the file is closed when the call returns.
    void Media(const std::string& name, const std::string& content) {
        fs::create_directories(fs::path(media_ / name).parent_path());
        std::ofstream(media_ / name, std::ios::binary) << content;
    }

    // Logs in, parses a template naming these questions and fetches the needed files.
    void Prepare(std::vector<PeerQuestion> questions) {
        // The peer needs the questions before anything is asked of it, since the list fetched at
        // the end is built from them. The ASSERT macros below leave only this helper on failure,
        // not the test that called it.
        peer_.SetQuestions(std::move(questions));
        std::mutex m;
        std::condition_variable cv;
        bool loggedIn = false;
        TNWLoginState state = lsFailed;
        // No dispatcher is set here, so the answer may come on another thread. Both values are
        // written under the lock, and the wait below tests the flag, so an answer that arrives
        // before the wait begins is not lost.
        client_->login("teacher@example.com", "secret", [&](TNWLoginState s, const std::string&) {
            std::lock_guard lock(m);
            state = s;
            loggedIn = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return loggedIn; }));
            ASSERT_EQ(state, lsSuccess);
        }
        std::string tpl = dir_ / "题库.docx";
        // The template holds only the two letters a zip file, and so a .docx, begins with. The
        // questions come from the peer, not from this content.
        std::ofstream(tpl) << "PK";
        // The parser hands its result to the dispatcher, and RunUntil() runs it on this thread, so
        // `parsed` needs no lock, unlike the login answer above.
        th::QueueDispatcher ui;
        th::SetDispatcher(&ui);
        std::optional<TNWPostResult> parsed;
        client_->paserFile(
            tpl, [&](const TNWPostResult& r, const TNWParserQuestionResult&) { parsed = r; });
        ASSERT_TRUE(ui.RunUntil([&] { return parsed.has_value(); }, 20000));
        // Task threads may still use the dispatcher, which is a local of this function. They have
        // to end before it is taken out, and it has to be taken out before it is destroyed.
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
        ASSERT_EQ(parsed->state, rsSuccess) << parsed->msg;
        ASSERT_EQ(Fetch().state, rsSuccess);
    }

    // Fetches the list and returns the first answer. It runs without a dispatcher, hence the lock
    // and the condition variable. If no answer comes in 20 s, the failure is recorded and an
    // rsError result is returned, so callers can go on comparing. EXPECT is needed here because
    // ASSERT cannot be used in a function that returns a value.
    TNWPostResult Fetch() {
        std::mutex m;
        std::condition_variable cv;
        std::vector<TNWPostResult> calls;
        client_->fetchNeedUploadFiles([&](const TNWPostResult& r) {
            std::lock_guard lock(m);
            calls.push_back(r);
            cv.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !calls.empty(); }));
        return calls.empty() ? TNWPostResult{rsError, "no answer"} : calls.front();
    }

    // Runs one whole upload with the calling thread in the role of the UI thread: uploadFiles()
    // starts the work, and RunUntil() then carries out the queued callbacks here until a final
    // result is in. Since both callbacks refer to `r` and `ui`, the task threads are waited for
    // before these locals go away.
    RunResult Upload(std::function<void(const Report&)> onReport = nullptr) {
        RunResult r;
        th::QueueDispatcher ui;
        th::SetDispatcher(&ui);
        const auto uiThread = std::this_thread::get_id();
        client_->uploadFiles(
            media_.path(),
            [&](TNwUploadState s, const TNWUploadingFileInfo& info, int v) {
                r.reportsOnUiThread &= std::this_thread::get_id() == uiThread;
                r.reports.push_back({s, info, v});
                // Called after the report is stored, so a hook that throws still leaves its report
                // in the list. ExceptionEndsTheRunWithOneError counts on that.
                if (onReport)
                    onReport(r.reports.back());
            },
            [&](const TNWPostResult& res) {
                r.reportsOnUiThread &= std::this_thread::get_id() == uiThread;
                r.finals.push_back(res);
            });
        // Has to stay before RunUntil(), which would deliver the queued calls and hide the
        // difference between an immediate and a later result.
        r.finalBeforeReturn = !r.finals.empty();
        EXPECT_TRUE(ui.RunUntil([&] { return !r.finals.empty(); }, 120000));
        TNWTaskThread::WaitAll(); // nothing may call back after this
        th::SetDispatcher(nullptr);
        // Each run has to end in exactly one final call, whether it succeeds, fails or is cut
        // short by an exception. The check sits here so that it holds for each test using
        // Upload().
        EXPECT_EQ(r.finals.size(), 1u);
        return r;
    }

    // Picks the reports of one state and keeps their order, so front() is the earliest and back()
    // the latest.
    static std::vector<Report> Only(const RunResult& r, TNwUploadState state) {
        std::vector<Report> out;
        for (const auto& rep : r.reports)
            if (rep.state == state)
                out.push_back(rep);
        return out;
    }

    // The content each ticket's file arrived with, by "q<index>/<name>".
    // The receiver finishes storing a file after the sender has seen its last reply: wait
    // for the transfers the test expects before reading them.
    std::map<std::string, std::string> Arrived(size_t expected) {
        // Joins two views by the token: the receiver knows which token a file came with, the peer
        // knows which file it issued that token for. A file sent for question 0 as "c.mp3" is thus
        // found under "q0/c.mp3". Transfers that broke off are left out, so their key is missing.
        // Tests that queue their own tokens read Transfers() directly.
        EXPECT_TRUE(receiver_.WaitForTransfers(expected));
        std::map<std::string, std::string> byToken;
        for (const auto& t : receiver_.Transfers())
            if (t.complete)
                byToken[t.token] = testsupport::ReadFile(t.path);
        std::map<std::string, std::string> out;
        for (const auto& ticket : peer_.IssuedTickets())
            if (byToken.count(ticket.token))
                out[ticket.forWhat] = byToken[ticket.token];
        return out;
    }

    testsupport::TempDir tmp_;
    testsupport::TempDir dir_;
    testsupport::TempDir media_;
    // Has to be declared before receiver_, whose initialiser reads this path. The folder is then
    // also destroyed after the receiver that writes to it.
    testsupport::TempDir store_;
    ExamSitePeer peer_{kAddress};
    // Port 0 lets the system choose a free port, which SetUp() reads back through Port().
    FileReceiver receiver_{kAddress, 0, store_.path()};
    std::shared_ptr<uploader::HttpClient> http_;
    std::unique_ptr<TNwVraUpload> client_;
};
} // namespace

// Checks the two answer parsers alone, with no client or network. The name " b.wav" keeps its
// leading blank, because parsing does not trim. Question 7 needs no file but keeps its entry, so
// there are two entries, and fileCount is 2 because it adds up the files (2 + 0).
TEST(UploadRunAnswers, NeededFilesAndTokens) {
    auto a = vra::InterpretNeedUploadFiles(
        R"({"status":"ok","files":[{"index":3,"files":["a.mp3"," b.wav"]},{"index":7,"files":[]}]})");
    ASSERT_EQ(a.result.state, rsSuccess);
    ASSERT_EQ(a.files.size(), 2u);
    EXPECT_EQ(a.files[0].index, 3);
    EXPECT_EQ(a.files[0].path, (std::vector<std::string>{"a.mp3", " b.wav"}));
    EXPECT_EQ(a.fileCount, 2);

    struct Case {
        const char* body;
        TNWPostResultState state;
        // Left empty where the wording is not fixed. The loop below still demands some text for
        // each error.
        std::string msg;
    } cases[] = {
        {R"({"status":"ok","files":[]})", rsSuccess, ""},
        // No list at all: running on would import questions whose media never arrived.
        {R"({"status":"ok"})", rsError, "服务器返回的数据缺少字段：files"},
        {R"({"status":"ok","files":null})", rsError, "服务器返回的数据缺少字段：files"},
        {R"({"status":"ok","files":{}})", rsError, "服务器返回的数据缺少字段：files"},
        {R"({"status":"error","error":"invalid-token"})", rsError, "invalid-token"},
        {R"({"status":"ok","files":[{"index":"x","files":[]}]})", rsError, ""},
        {R"({"status":"ok","files":[{"index":1,"files":[5]}]})", rsError, ""},
        {"<html>busy</html>", rsError, ""},
    };
    for (const auto& c : cases) {
        auto r = vra::InterpretNeedUploadFiles(c.body);
        EXPECT_EQ(r.result.state, c.state) << c.body;
        if (!c.msg.empty()) {
            EXPECT_EQ(r.result.msg, c.msg);
        }
        // A failed answer must not hand over the entries read before the bad one, so the list is
        // empty whenever the state is rsError.
        if (c.state == rsError) {
            EXPECT_FALSE(r.result.msg.empty()) << c.body;
            EXPECT_TRUE(r.files.empty());
        }
    }

    // A broken element keeps its place instead of being dropped: {"key":"k2"} and 7 become the
    // second and third entries. Tokens belong to files by position, so dropping one would give the
    // later files the wrong token.
    auto t = vra::InterpretUploadTokens(
        R"({"status":"ok","tokens":[{"key":"k1","token":"t1"},{"key":"k2"},7]})");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].key, "k1");
    EXPECT_EQ(t[0].token, "t1");
    EXPECT_EQ(t[1].token, ""); // malformed elements give empty tokens: counted as failed
    EXPECT_EQ(t[2].token, "");
    // A status other than ok makes even a well-formed token list worthless.
    EXPECT_TRUE(
        vra::InterpretUploadTokens(R"({"status":"error","tokens":[{"token":"t"}]})").empty());
    EXPECT_TRUE(vra::InterpretUploadTokens("no json").empty());
}

// Follows the list through three fetches: filled, empty and refused. Question "b" has no media and
// gets no entry, yet the others keep their own numbers, so the second entry has index 2.
// FileCounts() adds up 2 + 1 + 1 = 4 files.
TEST_F(UploadRunTest, FetchKeepsTheListAndSendsTheForm) {
    Prepare({{"a", {"a.mp3", "b.mp3"}, false},
             {"b", {}, false},
             {"c", {"c.wav"}, false},
             {"d", {"d.mp3"}, false}});
    auto files = client_->needUploadFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1].index, 2);
    EXPECT_EQ(client_->FileCounts(), 4);
    auto req = peer_.Requests("importquestion.fetchneeduploads").back();
    // One field is named by the session token's value itself. No ignore field is sent while no
    // index is ignored.
    EXPECT_EQ(req.FieldNames(), (std::vector<std::string>{peer_.Account().sessiontoken, "token"}));

    client_->init();
    client_->setIgnoresIndexes({0, 3});
    // The queued answer stands in for the peer's own. Its empty list has to replace the three
    // entries kept so far, not add to them.
    peer_.QueueAnswer("importquestion.fetchneeduploads",
                      PeerAnswer::Json(R"({"status":"ok","files":[]})"));
    EXPECT_EQ(Fetch().state, rsSuccess);
    EXPECT_TRUE(client_->needUploadFiles().empty());
    EXPECT_EQ(peer_.Requests("importquestion.fetchneeduploads").back().Field("ignore"), "0,3");

    // When the server refuses, its own error text reaches the caller unchanged.
    peer_.QueueAnswer("importquestion.fetchneeduploads",
                      PeerAnswer::Json(R"({"status":"error","error":"expired"})"));
    TNWPostResult r = Fetch();
    EXPECT_EQ(r.state, rsError);
    EXPECT_EQ(r.msg, "expired");
}

// With no file to send, the run ends inside uploadFiles(), without a report and without asking the
// server for a token.
TEST_F(UploadRunTest, EmptyListSucceedsAtOnce) {
    Prepare({{"a", {}, false}});
    RunResult r = Upload();
    EXPECT_TRUE(r.finalBeforeReturn);
    EXPECT_EQ(r.finals.at(0).state, rsSuccess);
    EXPECT_TRUE(r.reports.empty());
    EXPECT_EQ(peer_.Count("importquestion.getUploadToken"), 0u);
}

// The full run with a real transcoder: three files in two entries, of which only clip.wav has to
// be converted. It is skipped on machines that lack either tool.
TEST_F(UploadRunTest, TranscodesWhatIsNotMp3OrMp4AndSendsEverything) {
    if (th::FindOnPath("ffmpeg").empty() || th::FindOnPath("ffprobe").empty())
        GTEST_SKIP() << "ffmpeg is not installed";
    th::ProcessSpec make;
    // A generated two-second tone gives the transcoder real sound to work on, so no media file has
    // to be kept with the tests.
    make.argv = {"ffmpeg", "-hide_banner",    "-loglevel",        "error", "-f", "lavfi",
                 "-i",     "sine=duration=2", media_ / "clip.wav"};
    ASSERT_EQ(th::RunProcess(make).exitCode, 0);
    // The upper-case extension must count as mp3. Prepare() below lists this file as " clip.MP3 ",
    // so the blanks have to be trimmed to find it on disk.
    Media("clip.MP3", std::string(70000, 'm'));
    Media("sub/two.mp4", "second entry");
    Prepare({{"a", {"clip.wav", " clip.MP3 "}, false}, {"b", {"sub/two.mp4"}, false}});
    // Only the growth is checked, because the account may already show used space after the login.
    const int64_t before = client_->SpaceUsed();
    int spaceEvents = 0;
    client_->setOnSpaceUsedChanged([&](TNwVraUpload*) { ++spaceEvents; });

    RunResult r = Upload();
    ASSERT_EQ(r.finals.at(0).state, rsSuccess) << r.finals.at(0).msg;
    EXPECT_FALSE(r.finalBeforeReturn);
    EXPECT_TRUE(r.reportsOnUiThread);

    // Transcoding reports name the source and rise to 100.
    auto transcoding = Only(r, usTranscoding);
    ASSERT_FALSE(transcoding.empty());
    EXPECT_EQ(transcoding.back().value, 100);
    // Converting clip.wav is the only transcoding here. Its total is 3, as it counts the files of
    // both entries and not just those to be converted.
    for (const auto& rep : transcoding) {
        EXPECT_EQ(rep.info.path, media_ / "clip.wav");
        EXPECT_EQ(rep.info.index, 0);
        EXPECT_EQ(rep.info.total, 3);
    }

    // One usComplete per file, running numbers 0, 1, 2 of 3.
    auto complete = Only(r, usComplete);
    ASSERT_EQ(complete.size(), 3u);
    // Named as the user knows it, not by its transcoded copy in the run's private folder.
    EXPECT_EQ(complete[0].info.path, media_ / "clip.wav");
    // The transcoded copy lived in a private folder of this run, removed afterwards.
    const std::string ours = "vraupload-" + std::to_string(::getpid()) + "-";
    // rfind() with position 0 can match only at the start of the name, so a result of 0 means the
    // name has this run's prefix. The process id in the prefix keeps folders of other processes
    // out of the check.
    for (const auto& e : fs::directory_iterator(th::PrivateTempDir()))
        EXPECT_NE(e.path().filename().string().rfind(ours, 0), 0u) << e.path();
    EXPECT_EQ(complete[1].info.path, media_ / "clip.MP3");
    EXPECT_EQ(complete[2].info.path, media_ / "sub/two.mp4");
    // The numbers run on across entries: two.mp4 is the first file of its entry but number 2 of
    // the run.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(complete[i].info.index, i);
        EXPECT_EQ(complete[i].info.total, 3);
        EXPECT_EQ(complete[i].value, 100);
    }

    // One token request per entry, with the entry's size as named before transcoding.
    auto tokenRequests = peer_.Requests("importquestion.getUploadToken");
    ASSERT_EQ(tokenRequests.size(), 2u);
    EXPECT_EQ(tokenRequests[0].FieldNames(),
              (std::vector<std::string>{"index", "s", "token", peer_.Account().sessiontoken}));
    EXPECT_EQ(tokenRequests[0].Field("index"), "0");
    EXPECT_EQ(tokenRequests[0].Field("s"),
              std::to_string(fs::file_size(media_ / "clip.wav") + 70000));
    EXPECT_EQ(tokenRequests[1].Field("index"), "1");

    auto arrived = Arrived(3);
    ASSERT_EQ(arrived.size(), 3u);
    // The ticket keeps the name as listed, blanks included, although the file was found without
    // them. Comparing inside EXPECT_TRUE keeps 70000 characters out of a failure message.
    EXPECT_TRUE(arrived["q0/ clip.MP3 "] == std::string(70000, 'm')); // sent unchanged
    EXPECT_EQ(arrived["q1/sub/two.mp4"], "second entry");
    const std::string mp4 = arrived["q0/clip.wav"];
    ASSERT_GT(mp4.size(), 8u);
    // An MP4 file starts with a box whose first four bytes are its size and whose next four are
    // its type, "ftyp". The check shows that converted data arrived under the name clip.wav.
    EXPECT_EQ(mp4.substr(4, 4), "ftyp");

    // The used space grows by the first files of the entries.
    EXPECT_EQ(client_->SpaceUsed() - before,
              static_cast<int64_t>(fs::file_size(media_ / "clip.wav") + 12));
    // The 12 above is the length of "second entry". The 70000 bytes of clip.MP3 are not in the
    // sum, since it comes second in its entry. Two entries were sent, but the change is announced
    // once.
    EXPECT_EQ(spaceEvents, 1);
    EXPECT_EQ(client_->sizeuploaded(media_.path()), client_->SpaceUsed() - before);
}

// A missing file is passed over without stopping the run and without shifting the numbers:
// gone.mp3 is number 1 and c.mp3 stays number 2. The final result is still an error, and its
// message gives the count of failed files.
TEST_F(UploadRunTest, MissingFileIsCountedOnceAndTheOthersGo) {
    Media("a.mp3", "aaa");
    Media("c.mp3", "ccc");
    Prepare({{"q", {"a.mp3", "gone.mp3", "c.mp3"}, false}});
    RunResult r = Upload();
    EXPECT_EQ(r.finals.at(0).state, rsError);
    EXPECT_EQ(r.finals.at(0).msg, "1个文件上传失败，请尝试重新登录后操作");
    auto missing = Only(r, usFileNotExists);
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0].info.path, media_ / "gone.mp3");
    EXPECT_EQ(missing[0].info.index, 1);
    EXPECT_EQ(missing[0].value, -1); // no percentage
    // Reported at its turn: after the first file went and before the third.
    auto at = [&](TNwUploadState st, int index) {
        // Gives the place in the list of the first report with this state and file number, or -1
        // if there is none.
        for (size_t i = 0; i < r.reports.size(); ++i)
            if (r.reports[i].state == st && r.reports[i].info.index == index)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(at(usComplete, 0), at(usFileNotExists, 1));
    EXPECT_LT(at(usFileNotExists, 1), at(usUploading, 2));
    EXPECT_EQ(missing.size(), 1u);
    EXPECT_EQ(Only(r, usComplete).size(), 2u);
    auto arrived = Arrived(2);
    EXPECT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived["q0/c.mp3"], "ccc");
}

// The first entry gets a token and is sent; the second request is refused. The run stops there:
// the third entry never leads to a request, so the count stays at 2. The refusal is reported once,
// for b.mp3, though c.mp3 belongs to the same entry.
TEST_F(UploadRunTest, RefusedTokenRequestEndsTheRun) {
    Media("a.mp3", "aaa");
    Media("b.mp3", "bbb");
    Media("c.mp3", "ccc");
    Prepare(
        {{"q0", {"a.mp3"}, false}, {"q1", {"b.mp3", "c.mp3"}, false}, {"q2", {"a.mp3"}, false}});
    peer_.QueueAnswer("importquestion.getUploadToken",
                      PeerAnswer::Json(R"({"status":"ok","tokens":[{"key":"k","token":"t0"}]})"));
    peer_.QueueAnswer("importquestion.getUploadToken",
                      PeerAnswer::Json(R"({"status":"error","error":"quota"})"));
    RunResult r = Upload();
    ASSERT_EQ(r.finals.at(0).state, rsError);
    EXPECT_NE(r.finals.at(0).msg.find("令牌"), std::string::npos) << r.finals.at(0).msg;
    auto invalid = Only(r, usInvalidToken);
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].info.index, 1);
    EXPECT_EQ(invalid[0].info.path, media_ / "b.mp3");
    EXPECT_EQ(r.reports.back().state, usInvalidToken); // nothing after the stop
    EXPECT_EQ(peer_.Count("importquestion.getUploadToken"), 2u);
    ASSERT_TRUE(receiver_.WaitForTransfers(1));
    auto transfers = receiver_.Transfers();
    ASSERT_EQ(transfers.size(), 1u); // the first entry only; no token was reused
    EXPECT_EQ(transfers[0].token, "t0");
}

// Tokens are matched to files by position, and a difference in number is not an error. In the
// first entry b.mp3 has no token and is passed over. In the second, c.mp3 takes "t1"; "t2" and the
// empty token lie beyond its single file and have no effect, so the run succeeds.
TEST_F(UploadRunTest, TokensBeyondOrShortOfTheFiles) {
    Media("a.mp3", "aaa");
    Media("b.mp3", "bbb");
    Media("c.mp3", "ccc");
    Prepare({{"q0", {"a.mp3", "b.mp3"}, false}, {"q1", {"c.mp3"}, false}});
    // One token for two files; three tokens for one file; an empty token is a failure.
    peer_.QueueAnswer("importquestion.getUploadToken",
                      PeerAnswer::Json(R"({"status":"ok","tokens":[{"key":"k","token":"t0"}]})"));
    peer_.QueueAnswer(
        "importquestion.getUploadToken",
        PeerAnswer::Json(
            R"({"status":"ok","tokens":[{"key":"k","token":"t1"},{"key":"k","token":"t2"},{"key":"k","token":""}]})"));
    RunResult r = Upload();
    EXPECT_EQ(r.finals.at(0).state, rsSuccess) << r.finals.at(0).msg;
    ASSERT_TRUE(receiver_.WaitForTransfers(2));
    auto transfers = receiver_.Transfers();
    ASSERT_EQ(transfers.size(), 2u);
    // A set, so the check does not depend on the order in which the receiver lists the transfers.
    std::set<std::string> tokens{transfers[0].token, transfers[1].token};
    EXPECT_EQ(tokens, (std::set<std::string>{"t0", "t1"}));
    auto complete = Only(r, usComplete);
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0].info.index, 0);
    // b.mp3 was not sent but still used up number 1, so c.mp3 is number 2.
    EXPECT_EQ(complete[1].info.index, 2);
}

// Here the empty token falls to a file that exists: a.mp3 is reported as usInvalidToken and
// counted. b.mp3 has "t3" and does not add to the count, unlike after a refused request, which
// ends the whole run.
TEST_F(UploadRunTest, EmptyTokenIsAFailure) {
    Media("a.mp3", "aaa");
    Media("b.mp3", "bbb");
    Prepare({{"q0", {"a.mp3", "b.mp3"}, false}});
    peer_.QueueAnswer(
        "importquestion.getUploadToken",
        PeerAnswer::Json(
            R"({"status":"ok","tokens":[{"key":"k","token":""},{"key":"k","token":"t3"}]})"));
    RunResult r = Upload();
    EXPECT_EQ(r.finals.at(0).msg, "1个文件上传失败，请尝试重新登录后操作");
    auto invalid = Only(r, usInvalidToken);
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].info.path, media_ / "a.mp3");
}

TEST_F(UploadRunTest, FailedTranscodingStopsTheRun) {
    // A transcoder that fails without output.
    std::string fake = uploader::TranscoderDownloadPath();
    // The script names a duration on the error stream, as ffmpeg does, and then exits with 1. The
    // temporary stream closes the file in this statement, which matters because Linux refuses to
    // execute a file still open for writing.
    std::ofstream(fake) << "#!/bin/sh\necho 'Duration: 00:00:01.00,' >&2\nexit 1\n";
    ::chmod(fake.c_str(), 0755);
    Media("a.wav", "not really audio");
    Media("b.mp3", "bbb");
    Prepare({{"q0", {"a.wav"}, false}, {"q1", {"b.mp3"}, false}});
    RunResult r = Upload();
    ASSERT_EQ(r.finals.at(0).state, rsError);
    EXPECT_NE(r.finals.at(0).msg.find(media_ / "a.wav"), std::string::npos) << r.finals.at(0).msg;
    ASSERT_FALSE(r.reports.empty());
    EXPECT_EQ(r.reports.back().state, usTranscodeFailure);
    EXPECT_EQ(r.reports.back().info.path, media_ / "a.wav");
    // Transcoding comes before the token request, so a failure there means the server is never
    // asked, and b.mp3 is not sent either.
    EXPECT_EQ(peer_.Count("importquestion.getUploadToken"), 0u);
    // No transfer is expected, so there is none to wait for. Stopping the receiver first makes the
    // empty list final.
    receiver_.Stop();
    EXPECT_TRUE(receiver_.Transfers().empty());
}

TEST_F(UploadRunTest, MissingTranscoderStopsTheRun) {
    // Copied into a string, because the pointer from getenv() may no longer be valid once setenv()
    // has changed the variable.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", tmp_.path().c_str(), 1);
    Media("a.avi", "x");
    Prepare({{"q0", {"a.avi"}, false}});
    RunResult r = Upload();
    // Restored before the first ASSERT after the run: a failing ASSERT leaves the test at once,
    // and later tests would then run with the changed PATH.
    setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(r.finals.at(0).state, rsError);
    auto transcoding = Only(r, usTranscoding);
    // Even with no transcoder to start, the file is announced once, without a percentage, before
    // the failure is reported.
    ASSERT_EQ(transcoding.size(), 1u);
    EXPECT_EQ(transcoding[0].value, -1);
    EXPECT_EQ(r.reports.back().state, usTranscodeFailure);
}

// The server chooses the names, so one that climbs out with "../" and one that is absolute must
// both be refused. They count as two failed files, while a.mp3, which lies inside the folder, is
// still sent.
TEST_F(UploadRunTest, NamesOutsideTheFolderAreNeverRead) {
    testsupport::TempDir outside;
    std::ofstream(outside / "secret.mp3") << "private";
    const std::string escape =
        "../" + fs::path(outside.path()).parent_path().filename().string() + "/secret.mp3";
    Media("a.mp3", "aaa");
    Prepare({{"q0", {"a.mp3", escape, outside / "secret.mp3"}, false}});
    RunResult r = Upload();
    EXPECT_EQ(r.finals.at(0).msg, "2个文件上传失败，请尝试重新登录后操作");
    ASSERT_TRUE(receiver_.WaitForTransfers(1));
    // The expected transfer is waited for first; stopping the receiver then fixes the list before
    // its size is checked.
    receiver_.Stop();
    auto transfers = receiver_.Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(testsupport::ReadFile(transfers[0].path), "aaa");
}

TEST_F(UploadRunTest, ExceptionEndsTheRunWithOneError) {
    Media("a.mp3", "aaa");
    Media("b.mp3", "bbb");
    Prepare({{"q0", {"a.mp3", "b.mp3"}, false}});
    // The hook throws on the dispatcher thread when a.mp3 is complete. The run has to turn this
    // into its one error result, carrying the exception's text, and b.mp3 must not be completed.
    RunResult r = Upload([](const Report& rep) {
        if (rep.state == usComplete)
            throw std::runtime_error("page gone");
    });
    ASSERT_EQ(r.finals.at(0).state, rsError);
    EXPECT_NE(r.finals.at(0).msg.find("page gone"), std::string::npos);
    EXPECT_EQ(Only(r, usComplete).size(), 1u);
}
