// The headless import against the exam-site peer and a file receiver.
#include "uploader/core/ImportCommand.h"

#include "common/KeyValueUtility.h"
#include "common/Tasks.h"
#include "tests/support/PhotoSite.h"
#include "tests/support/PtyStdout.h"
#include "tests/support/UploadScenario.h"
#include "uploader/core/ConsoleProgress.h"
#include "uploader/core/Logger.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {
using testsupport::PeerAnswer;

struct Result {
    int rc = -1;
    std::string out, err;
};

class ImportCommandTest : public ::testing::Test {
protected:
    void TearDown() override { TNWTaskThread::WaitAll(); }

    std::vector<std::string> Args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"--server",   s.TypedServer(), "--user",  s.User(),
                                      "--template", s.templateFile,  "--media", s.mediaRoot};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    Result Run(const std::vector<std::string>& args, const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out, err;
        Result r;
        r.rc = uploader::RunImportCommand(args, in, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    testsupport::UploadScenario s;
};

TEST_F(ImportCommandTest, WholeRunSkipsBankDuplicatesAndTranscodes) {
    TLogger log(s.folders.dir() / "vraup.log");
    SetLogger(&log);
    Result r = Run(Args(), s.Password() + "\n");
    SetLogger(nullptr);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    // The run's steps and the transcoder's transcript are in the log, never a secret; the
    // terminal gets neither the transcript nor the temporary copy's name.
    std::string logText = testsupport::ReadFile(log.FileName());
    for (const char* step : {"login at", "解析题库文件中...", "transcoder: ", "导入了 3 道试题"})
        EXPECT_NE(logText.find(step), std::string::npos) << step << "\n" << logText;
    EXPECT_EQ(logText.find(s.Password()), std::string::npos);
    EXPECT_EQ(logText.find(s.peer->Account().sessiontoken), std::string::npos);
    EXPECT_EQ(r.err.find("ffmpeg"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("vraupload-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("正在上传文件: 2/3, " + s.mediaRoot + "/b.wav 100%"), std::string::npos)
        << r.out;
    // The questions the run answered by itself, with the answer it took.
    EXPECT_NE(r.err.find("（无人值守运行，--duplicates skip：跳过这1道试题）"), std::string::npos)
        << r.err;
    // Questions 0-2 imported; 3 is in the bank and skipped by default.
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(s.receiver->WaitForTransfers(3));
    EXPECT_EQ(s.receiver->Transfers().size(), 3u);
    EXPECT_EQ(s.ReceivedMp4(), 1); // b.wav went as MP4
    // Stages on standard output, the page's messages on standard error.
    for (const char* stage : {"解析题库文件中...", "检查是否存在重复试题...", "获取上传数据中...",
                              "正在上传文件: 3/3", "数据处理中..."})
        EXPECT_NE(r.out.find(stage), std::string::npos) << stage << "\n" << r.out;
    EXPECT_NE(r.out.find("正在进行文件转码"), std::string::npos) << r.out;
    // Three of the four questions imported: the bank duplicate was left out.
    EXPECT_NE(r.out.find("导入了 3 道试题（模板中共 4 道），上传了 3 个文件"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("其中有1道题在文档中存在重复"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第3题：听力一"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第4题 旧题"), std::string::npos) << r.err; // numbered from 1
}

TEST_F(ImportCommandTest, OnATerminalTheStagesAndFilesShareOneLine) {
    const char* term = std::getenv("TERM");
    const std::string savedTerm = term ? term : "";
    setenv("TERM", "xterm", 1);
    setenv("VRAUPLOAD_PASSWORD", s.Password().c_str(), 1);
    std::istringstream in;
    std::ostringstream err;
    testsupport::PtyStdout pty(200);
    int rc = uploader::RunImportCommand(Args(), in, std::cout, err);
    const std::string screen = pty.Finish();
    term ? setenv("TERM", savedTerm.c_str(), 1) : unsetenv("TERM");
    ASSERT_EQ(rc, 0) << screen << err.str();
    // No per-file lines as on a pipe; each stage's line ends once, the upload's with every
    // byte of the three files.
    EXPECT_EQ(screen.find("b.wav 100%\n"), std::string::npos) << screen;
    const size_t upload = screen.find("\r正在上传文件: 3/3");
    ASSERT_NE(upload, std::string::npos) << screen;
    const size_t end = screen.find('\n', upload);
    const std::string finalLine =
        screen.substr(screen.rfind('\r', end), end - screen.rfind('\r', end));
    EXPECT_NE(finalLine.find("  100%  "), std::string::npos) << finalLine;
    EXPECT_NE(screen.find("数据处理中...  100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n文件：" + s.templateFile), std::string::npos)
        << "the summary on a line of its own\n"
        << screen;
}

TEST(UploadBytes, CountsTheFilesInTheUploadsNumbering) {
    testsupport::TempDir dir;
    std::ofstream(dir / "a.mp3") << std::string(1000, 'a');
    std::ofstream(dir / "b.wav") << std::string(3000, 'b');
    TNwNeedUploadFiles files(2);
    files[0].path = {"a.mp3", "missing.mp4"};
    files[1].path = {"../outside.mp3", "b.wav"};
    uploader::TNwUploadBytes bytes(files, dir.path());
    EXPECT_EQ(bytes.Total(), 4000u);
    struct Case {
        int32_t index;
        int percent;
        uint64_t done;
    } cases[] = {{0, 0, 0},     {0, 50, 500},   {0, 100, 1000}, {1, 100, 1000}, {2, 70, 1000},
                 {3, 10, 1300}, {3, 100, 4000}, {3, 250, 4000}, {9, 0, 4000},   {-1, 50, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(bytes.Done(c.index, c.percent), c.done) << c.index << " " << c.percent;
}

TEST_F(ImportCommandTest, DuplicatesAllImportsTheBankDuplicatesToo) {
    setenv("VRAUPLOAD_PASSWORD", s.Password().c_str(), 1);
    Result r = Run(Args({"--duplicates", "all"}), ""); // nothing on standard input
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    // Taken out of the environment, so that no child process (the transcoder) inherits it.
    EXPECT_EQ(std::getenv("VRAUPLOAD_PASSWORD"), nullptr);
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ImportCommandTest, FailuresEndWithTheirMessageAndANonZeroStatus) {
    const std::string okPage = R"({"status":"ok","count":4,"action":"finished"})";
    struct Case {
        const char* name;
        std::string task;
        PeerAnswer answer;
        std::string message;
        // How often the task may be asked in the run (0: not checked); a call that changes
        // the server's state must never go out twice.
        size_t calls = 0;
    } cases[] = {
        {"refused token", "importquestion.getUploadToken",
         PeerAnswer::Json(R"({"status":"error","error":"denied"})"), "denied"},
        {"token page answered HTTP 500", "importquestion.getUploadToken",
         PeerAnswer::Json(R"({"status":"ok","tokens":[{"key":"k","token":"t"}]})", 500), "HTTP 500",
         1},
        {"refused parse", "importquestion.parserfile",
         PeerAnswer::Json(R"({"status":"error","error":"模板格式不正确"})"), "模板格式不正确"},
        {"parse not json", "importquestion.parserfile", PeerAnswer::Text("<html>oops</html>"),
         "不正确的返回数据：<html>oops</html>"},
        {"parse dropped", "importquestion.parserfile", PeerAnswer::Dropped(), "没有重发", 1},
        {"duplicate check refused", "importquestion.checkHaveDuplicate",
         PeerAnswer::Json(R"({"status":"error","error":"dup-check-failed"})"), "dup-check-failed"},
        {"needed files without a list", "importquestion.fetchneeduploads",
         PeerAnswer::Json(R"({"status":"ok"})"), "缺少字段：files"},
        {"needed files null", "importquestion.fetchneeduploads",
         PeerAnswer::Json(R"({"status":"ok","files":null})"), "缺少字段：files"},
        {"import refused", "importquestion.import",
         PeerAnswer::Json(R"({"status":"error","error":"bank-full"})"), "试题上传失败： bank-full"},
        {"import answered HTTP 500", "importquestion.import", PeerAnswer::Json(okPage, 500),
         "HTTP 500", 1},
        {"import answered HTTP 502 in text", "importquestion.import",
         PeerAnswer::Text("Bad Gateway", 502), "HTTP 502", 1},
        {"import dropped", "importquestion.import", PeerAnswer::Dropped(), "没有重发", 1},
        {"import answer neither ok nor error", "importquestion.import",
         PeerAnswer::Json(R"({"status":"maybe"})"), "试题上传失败", 1},
    };
    for (const auto& c : cases) {
        s.peer->ClearOverrides();
        // The login and the read-only calls before keep a connection open, so a dropped
        // answer would be re-sent on a fresh one if the call allowed it.
        s.peer->SetAnswer(c.task, c.answer);
        const size_t before = s.peer->Count(c.task);
        const size_t importsBefore = s.peer->Count("importquestion.import");
        Result r = Run(Args(), s.Password() + "\n");
        EXPECT_NE(r.rc, 0) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out.find("导入了"), std::string::npos) << c.name << "\n" << r.out;
        if (c.calls) {
            EXPECT_EQ(s.peer->Count(c.task) - before, c.calls) << c.name;
        }
        if (c.task != "importquestion.import") {
            EXPECT_EQ(s.peer->Count("importquestion.import"), importsBefore) << c.name;
        }
    }
}

TEST_F(ImportCommandTest, AFileTheServiceRefusesEndsTheRunWithTheMessageOfItsState) {
    const std::string server = "服务器错误，已连接到服务， 但服务器无法创建文件";
    auto with = [](const std::function<void(testsupport::FileReceiverOptions&)>& change) {
        testsupport::FileReceiverOptions o;
        change(o);
        return o;
    };
    using Options = testsupport::FileReceiverOptions;
    struct Case {
        const char* name;
        Options options;
        bool stopped; // the file service is not listening at all
        std::string message;
    } cases[] = {
        {"token refused", with([](Options& o) { o.tokenReply = 0; }), false,
         "无法为文件 " + s.mediaRoot + "/"},
        {"closed after the token", with([](Options& o) { o.closeAfterToken = true; }), false,
         "无法为文件 " + s.mediaRoot + "/"},
        {"size refused", with([](Options& o) { o.sizeReply = 0; }), false, server},
        {"file not created", with([](Options& o) { o.createReply = 0; }), false, server},
        {"service down", Options(), true, "无法链接到服务，请检查服务器是否打开Veranexa服务"},
    };
    const std::string service =
        "文件接收服务 " + s.receiver->Address() + ":" + std::to_string(s.receiver->Port()) + "，";
    for (const auto& c : cases) {
        s.peer->SetReceiverOptions(c.options);
        if (c.stopped)
            s.receiver->Stop();
        Result r = Run(Args(), s.Password() + "\n");
        EXPECT_EQ(r.rc, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        // Where, at which step and why, below the message.
        EXPECT_NE(r.err.find(service), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out.find("导入了"), std::string::npos) << c.name << "\n" << r.out;
    }
    EXPECT_TRUE(s.peer->ImportedIndexes().empty());
}

TEST_F(ImportCommandTest, AnEmptyMediaFileStopsTheRunBeforeAnyTransfer) {
    std::ofstream(s.mediaRoot + "/a.mp3", std::ios::trunc | std::ios::binary);
    Result r = Run(Args(), s.Password() + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("文件 " + s.mediaRoot + "/a.mp3 是空的"), std::string::npos) << r.err;
    EXPECT_EQ(s.peer->Count("importquestion.getUploadToken"), 0u);
    EXPECT_EQ(s.peer->Count("importquestion.import"), 0u);
}

TEST_F(ImportCommandTest, AStageThatThrowsEndsTheRunWithItsText) {
    // The private temporary folder cannot be made: the transcoder check throws mid-run.
    setenv("TMPDIR", (s.folders.dir() / "missing/tmp").c_str(), 1);
    Result r = Run(Args(), s.Password() + "\n");
    EXPECT_EQ(r.rc, 1);
    // In the user's language, with the path and the cause.
    EXPECT_NE(r.err.find("无法访问 " + (s.folders.dir() / "missing/tmp")), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("文件或目录不存在"), std::string::npos) << r.err;
    EXPECT_TRUE(s.peer->ImportedIndexes().empty());
}

TEST_F(ImportCommandTest, LoginAndArgumentProblems) {
    Result wrong = Run(Args(), "not-the-password\n");
    EXPECT_EQ(wrong.rc, 1);
    EXPECT_NE(wrong.err.find("登录失败，请检查您的用户名和密码是否输入正确，然后再试"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(s.peer->Count("importquestion.parserfile"), 0u);

    Result onCommandLine = Run(Args({"--password", s.Password()}), "");
    EXPECT_EQ(onCommandLine.rc, 2);
    EXPECT_NE(onCommandLine.err.find("never taken from the command line"), std::string::npos);

    Result noPassword = Run(Args(), "");
    EXPECT_EQ(noPassword.rc, 2);

    Result missing = Run({"--server", s.TypedServer()}, s.Password() + "\n");
    EXPECT_EQ(missing.rc, 2);
    EXPECT_NE(missing.err.find("usage:"), std::string::npos);

    Result badPolicy = Run(Args({"--duplicates", "some"}), s.Password() + "\n");
    EXPECT_EQ(badPolicy.rc, 2);
}

// A template that is missing or no regular file (a FIFO would block the read) is told before
// the login: nothing goes to the server.
TEST_F(ImportCommandTest, StartChecksStopBeforeTheLogin) {
    const std::string fifo = s.mediaRoot + "/pipe.docx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {s.mediaRoot + "/missing.docx", "您所选择的文件不存在"},
        {fifo, "不是一个普通文件"},
        {s.mediaRoot, "不是一个普通文件"},
    };
    for (const auto& c : cases) {
        Result r = Run({"--server", s.TypedServer(), "--user", s.User(), "--template", c.file,
                        "--media", s.mediaRoot},
                       s.Password() + "\n");
        EXPECT_EQ(r.rc, 1) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << "\n" << r.err;
    }
    EXPECT_EQ(s.peer->Requests().size(), 0u);
}

// Every question of the template is already in the bank and skipped: nothing to import, which
// is said as such and is no failure. The questions are numbered from 1, as the template does.
TEST_F(ImportCommandTest, ATemplateWhollyInTheBankImportsNothingAndSucceeds) {
    s.peer->SetQuestions({{"旧题一", {"a.mp3"}, true}, {"旧题二", {"c.mp3"}, true}});
    Result r = Run(Args(), s.Password() + "\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("模板中的2道试题都已在题库中，没有导入任何试题"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("您已取消导入"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第1题 旧题一"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第2题 旧题二"), std::string::npos) << r.err;
    EXPECT_EQ(s.peer->Count("importquestion.fetchneeduploads"), 0u);
    EXPECT_EQ(s.peer->Count("importquestion.import"), 0u);
}

// Exit status 0 only when every question sent was imported; the percentage never passes 100
// and a server that pages without end is stopped.
TEST_F(ImportCommandTest, TheServersImportCountsDecideTheStatus) {
    auto page = [](const char* action, int count) {
        return PeerAnswer::Json(std::string(R"({"status":"ok","action":")") + action +
                                R"(","count":)" + std::to_string(count) + "}");
    };
    struct Case {
        const char* what;
        PeerAnswer answer;
        int rc;
        std::string message;
    } cases[] = {
        {"fewer than sent", page("finished", 1), 1,
         "有 2 道试题没有导入：发送了 3 道，服务器只导入了 1 道"},
        {"more than sent", page("finished", 999), 1, "报告导入了 999 道试题，而只发送了 3 道"},
        {"continue forever", page("continue", 1), 1, "分页回答不正确"},
        {"all sent", page("finished", 3), 0, ""},
    };
    for (const auto& c : cases) {
        s.peer->SetAnswer("importquestion.import", c.answer);
        const size_t before = s.peer->Count("importquestion.import");
        Result r = Run(Args(), s.Password() + "\n");
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(s.peer->Count("importquestion.import") - before, 1u) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(r.out.find("导入了"), std::string::npos) << c.what << "\n" << r.out;
        }
        const std::regex percent("([0-9]+)%");
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), percent);
             it != std::sregex_iterator(); ++it)
            EXPECT_LE(std::stoi((*it)[1]), 100) << c.what << "\n" << r.out;
    }
}

// Text from the server reaches the output, the messages and the log cleaned: no control
// character, no escape sequence, no line of hundreds of bytes.
TEST_F(ImportCommandTest, ServerTextIsCleanedWhereverItIsShown) {
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07\x07\x08" + std::string(600, 'x');
    const std::string hostileJson =
        "\\u001b[2J\\u001b]0;owned\\u0007\\u0007" + std::string(600, 'x');
    struct Case {
        const char* what;
        std::vector<testsupport::PeerQuestion> questions;
        std::string task; // an answer of its own ("" for none)
        PeerAnswer answer;
    } cases[] = {
        {"titles of template duplicates",
         {{"甲" + hostile, {"a.mp3"}}, {"甲" + hostile, {"c.mp3"}}},
         "",
         {}},
        {"titles of bank duplicates",
         {{"甲" + hostile, {"a.mp3"}, true}, {"乙", {"c.mp3"}}},
         "",
         {}},
        {"a name in the upload list",
         {{"甲", {"a.mp3"}}},
         "importquestion.fetchneeduploads",
         PeerAnswer::Json(R"({"status":"ok","files":[{"index":0,"files":["a.mp3)" + hostileJson +
                          R"("]}]})")},
        {"a refusal",
         {{"甲", {"a.mp3"}}},
         "importquestion.import",
         PeerAnswer::Json(R"({"status":"error","error":")" + hostileJson + R"("})")},
        {"an unknown paging action",
         {{"甲", {"a.mp3"}}},
         "importquestion.checkHaveDuplicate",
         PeerAnswer::Json(R"({"status":"ok","action":")" + hostileJson + R"("})")},
    };
    for (const auto& c : cases) {
        s.peer->ClearOverrides();
        s.peer->SetQuestions(c.questions);
        if (!c.task.empty())
            s.peer->SetAnswer(c.task, c.answer);
        const std::string logFile =
            s.folders.dir() / ("vraup-" + std::to_string(&c - cases) + ".log");
        std::string logText;
        Result r;
        {
            TLogger log(logFile);
            SetLogger(&log);
            r = Run(Args(), s.Password() + "\n");
            SetLogger(nullptr);
        }
        logText = testsupport::ReadFile(logFile);
        for (const auto& [where, text] : {std::pair<const char*, const std::string&>{"out", r.out},
                                          {"err", r.err},
                                          {"log", logText}}) {
            for (unsigned char ch : text) {
                EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\r')
                    << c.what << " in " << where << ": byte " << int(ch);
            }
            EXPECT_EQ(text.find(std::string(400, 'x')), std::string::npos)
                << c.what << " in " << where;
        }
        if (c.task.empty()) {
            EXPECT_NE(r.err.find("??"), std::string::npos) << c.what << "\n" << r.err;
        }
    }
}

// The run checks the local files as soon as their names are known, before the transcoder is
// fetched: an empty file stops it without a download.
TEST_F(ImportCommandTest, AnEmptyMediaFileIsToldBeforeTheTranscoderIsFetched) {
    std::ofstream(s.mediaRoot + "/a.mp3", std::ios::trunc | std::ios::binary);
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    setenv("PATH", "", 1); // no transcoder: b.wav would need one downloaded
    // Were it fetched, then from nowhere outside.
    TNCRegistryKeyValue::SetKeyValue("vraffmpegurl", "http://127.0.0.1:1/ffmpeg");
    Result r = Run(Args(), s.Password() + "\n");
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("文件 " + s.mediaRoot + "/a.mp3 是空的"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("正在下载转码工具"), std::string::npos) << r.out;
}

// A name in the upload list that holds a NUL would open the file before it: the list is
// refused, and the message shows the server's name, not the valid local file.
TEST_F(ImportCommandTest, ANameWithANulByteIsTheServersFault) {
    s.peer->SetAnswer(
        "importquestion.fetchneeduploads",
        PeerAnswer::Json(
            R"({"status":"ok","files":[{"index":0,"files":["a.mp3\u0000evil.mp3"]}]})"));
    Result r = Run(Args(), s.Password() + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("服务器返回的媒体文件名不正确：a.mp3?evil.mp3"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(s.mediaRoot + "/a.mp3"), std::string::npos) << r.err;
    EXPECT_EQ(s.peer->Count("importquestion.getUploadToken"), 0u);
}

// While the file service is waited for, the output names the file being sent, and its
// failure names the service, the step and the cause on a line of its own.
TEST_F(ImportCommandTest, WaitingForTheFileServiceShowsTheFileAndItsFailureTheStep) {
    testsupport::FileReceiverOptions silent;
    silent.silentAfterToken = true;
    s.peer->SetReceiverOptions(silent);
    TNCRegistryKeyValue::SetKeyValue("vrasocketreplyms", 300.0);
    Result r = Run(Args(), s.Password() + "\n");
    TNCRegistryKeyValue::SetKeyValue("vrasocketreplyms", 30000.0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("正在上传文件: 1/3, " + s.mediaRoot + "/a.mp3 0%\n"), std::string::npos)
        << r.out;
    const std::string service = "文件接收服务 " + s.receiver->Address() + ":" +
                                std::to_string(s.receiver->Port()) +
                                "，等待服务器确认上传令牌时失败：1 秒没有响应";
    EXPECT_NE(r.err.find("\n" + service), std::string::npos) << r.err;
}
} // namespace

TEST_F(ImportCommandTest, HelpAndOptionsWithEqualsSigns) {
    for (std::vector<std::string> help :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"--server", "x", "--help"}}) {
        Result r = Run(help, "");
        EXPECT_EQ(r.rc, 0) << help[0];
        EXPECT_EQ(r.out.rfind("usage: vrauploadmedia import", 0), 0u) << r.out;
        EXPECT_EQ(s.peer->Requests().size(), 0u);
    }
    Result r = Run({"--server=" + s.TypedServer(), "--user=" + s.User(),
                    "--template=" + s.templateFile, "--media=" + s.mediaRoot, "--duplicates=all"},
                   s.Password() + "\n");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Run(Args({"--password=x"}), "").rc, 2);
}
