// The exam site end to end on the real stack: a staged program folder provisioned by
// "tessarhost -install -svs", a teacher made with winsvs's command line, a media import and a
// photo upload by the real uploader against port 5858, the questions and files found in the
// database and under resources/userdata and served back through port 5858; then a backup, a
// wiped site, a restore, and the same questions, files and photos again.
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "site/core/Dashboard.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string>& kServices = testsupport::StackServices();
using testsupport::Tree;
using testsupport::WaitFor;
const std::string kUploader = std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia";

// Rows of the database client's tab-separated output, header line dropped.
std::vector<std::vector<std::string>> Rows(const std::string& output) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(output);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (std::exchange(header, false))
            continue;
        std::vector<std::string> cells;
        size_t pos = 0;
        for (;;) {
            size_t tab = line.find('\t', pos);
            cells.push_back(line.substr(pos, tab - pos));
            if (tab == std::string::npos)
                break;
            pos = tab + 1;
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

struct Question {
    std::string title, type, options, answer, media;
};

// A question template as teachers fill it in: header row, one question a row.
void WriteTemplate(const std::string& path, const std::vector<Question>& questions) {
    lxw_workbook* wb = workbook_new(path.c_str());
    ASSERT_NE(wb, nullptr);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* header[] = {"题目", "题型", "选项", "答案", "解析", "媒体文件"};
    for (int c = 0; c < 6; ++c)
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), header[c], nullptr);
    lxw_row_t row = 1;
    for (const auto& q : questions) {
        const std::string cells[] = {q.title, q.type, q.options, q.answer, "", q.media};
        for (int c = 0; c < 6; ++c)
            if (!cells[c].empty())
                worksheet_write_string(ws, row, static_cast<lxw_col_t>(c), cells[c].c_str(),
                                       nullptr);
        ++row;
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

class ExamSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kUploader))
            GTEST_SKIP() << "vrauploadmedia is not built";
        if (th::FindOnPath("ffmpeg").empty() || th::FindOnPath("ffprobe").empty())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and check the media";
        // Apache's workers (www-data when root runs the test) must reach the site.
        ::chmod(dir.path().c_str(), 0755);
        folder = dir.path() + "Tessar Host/";
        userdata = folder + "resources/userdata/";
        for (const char* d : {"services", "config", "tmp", "media", "photos"})
            fs::create_directories(dir / d);
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        unsetenv("VRAUPLOAD_PASSWORD"); // the uploader reads the password from standard input
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        for (const auto& s : kServices)
            ServiceStop(s);
        EXPECT_TRUE(WaitFor(
            [] {
                for (const auto& s : kServices) {
                    uint32_t st = ServiceState(s);
                    if (st != th::kServiceStopped && st != th::kServiceDoesNotExist)
                        return false;
                }
                return true;
            },
            120s));
        for (const auto& s : kServices)
            ServiceDelete(s);
        if (HasFailure())
            for (const char* s : {"vrabackend", "tshservice"}) {
                std::string log =
                    testsupport::ReadFile(dir / ("services/" + std::string(s) + ".log"));
                if (log.size() > 6000)
                    log = log.substr(log.size() - 6000);
                std::cerr << "---- log of " << s << " ----\n" << log << "\n";
            }
        unsetenv("TESSARHOST_SERVICES_DIR");
        unsetenv("XDG_CONFIG_HOME");
    }

    th::ProcessResult Run(std::vector<std::string> argv, const std::string& input = "") {
        th::ProcessSpec spec;
        spec.argv = std::move(argv);
        if (!input.empty()) {
            std::ofstream(dir / "stdin", std::ios::binary) << input;
            spec.stdinFile = dir / "stdin";
        }
        spec.output = th::ProcessSpec::Output::Separate;
        spec.env = {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"LANG", "C.UTF-8"},
                    {"LC_ALL", ""},
                    {"TMPDIR", dir / "tmp"},
                    {"TESSARHOST_UNIT_DIR", dir / "units"}};
        return th::RunProcess(spec);
    }
    th::ProcessResult Sql(const std::string& sql) {
        return Run({folder + "bin/mysql", "--user=root", "--port=58581", "tessarhost"}, sql);
    }
    th::ProcessResult Admin(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> argv = {folder + "bin/winsvs", "-config",
                                         folder + "conf/backend.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, input);
    }
    void Ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        auto r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.error;
    }
    // One line per stream: its codec; or the container's format names.
    std::vector<std::string> Probe(const std::string& path, const std::string& entries) {
        auto r = Run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path});
        EXPECT_EQ(r.exitCode, 0) << r.error;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    // Questions with their media: title, position, stored path, size, media id.
    std::vector<std::vector<std::string>> StoredQuestions() {
        auto r = Sql("SELECT q.title, q.type, q.options, q.answer, m.position, m.stored_path,"
                     " m.size, m.id FROM questions q JOIN question_media m ON m.question_id = q.id"
                     " ORDER BY q.title, m.position;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        return Rows(r.output);
    }
    std::vector<std::vector<std::string>> StoredPhotos() {
        auto r = Sql("SELECT login, photo_path, id FROM examinees ORDER BY login;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        return Rows(r.output);
    }

    // The administrator's session on the dashboard, as a browser gets it: the login page sets
    // the cookie its form's token is bound to, the login answers with the session cookie.
    static std::string CookieOf(const httplib::Response& r, const std::string& name) {
        for (const auto& [key, value] : r.headers)
            if (key == "Set-Cookie" && value.rfind(name + "=", 0) == 0)
                return value.substr(0, value.find(';'));
        return {};
    }
    std::string DashboardLogin(httplib::Client& web) {
        auto page = web.Get("/index.php?option=com_exams&task=dashboard.opn");
        EXPECT_TRUE(page) << httplib::to_string(page.error());
        if (!page)
            return {};
        const std::string pre = CookieOf(*page, site::kDashPreCookie);
        EXPECT_FALSE(pre.empty()) << page->status;
        auto r =
            web.Post("/index.php?option=com_exams&task=dashboard.login", {{"Cookie", pre}},
                     "username=admin&password=Admin-pass-2&csrf=" + pre.substr(pre.find('=') + 1),
                     "application/x-www-form-urlencoded");
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        if (!r)
            return {};
        std::string cookie = CookieOf(*r, site::kDashCookie);
        EXPECT_FALSE(cookie.empty()) << r->status << " " << r->body.substr(0, 300);
        return cookie;
    }
    std::string Served(httplib::Client& web, const std::string& cookie, const std::string& task,
                       const std::string& id) {
        auto r =
            web.Get("/index.php?option=com_exams&task=" + task + "&id=" + id, {{"Cookie", cookie}});
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        if (!r)
            return {};
        EXPECT_EQ(r->status, 200) << task << " " << id << ": " << r->body.substr(0, 300);
        return r->body;
    }

    testsupport::TempDir dir;
    std::string folder, userdata;
};

TEST_F(ExamSiteTest, ImportPhotosBackupWipeRestore) {
    // Media made here: an MP3 and an MP4 kept as they are, a WAV the uploader transcodes.
    const std::string media = dir / "media";
    Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame",
            media + "/听力.mp3"});
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-f", "lavfi", "-i",
            "sine=frequency=550:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
            "aac", "-shortest", media + "/clip.mp4"});
    Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=1", media + "/speech.wav"});
    const std::string templateFile = media + "/questions.xlsx";
    WriteTemplate(templateFile,
                  {{"听一段音乐，选出音高", "单选", "A. 低\nB. 高", "B", "听力.mp3"},
                   {"Watch the clip and name the colour", "问答", "", "red", "clip.mp4"},
                   {"转码：听录音回答", "问答", "", "yes", "speech.wav"}});
    // Examinee photos by login.
    const std::string photos = dir / "photos";
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x128", "-frames:v", "1", photos + "/s001.jpg"});
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x128", "-frames:v", "1", photos + "/s002.png"});
    std::ofstream(dir / "examinees.csv") << "登录名,姓名,班级\ns001,张三,一班\ns002,李四,二班\n";

    // Stage, provision, start.
    auto staged = Run({"cmake", "--install", TH_BINARY_DIR, "--prefix", folder});
    ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;
    auto install = Run({folder + "tessarhost", "-install", "-svs"});
    ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    for (const auto& s : kServices)
        ASSERT_TRUE(ServiceStart(s)) << s;
    ASSERT_TRUE(WaitFor([] { return testsupport::AllServicesReport(th::kServiceRunning); }, 120s));

    // Accounts and examinees through the administrator's command line (the database may
    // still be starting up behind its port: the first command is tried for a while).
    th::ProcessResult teacher;
    ASSERT_TRUE(WaitFor(
        [&] {
            teacher = Admin({"user", "set", "teacher1", "--rights", "upload"}, "Teacher-pass-1\n");
            return teacher.exitCode == 0;
        },
        60s))
        << teacher.output << teacher.error;
    auto admin = Admin({"user", "set", "admin"}, "Admin-pass-2\n");
    ASSERT_EQ(admin.exitCode, 0) << admin.error;
    auto users = Admin({"user", "list"});
    ASSERT_EQ(users.exitCode, 0) << users.error;
    EXPECT_NE(users.output.find("teacher1"), std::string::npos) << users.output;
    auto examinees = Admin({"examinees", "import", dir / "examinees.csv"});
    ASSERT_EQ(examinees.exitCode, 0) << examinees.output << examinees.error;

    // The uploader against the real server.
    auto import = Run({kUploader, "import", "--server", "127.0.0.1:5858", "--user", "teacher1",
                       "--template", templateFile, "--media", media},
                      "Teacher-pass-1\n");
    ASSERT_EQ(import.exitCode, 0) << import.output << import.error;
    auto uploaded = Run({kUploader, "photos", "--server", "127.0.0.1:5858", "--user", "teacher1",
                         "--folder", photos},
                        "Teacher-pass-1\n");
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.output << uploaded.error;

    // Every question with its file in the database; every file under userdata.
    const auto questions = StoredQuestions();
    ASSERT_EQ(questions.size(), 3u);
    // title -> media file, answer
    const std::map<std::string, std::pair<std::string, std::string>> source = {
        {"听一段音乐，选出音高", {"听力.mp3", "B"}},
        {"Watch the clip and name the colour", {"clip.mp4", "red"}},
        {"转码：听录音回答", {"speech.wav", "yes"}}};
    for (const auto& q : questions) {
        SCOPED_TRACE(q[0]);
        ASSERT_EQ(q.size(), 8u);
        ASSERT_TRUE(source.count(q[0]));
        const auto& [file, answer] = source.at(q[0]);
        EXPECT_EQ(q[3], answer);
        const std::string stored = userdata + q[5];
        ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
        EXPECT_EQ(std::to_string(fs::file_size(stored)), q[6]);
        if (file == "speech.wav") {
            // Transcoded: an MP4 container with AAC sound (and H.264 pictures if any).
            auto format = Probe(stored, "format=format_name");
            ASSERT_EQ(format.size(), 1u);
            EXPECT_NE(format[0].find("mp4"), std::string::npos) << format[0];
            auto codecs = Probe(stored, "stream=codec_name");
            EXPECT_NE(std::find(codecs.begin(), codecs.end(), "aac"), codecs.end());
            for (const auto& c : codecs)
                EXPECT_TRUE(c == "aac" || c == "h264") << c;
        } else {
            EXPECT_TRUE(testsupport::ReadFile(stored) == testsupport::ReadFile(media + "/" + file))
                << "differs";
        }
    }
    const auto photoRows = StoredPhotos();
    ASSERT_EQ(photoRows.size(), 2u);
    for (const auto& p : photoRows) {
        SCOPED_TRACE(p[0]);
        ASSERT_NE(p[1], "NULL");
        const std::string original = photos + "/" + p[0] + (p[0] == "s001" ? ".jpg" : ".png");
        EXPECT_TRUE(testsupport::ReadFile(userdata + p[1]) == testsupport::ReadFile(original))
            << "differs";
    }

    // Served back through the web port.
    httplib::Client web("127.0.0.1", 5858);
    web.set_connection_timeout(10);
    web.set_read_timeout(30);
    web.set_write_timeout(30);
    std::string cookie = DashboardLogin(web);
    for (const auto& q : questions)
        EXPECT_TRUE(Served(web, cookie, "dashboard.media", q[7]) ==
                    testsupport::ReadFile(userdata + q[5]))
            << q[0];
    for (const auto& p : photoRows)
        EXPECT_TRUE(Served(web, cookie, "dashboard.photo", p[2]) ==
                    testsupport::ReadFile(userdata + p[1]))
            << p[0];

    // Backup, wipe the site, restore.
    const auto filesBefore = Tree(userdata);
    const std::string archive = dir / "site.tshbackup";
    auto backup = Run({folder + "tessarhost", "-backup", archive});
    ASSERT_EQ(backup.exitCode, 0) << backup.output << backup.error;
    auto tables = Sql("SHOW TABLES;\n");
    ASSERT_EQ(tables.exitCode, 0) << tables.error;
    std::string drop;
    for (const auto& t : Rows(tables.output))
        drop += "DROP TABLE `" + t[0] + "`;\n";
    ASSERT_FALSE(drop.empty());
    auto dropped = Sql(drop);
    ASSERT_EQ(dropped.exitCode, 0) << dropped.error;
    // Emptied, not replaced: the folder stays the backend's (started by root, the backend
    // runs as the web server's account, which owns it).
    for (const auto& e : fs::directory_iterator(userdata))
        fs::remove_all(e.path());
    ASSERT_TRUE(Rows(Sql("SHOW TABLES;\n").output).empty());

    auto restore = Run({folder + "tessarhost", "-restore", archive});
    ASSERT_EQ(restore.exitCode, 0) << restore.output << restore.error;
    EXPECT_EQ(StoredQuestions(), questions);
    EXPECT_EQ(StoredPhotos(), photoRows);
    EXPECT_TRUE(Tree(userdata) == filesBefore) << "user files differ after the restore";
    cookie = DashboardLogin(web);
    for (const auto& q : questions)
        EXPECT_TRUE(Served(web, cookie, "dashboard.media", q[7]) == filesBefore.at(q[5])) << q[0];
    for (const auto& p : photoRows)
        EXPECT_TRUE(Served(web, cookie, "dashboard.photo", p[2]) == filesBefore.at(p[1])) << p[0];

    // The restored files keep the owner of the folder they replace, so the backend still
    // writes there: the photos sent again replace the restored ones.
    struct stat top {};
    ASSERT_EQ(::stat(userdata.c_str(), &top), 0);
    if (::geteuid() == 0) {
        const passwd* web = ::getpwnam("www-data");
        ASSERT_NE(web, nullptr);
        EXPECT_EQ(top.st_uid, web->pw_uid);
    }
    for (const auto& e : fs::recursive_directory_iterator(userdata)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, top.st_uid) << e.path();
    }
    auto again = Run({kUploader, "photos", "--server", "127.0.0.1:5858", "--user", "teacher1",
                      "--folder", photos},
                     "Teacher-pass-1\n");
    ASSERT_EQ(again.exitCode, 0) << again.output << again.error;
    // The replaced photos go with the backend's next sweep; one asked for now.
    auto swept = Admin({"sweep"});
    ASSERT_EQ(swept.exitCode, 0) << swept.output << swept.error;
    const auto photosAgain = StoredPhotos();
    ASSERT_EQ(photosAgain.size(), photoRows.size());
    for (size_t i = 0; i < photosAgain.size(); ++i) {
        const auto& p = photosAgain[i];
        SCOPED_TRACE(p[0]);
        // Stored anew, and the restored file it replaces removed by the sweep.
        EXPECT_NE(p[1], photoRows[i][1]);
        EXPECT_FALSE(fs::exists(userdata + photoRows[i][1]));
        const std::string original = photos + "/" + p[0] + (p[0] == "s001" ? ".jpg" : ".png");
        EXPECT_TRUE(testsupport::ReadFile(userdata + p[1]) == testsupport::ReadFile(original))
            << "differs";
    }
}

} // namespace
