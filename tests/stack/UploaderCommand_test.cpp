// The vrauploadmedia executable run as a process: the headless import against the exam-site
// peer, its language (English module beside the program unless the locale is zh_CN), and its
// failure status.
#include "common/Process.h"
#include "tests/support/UploadScenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;
using testsupport::PeerAnswer;

// TH_BINARY_DIR is a string macro supplied by the build, so the tests run the program from the
// build tree and not an installed copy.
const std::string kUploader = std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia";

// Each test gets a fresh fixture, and with it its own UploadScenario: the peer, the accounts and
// the folders that Import passes to the program. The address and port are fixed, so two of these
// tests cannot run at the same time on one machine.
class UploaderCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built with the stack tests; a missing program is a broken build, not a reason to pass.
        ASSERT_TRUE(fs::exists(kUploader)) << kUploader << " is not built";
    }
    // The password reaches the program as one line on stdin. An empty password argument means the
    // scenario's correct one, so this helper cannot try an empty password.
    th::ProcessResult Import(const std::string& lang, std::vector<std::string> extra = {},
                             const std::string& password = "") {
        th::ProcessSpec spec;
        spec.argv = {kUploader, "import",     "--server",     s.TypedServer(), "--user",
                     s.User(),  "--template", s.templateFile, "--media",       s.mediaRoot};
        // The extra arguments come last, after a command line that is already complete.
        spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
        spec.output = th::ProcessSpec::Output::Separate;
        std::string in = s.folders.dir() / "stdin";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program opens it.
        std::ofstream(in) << (password.empty() ? s.Password() : password) << "\n";
        spec.stdinFile = in;
        // LC_ALL and LANGUAGE would override LANG when messages are chosen, so both are emptied
        // and lang alone decides. The config and temporary folders lie inside the scenario's own.
        spec.env = {{"LANG", lang},
                    {"LC_ALL", ""},
                    {"LANGUAGE", ""},
                    {"DISPLAY", ""},
                    {"XDG_CONFIG_HOME", s.folders.dir() / "config"},
                    {"TMPDIR", s.folders.dir() / "tmp"}};
        return th::RunProcess(spec);
    }
    // The program sends media files to port 15858 of the server's host: an address of this
    // test's own.
    testsupport::UploadScenario s{"127.0.0.23", 15858};
};

TEST_F(UploaderCommandTest, WholeImport) {
    th::ProcessResult r = Import("zh_CN.UTF-8");
    ASSERT_EQ(r.exitCode, 0) << r.output << r.error;
    // The template holds four questions and three are imported, which is why the summary below
    // names both numbers.
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.ReceivedMp4(), 1);
    EXPECT_NE(r.output.find("导入了 3 道试题（模板中共 4 道），上传了 3 个文件"), std::string::npos)
        << r.output;
}

// A wrong password is the quickest way to a message whose language can be checked; the test after
// this one provokes the same failure under another locale.
TEST_F(UploaderCommandTest, ChineseWithoutTheEnglishModuleUnderZhCn) {
    th::ProcessResult r = Import("zh_CN.UTF-8", {}, "wrong");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.error.find("登录失败，请检查您的用户名和密码是否输入正确，然后再试"),
              std::string::npos)
        << r.error;
}

TEST_F(UploaderCommandTest, EnglishElsewhere) {
    th::ProcessResult r = Import("en_US.UTF-8", {}, "wrong");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.error.find("Login failed. Please check your user name and password"),
              std::string::npos)
        << r.error;
}

TEST_F(UploaderCommandTest, ARefusedTokenEndsWithTheMessageAndAFailureStatus) {
    // The answer must be set before Import, which returns only when the program has ended.
    s.peer->SetAnswer("importquestion.getUploadToken",
                      PeerAnswer::Json(R"({"status":"error","error":"denied"})"));
    th::ProcessResult r = Import("zh_CN.UTF-8");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.error.find("生成上传链接"), std::string::npos) << r.error;
    // No question may reach the site once the upload token was refused.
    EXPECT_TRUE(s.peer->ImportedIndexes().empty());
}

TEST_F(UploaderCommandTest, UnknownCommandAndPasswordOnTheCommandLine) {
    th::ProcessSpec spec;
    spec.argv = {kUploader, "frobnicate"};
    spec.output = th::ProcessSpec::Output::Separate;
    spec.env = {{"DISPLAY", ""}};
    th::ProcessResult r = th::RunProcess(spec);
    // Status 2 marks a wrong command line, as against 1 for the failed login above.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.error.find("usage: vrauploadmedia import"), std::string::npos) << r.error;
    // The correct password is on stdin as well, so it is the option itself that is refused.
    th::ProcessResult p = Import("C.UTF-8", {"--password", "secret"});
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_NE(p.error.find("the password is never taken from the command line"), std::string::npos)
        << p.error;
}
} // namespace
