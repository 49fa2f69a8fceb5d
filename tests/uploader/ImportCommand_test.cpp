// The headless import against the exam-site peer and a file receiver.
#include "uploader/core/ImportCommand.h"

#include "common/Tasks.h"
#include "tests/support/UploadScenario.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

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
    Result r = Run(Args(), s.Password() + "\n");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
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
    EXPECT_NE(r.out.find("成功上传了 4 个试题 3 个文件"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("其中有1道题在文档中存在重复"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第3题：听力一"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("第3题 旧题"), std::string::npos) << r.err;
}

TEST_F(ImportCommandTest, DuplicatesAllImportsTheBankDuplicatesToo) {
    setenv("VRAUPLOAD_PASSWORD", s.Password().c_str(), 1);
    Result r = Run(Args({"--duplicates", "all"}), ""); // nothing on standard input
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ImportCommandTest, FailuresEndWithTheirMessageAndANonZeroStatus) {
    struct Case {
        const char* name;
        std::string task;
        PeerAnswer answer;
        std::string message;
    } cases[] = {
        {"refused token", "importquestion.getUploadToken",
         PeerAnswer::Json(R"({"status":"error","error":"denied"})"), "生成上传链接"},
        {"refused parse", "importquestion.parserfile",
         PeerAnswer::Json(R"({"status":"error","error":"模板格式不正确"})"), "模板格式不正确"},
        {"parse not json", "importquestion.parserfile", PeerAnswer::Text("<html>oops</html>"),
         "网络链接错误"},
        {"duplicate check refused", "importquestion.checkHaveDuplicate",
         PeerAnswer::Json(R"({"status":"error","error":"dup-check-failed"})"), "dup-check-failed"},
        {"import refused", "importquestion.import",
         PeerAnswer::Json(R"({"status":"error","error":"bank-full"})"), "试题上传失败： bank-full"},
    };
    for (const auto& c : cases) {
        s.peer->ClearOverrides();
        s.peer->SetAnswer(c.task, c.answer);
        Result r = Run(Args(), s.Password() + "\n");
        EXPECT_NE(r.rc, 0) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
}

TEST_F(ImportCommandTest, AStageThatThrowsEndsTheRunWithItsText) {
    // The private temporary folder cannot be made: the transcoder check throws mid-run.
    setenv("TMPDIR", (s.folders.dir() / "missing/tmp").c_str(), 1);
    Result r = Run(Args(), s.Password() + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("Cannot create folder"), std::string::npos) << r.err;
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

TEST_F(ImportCommandTest, StartChecksStopBeforeTheRun) {
    Result r = Run({"--server", s.TypedServer(), "--user", s.User(), "--template",
                    s.mediaRoot + "/missing.docx", "--media", s.mediaRoot},
                   s.Password() + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("您所选择的文件不存在"), std::string::npos) << r.err;
    EXPECT_EQ(s.peer->Count("importquestion.parserfile"), 0u);
}
} // namespace
