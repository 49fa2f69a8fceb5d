// The vrauploadmedia program's headless commands on a real pseudo-terminal: the password prompt
// leaves the terminal as it found it however the program ends, and nothing the server sends
// can drive the terminal.
#include "tests/support/ChildRun.h"
#include "tests/support/ExamSitePeer.h"
#include "tests/support/TestSupport.h"

#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using testsupport::PeerAnswer;

const std::string kUploader = std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia";

// The program on the slave side of a pseudo-terminal, as a user's shell would start it.
class PtyProgram {
public:
    PtyProgram(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env) {
        winsize ws{};
        ws.ws_col = 120;
        ws.ws_row = 40;
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            const std::string name = v.substr(0, v.find('='));
            bool replaced = name == "VRAUPLOAD_PASSWORD";
            for (const auto& kv : env)
                replaced = replaced || kv.first == name;
            if (!replaced)
                vars.push_back(v);
        }
        for (const auto& kv : env)
            if (!kv.second.empty())
                vars.push_back(kv.first + "=" + kv.second);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master_);
            close(slave_);
            std::vector<char*> args, envp;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& v : vars)
                envp.push_back(const_cast<char*>(v.c_str()));
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~PtyProgram() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            int status = 0;
            th::test::WaitExit(pid_, 10000, status);
        }
        close(master_);
        close(slave_);
    }

    // Reads the screen until it holds marker or the time is up; true when it does.
    bool ReadUntil(const std::string& marker, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (screen_.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    // Waits for the end and reads what is left on the screen; the exit status or -1.
    int Wait(int timeoutMs) {
        int status = 0;
        if (!th::test::WaitExit(pid_, timeoutMs, status))
            return -1;
        ended_ = true;
        while (ReadSome(200)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Keys typed on the terminal.
    void Type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void Signal(int sig) { kill(pid_, sig); }
    bool EchoOn() const {
        termios t{};
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    const std::string& Screen() const { return screen_; }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        screen_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string screen_;
};

class UploaderTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kUploader)) << kUploader << " is not built";
        fs::create_directories(dir_ / "media");
        fs::create_directories(dir_ / "photos");
        std::ofstream(dir_ / "media/questions.docx") << "PK-template";
        std::ofstream(dir_ / "media/a.mp3") << "ID3 sound";
        QImage photo(300, 400, QImage::Format_RGB32);
        photo.fill(Qt::gray);
        ASSERT_TRUE(photo.save(QString::fromStdString(dir_ / "photos/s001.jpg"), "JPEG"));
    }
    std::vector<std::pair<std::string, std::string>> Env(const std::string& password = "") {
        return {{"LANG", "zh_CN.UTF-8"},  {"LC_ALL", ""},
                {"LANGUAGE", ""},         {"DISPLAY", ""},
                {"TERM", "xterm"},        {"XDG_CONFIG_HOME", dir_ / "config"},
                {"TMPDIR", dir_ / "tmp"}, {"VRAUPLOAD_PASSWORD", password}};
    }
    std::vector<std::string> Import(const std::string& server) {
        return {kUploader,    "import",
                "--server",   server,
                "--user",     "teacher@example.com",
                "--template", dir_ / "media/questions.docx",
                "--media",    dir_ / "media"};
    }
    std::vector<std::string> Photos(const std::string& server) {
        return {kUploader,  "photos",       "--server", server, "--user", "teacher@example.com",
                "--folder", dir_ / "photos"};
    }
    testsupport::TempDir dir_;
};

// Ctrl+C on the terminal and SIGTERM from elsewhere while the password is being typed: the
// program ends with 128 + the signal, and the terminal shows what is typed again.
TEST_F(UploaderTerminalTest, EchoIsBackAfterAStopDuringThePasswordPrompt) {
    struct Case {
        const char* what;
        bool photos;
        int sig;
        bool typed; // sent as Ctrl+C on the terminal, not as a signal from outside
    } cases[] = {
        {"import, Ctrl+C", false, SIGINT, true},
        {"import, SIGTERM", false, SIGTERM, false},
        {"photos, SIGINT", true, SIGINT, false},
        {"photos, SIGTERM", true, SIGTERM, false},
    };
    for (const auto& c : cases) {
        // Nobody listens there: the program never gets past the prompt anyway.
        const std::string server = "127.0.0.1:" + std::to_string(th::test::FreeLoopbackPort());
        PtyProgram p(c.photos ? Photos(server) : Import(server), Env());
        ASSERT_TRUE(p.ReadUntil("密码：", 30000)) << c.what << "\n" << p.Screen();
        // The prompt shows once echo is off.
        EXPECT_FALSE(p.EchoOn()) << c.what;
        p.Type("half-typed");
        if (c.typed)
            p.Type("\x03");
        else
            p.Signal(c.sig);
        EXPECT_EQ(p.Wait(30000), 128 + c.sig) << c.what << "\n" << p.Screen();
        EXPECT_TRUE(p.EchoOn()) << c.what;
        EXPECT_EQ(p.Screen().find("half-typed"), std::string::npos) << c.what << "\n" << p.Screen();
    }
}

// Titles, file names, examinee values and refusals from the server with escape sequences
// (clear screen, window title), bells and overlong text: on the screen every escape byte is the
// program's own line redraw ("ESC [K"), and no bell rings.
TEST_F(UploaderTerminalTest, NoEscapeByteFromTheServerReachesTheScreen) {
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07\x07" + std::string(600, 'x');
    testsupport::ExamSitePeer peer;
    peer.SetQuestions({{"听力" + hostile, {"a.mp3"}, true},
                       {"口语" + hostile, {"a.mp3"}, false},
                       {"口语" + hostile, {"a.mp3"}, false}});
    // The upload list names a file with escapes: the run stops there, before any transfer.
    peer.SetAnswer("importquestion.fetchneeduploads",
                   PeerAnswer::Json("{\"status\":\"ok\",\"files\":[{\"index\":1,\"files\":"
                                    "[\"a\\u001b]0;owned\\u0007.mp3\"]}]}"));
    peer.SetStudents({{"姓名", 1}, {"登录", 2}}, 2, {{1, {{1, "张三" + hostile}, {2, "s001"}}}});
    peer.SetAnswer("students.uploadPhotoGetToken",
                   PeerAnswer::Json(R"({"status":"error","error":"\u001b[2J\u0007denied"})"));
    const std::string server = peer.Address() + ":" + std::to_string(peer.Port());
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string seen; // a part of the run that shows the server's text was handled
    } cases[] = {
        {"import", Import(server), "服务器返回的媒体文件名不正确"},
        {"photos", Photos(server), "denied"},
    };
    for (const auto& c : cases) {
        PtyProgram p(c.argv, Env(peer.Account().password));
        EXPECT_EQ(p.Wait(120000), 1) << c.what << "\n" << p.Screen();
        const std::string& screen = p.Screen();
        EXPECT_NE(screen.find(c.seen), std::string::npos) << c.what << "\n" << screen;
        EXPECT_EQ(screen.find('\x07'), std::string::npos) << c.what;
        EXPECT_EQ(screen.find("\x1b]"), std::string::npos) << c.what;
        for (size_t at = screen.find('\x1b'); at != std::string::npos;
             at = screen.find('\x1b', at + 1))
            EXPECT_EQ(screen.compare(at, 3, "\x1b[K"), 0) << c.what << " at " << at;
        // No line of the server's is shown whole: 600 bytes of it are cut.
        EXPECT_EQ(screen.find(std::string(400, 'x')), std::string::npos) << c.what;
    }
}
} // namespace
