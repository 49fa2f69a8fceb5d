// The headless "photos" command against the exam-site peer and its file-receiving service.
#include "uploader/core/PhotoCommand.h"

#include "tests/support/PhotoSite.h"
#include "tests/support/PtyStdout.h"
#include "uploader/core/Logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

using nlohmann::json;
using testsupport::PeerAnswer;
using testsupport::PhotoSite;

namespace {
// Sets or clears an environment variable for one scope.
class EnvGuard {
public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv.
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left behind as an empty string.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Just the pointer is kept and it is used again in the destructor, so the name has to outlive
    // the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The search goes on one character after the last match, so overlapping matches count as well:
// "aa" is found twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

struct Outcome {
    int rc;
    std::string out, err;
};

class PhotosCommand : public ::testing::Test {
protected:
    Outcome Run(std::vector<std::string> args, const std::string& input,
                std::optional<std::string> envPassword = std::nullopt) {
        // Without a password argument the variable is cleared, so a value set on the machine
        // running the tests cannot stand in for the one on standard input. The guard lives until
        // the command has returned.
        EnvGuard env("VRAUPLOAD_PASSWORD", envPassword);
        std::istringstream in(input);
        std::ostringstream out, err;
        int rc = uploader::RunPhotosCommand(args, in, out, err);
        return {rc, out.str(), err.str()};
    }
    // The folder value has to stay last: a test replaces args.back() to point at a missing folder.
    std::vector<std::string> Args() const {
        return {"--server", site_.peer->BaseURL(), "--user", site_.peer->Account().username,
                "--folder", site_.folder};
    }
    std::string Password() const { return site_.peer->Account().password; }

    PhotoSite site_;
};
} // namespace

TEST_F(PhotosCommand, UploadsEveryMatchedPhoto) {
    struct Case {
        const char* what;
        // The line ends in "\r\n" to show that neither character becomes part of the password.
        std::string input;
        std::optional<std::string> env;
    } cases[] = {
        {"password on standard input", "secret\r\n", std::nullopt},
        {"password from the environment", "", "secret"},
    };
    auto ids = site_.WritePhotos(5);
    site_.WritePhoto("notes.txt", "not a photo");
    site_.SetStudents(ids);
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Run(Args(), c.input, c.env);
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find("找到5个考生\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("正在上传文件：" + site_.folder + "/" + ids[0] + ".jpg 100%\n"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("成功上传5个考生照片，失败0\n"), std::string::npos) << o.out;
        // The receiver keeps counting across both passes, so the wait is for 5 transfers first and
        // then for 10.
        sent += 5;
        ASSERT_TRUE(site_.receiver->WaitForTransfers(sent));
    }
    auto got = site_.ReceivedById();
    // Both runs sent the same five ids, so the ten entries show that repeats are kept and that the
    // second run uploaded everything again.
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [id, content] : got)
        EXPECT_EQ(content, testsupport::ReadFile(site_.folder + "/" + id + ".jpg"));
}

TEST_F(PhotosCommand, OnATerminalOneLineTakesThePlaceOfTheFileLines) {
    auto ids = site_.WritePhotos(5);
    site_.SetStudents(ids);
    EnvGuard term("TERM", "xterm");
    // The input stream below is empty, so the password has to come from the environment.
    EnvGuard password("VRAUPLOAD_PASSWORD", Password());
    std::istringstream in;
    std::ostringstream err;
    testsupport::PtyStdout pty(200); // wide enough for the whole line
    // std::cout is passed here instead of a string stream, because the terminal is put in place of
    // the process's standard output.
    int rc = uploader::RunPhotosCommand(Args(), in, std::cout, err);
    const std::string screen = pty.Finish();
    EXPECT_EQ(rc, 0) << err.str();
    // The per-file lines of a pipe are not there; the line is redrawn in place instead.
    EXPECT_EQ(screen.find(".jpg 100%\n"), std::string::npos) << screen;
    EXPECT_GE(Count(screen, "\r正在上传文件："), 1u) << screen;
    // The upload's line ends with all bytes sent and a newline, before the summary.
    const size_t summary = screen.find("成功上传5个考生照片，失败0\n");
    ASSERT_NE(summary, std::string::npos) << screen;
    // The last carriage return before the summary marks where the final redraw begins, so
    // finalLine holds what remains visible and not the earlier states.
    const size_t last = screen.rfind("\r", summary);
    ASSERT_NE(last, std::string::npos) << screen;
    const std::string finalLine = screen.substr(last, summary - last);
    EXPECT_NE(finalLine.find(".jpg  100%  275 B/275 B  "), std::string::npos) << finalLine;
    // ESC [K erases to the end of the row, which removes the rest of a longer earlier drawing.
    // With the newline it makes four characters.
    EXPECT_EQ(finalLine.substr(finalLine.size() - 4), "\033[K\n") << finalLine;
    // Getting the tickets has a line of its own, ended before the first photo goes.
    EXPECT_NE(screen.find("获取上传信息中...  100%  0:00\033[K\n\r正在上传文件："),
              std::string::npos)
        << screen;
    ASSERT_TRUE(site_.receiver->WaitForTransfers(5));
}

TEST_F(PhotosCommand, ExitStatusIsZeroOnlyForAConfirmedRunWithoutFailures) {
    auto ids = site_.WritePhotos(2);
    site_.SetStudents(ids);

    // Confirmed, but one photo was refused by the file service.
    site_.peer->QueueAnswer(
        "students.uploadPhotoGetToken",
        PeerAnswer::Json(
            json{{"status", "ok"},
                 {"data", json::array({{{"id", ids[0]}, {"key", "k"}, {"token", "ok"}},
                                       {{"id", ids[1]}, {"key", "k"}, {"token", "no"}}})}}
                .dump()));
    testsupport::FileReceiverOptions only;
    only.acceptedTokens = {"ok"};
    site_.receiver->SetOptions(only);
    Outcome o = Run(Args(), "secret\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.out.find("成功上传1个考生照片，失败1\n"), std::string::npos) << o.out;

    // Not confirmed.
    site_.peer->QueueAnswer("students.uploadPhotoComplete",
                            PeerAnswer::Json(R"({"status":"error","error":"保存失败"})"));
    o = Run(Args(), "secret\n");
    EXPECT_EQ(o.rc, 1);
    // When the completion is refused, the server's own text goes to the error stream and the
    // summary is left out, although photos were sent before.
    EXPECT_EQ(o.err, "保存失败\n");
    EXPECT_EQ(o.out.find("成功上传"), std::string::npos);
}

TEST_F(PhotosCommand, CheckAndLoginFailuresGoToTheErrorStream) {
    // No student fits the photo, so the run ends at the check and never asks for upload tickets.
    site_.SetStudents({"other"});
    site_.WritePhotos(1);
    Outcome o = Run(Args(), "secret\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find("没有找到任何学生"), std::string::npos) << o.err;
    EXPECT_EQ(site_.peer->Count("students.uploadPhotoGetToken"), 0u);

    auto args = Args();
    args.back() = site_.folder + "/missing";
    o = Run(args, "secret\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "目录不存在，请重新选择\n");

    o = Run(Args(), "wrong\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_FALSE(o.err.empty());
    // Of the three runs the first alone got as far as the check request; the missing folder and
    // the wrong password stopped the others earlier.
    EXPECT_EQ(site_.peer->Count("students.uploadPhotoCheckUpload"), 1u);
}

TEST_F(PhotosCommand, WrongCommandLines) {
    auto without = [&](const std::string& option) {
        auto a = Args();
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] == option) {
                // Removes the option together with its value, since a value left behind would be
                // reported as an unexpected argument instead of the missing option.
                a.erase(a.begin() + i, a.begin() + i + 2);
                break;
            }
        return a;
    };
    // Appends at the end, so in the case with "--user" alone no value follows the option, although
    // a complete one stands earlier in the line.
    auto with = [&](std::vector<std::string> extra) {
        auto a = Args();
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // The status is the same for every wrong command line; the message tells them apart.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // All cases but the last have a usable password here, so the refusal is due to the
        // arguments and not to a missing password.
        std::string input;
        std::string message;
    } cases[] = {
        {"password as an argument", with({"--password", "secret"}), "secret\n",
         "the password is never taken from the command line"},
        {"no folder", without("--folder"), "secret\n", "usage: vrauploadmedia photos"},
        {"no server", without("--server"), "secret\n", "usage: vrauploadmedia photos"},
        {"unknown option", with({"--fast"}), "secret\n", "unexpected argument --fast"},
        {"option without value", with({"--user"}), "secret\n", "unexpected argument --user"},
        {"no password", Args(), "", "no password"},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.args, c.input);
        // 2 sets a wrong command line apart from a run that started properly and failed, which
        // gives 1.
        EXPECT_EQ(o.rc, 2) << c.what;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.what << "\n" << o.err;
    }
    // The command line and the password are checked before any contact with the server, so there
    // is not even a login request.
    EXPECT_EQ(site_.peer->Requests().size(), 0u);
}

namespace {
// A PNG signature and the header chunk of a 1 x 1 image (its CRC is not checked).
std::string PngHeader() {
    static const unsigned char bytes[] = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0x00,
                                          0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00,
                                          0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00,
                                          0x00, 0x00, 0x90, 0x77, 0x53, 0xDE};
    // The length is given explicitly because the array contains zero bytes and has no terminator;
    // as a C string it would be cut off at the first zero.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
} // namespace

TEST_F(PhotosCommand, PhotosThatAreNoImagesFailWithTheirReasonAndAreNeverSent) {
    auto ids = site_.WritePhotos(2);
    struct Case {
        const char* login;
        std::string file, content;
        std::string line; // what the check prints for it
    } cases[] = {
        {"empty", "empty.jpg", "", "empty: 文件是空的"},
        {"noise", "noise.jpg", "\x13\x99\x42 random bytes",
         "noise: 文件不是有效的 JPEG 或 PNG 图片"},
        {"fakepng", "fakepng.png", "\x89PNG but nothing more", "fakepng: 文件不是有效的"},
        {"headonly", "headonly.jpg", "\xFF\xD8\xFF\xD9", "headonly: 文件不是有效的"},
    };
    // The logins of the broken files are added to the student list too. They therefore pass the
    // server's check, and their failure comes from the content of the file alone.
    std::vector<std::string> logins = ids;
    for (const auto& c : cases) {
        site_.WritePhoto(c.file, c.content);
        logins.push_back(c.login);
    }
    // Two files name one examinee: the PNG is taken, and the run says so.
    site_.WritePhoto("a02.jpg", testsupport::JpegHeader() + "jpg");
    site_.WritePhoto("a02.png", PngHeader() + "png");
    logins.push_back("a02");
    site_.SetStudents(logins);

    Outcome o = Run(Args(), "secret\n");
    EXPECT_EQ(o.rc, 1) << o.out << o.err;
    for (const auto& c : cases)
        EXPECT_NE(o.out.find(c.line), std::string::npos) << c.login << "\n" << o.out;
    EXPECT_NE(o.out.find("a02: 使用 a02.png（PNG 优先于 JPG），未使用 a02.jpg"), std::string::npos)
        << o.out;
    // Three go through, the two ordinary photos and a02 with its PNG, and the four broken ones
    // count as failed. The unused a02.jpg counts as neither.
    EXPECT_NE(o.out.find("成功上传3个考生照片，失败4"), std::string::npos) << o.out;
    ASSERT_TRUE(site_.receiver->WaitForTransfers(3));
    std::set<std::string> sent;
    for (const auto& [id, content] : site_.ReceivedById())
        sent.insert(id);
    EXPECT_EQ(sent, (std::set<std::string>{ids[0], ids[1], "a02"}));
    EXPECT_EQ(site_.peer->CompletedPhotoIds().size(), 3u);
}

TEST_F(PhotosCommand, ACompletionThatIsNoConfirmationFailsTheRun) {
    auto ids = site_.WritePhotos(2);
    site_.SetStudents(ids);
    // HTTP status goes before content: a 500 fails the run even when its body says ok. After a
    // dropped connection the client cannot know whether the server stored the result, so the
    // message says that nothing was sent again.
    struct Case {
        const char* what;
        PeerAnswer answer;
        std::string message;
    } cases[] = {
        {"HTTP 500 with an ok body", PeerAnswer::Json(R"({"status":"ok"})", 500), "HTTP 500"},
        {"HTTP 404 page", PeerAnswer::Text("<h1>Not Found</h1>", 404), "HTTP 404"},
        {"neither ok nor error", PeerAnswer::Json(R"({"status":"queued"})"), "不正确的返回数据"},
        {"not JSON", PeerAnswer::Text("done"), "不正确的返回数据：done"},
        {"connection dropped", PeerAnswer::Dropped(), "没有重发"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The peer counts over all cases, so the number before the run has to be subtracted to see
        // the requests of this run.
        const size_t before = site_.peer->Count("students.uploadPhotoComplete");
        site_.peer->QueueAnswer("students.uploadPhotoComplete", c.answer);
        Outcome o = Run(Args(), "secret\n");
        EXPECT_EQ(o.rc, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("成功上传"), std::string::npos) << o.out;
        // Never sent twice: a server that stored the first one would count it again.
        EXPECT_EQ(site_.peer->Count("students.uploadPhotoComplete") - before, 1u);
    }
}

// Every photo that fails on its way is named with its reason on the output and in the log;
// when not one arrived, no completion is sent (there is nothing to confirm).
TEST_F(PhotosCommand, FailedPhotosAreNamedAndNothingIsConfirmedWhenNoneArrived) {
    auto ids = site_.WritePhotos(3);
    site_.SetStudents(ids);
    using Options = testsupport::FileReceiverOptions;
    // Starts from default options and changes just what the lambda touches, so each row shows the
    // one setting that matters to it.
    auto with = [](const std::function<void(Options&)>& change) {
        Options o;
        change(o);
        return o;
    };
    struct Case {
        const char* what;
        Options options;
        std::set<std::string> accepted; // tickets the service takes (empty: all it handed out)
        size_t failed;
        std::string reason;
        bool completion;
    } cases[] = {
        {"every token refused",
         with([](Options& o) { o.tokenReply = 0; }),
         {},
         3,
         "服务器拒绝（回答 0）",
         false},
        {"no file created",
         with([](Options& o) { o.createReply = 0; }),
         {},
         3,
         "等待服务器创建文件时失败",
         false},
        {"one of three refused", {}, {"t0", "t2"}, 1, "服务器拒绝（回答 0）", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = c.options;
        // The tokens have to be known to refuse one particular photo. With t0 and t2 accepted, t1
        // fails, and that ticket belongs to ids[1].
        if (!c.accepted.empty()) {
            options.acceptedTokens = c.accepted;
            site_.peer->QueueAnswer(
                "students.uploadPhotoGetToken",
                PeerAnswer::Json(
                    json{{"status", "ok"},
                         {"data", json::array({{{"id", ids[0]}, {"key", "k"}, {"token", "t0"}},
                                               {{"id", ids[1]}, {"key", "k"}, {"token", "t1"}},
                                               {{"id", ids[2]}, {"key", "k"}, {"token", "t2"}}})}}
                        .dump()));
        }
        site_.peer->SetReceiverOptions(options);
        const size_t completions = site_.peer->Count("students.uploadPhotoComplete");
        testsupport::TempDir logDir;
        TLogger log(logDir / "vraup.log");
        // Installed for this run alone and taken out again before the log object goes out of
        // scope, so no dangling pointer stays behind.
        SetLogger(&log);
        Outcome o = Run(Args(), "secret\n");
        SetLogger(nullptr);
        const std::string logText = testsupport::ReadFile(log.FileName());
        EXPECT_EQ(o.rc, 1);
        // Both streams are joined, because the test asks that the reasons are shown and leaves
        // open on which stream.
        const std::string shown = o.out + o.err;
        EXPECT_NE(shown.find("失败" + std::to_string(c.failed)), std::string::npos) << shown;
        // One line per failed photo: its login value, then why.
        EXPECT_EQ(Count(shown, c.reason), c.failed) << shown;
        EXPECT_EQ(Count(logText, c.reason), c.failed) << logText;
        for (size_t i = 0; i < ids.size(); ++i) {
            // Repeats the expected outcome per photo: with no accepted list all fail, otherwise
            // those whose token is missing from it. For {"t0", "t2"} that is index 1 alone.
            const bool failed = c.accepted.empty() || !c.accepted.count("t" + std::to_string(i));
            // The login value followed by the full-width colon marks a failure line. It has to be
            // absent for photos that arrived, so a success is not reported as a failure.
            EXPECT_EQ(shown.find(ids[i] + "：") != std::string::npos, failed) << ids[i] << "\n"
                                                                              << shown;
        }
        EXPECT_EQ(site_.peer->Count("students.uploadPhotoComplete") - completions,
                  c.completion ? 1u : 0u);
        // Back to the defaults, so the refusals set for this case do not stay on in the peer.
        site_.peer->SetReceiverOptions({});
    }
}
