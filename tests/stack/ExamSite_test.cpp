// The exam site end to end on the real stack: a staged program folder provisioned by
// "tessarhost -install -svs", a teacher made with winsvs's command line, a media import and a
// photo upload by the real uploader against port 5858, the questions and files found in the
// database and under resources/userdata and served back through port 5858; then a backup, a
// wiped site, a restore, and the same questions, files and photos again.
#include "tests/stack/SiteStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <pwd.h>

namespace {

using namespace stacksite;
using testsupport::Tree;
using testsupport::WaitFor;

class ExamSiteTest : public SiteStack {
protected:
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
    Picture(photos + "/s001.jpg", "testsrc");
    Picture(photos + "/s002.png", "testsrc2");
    std::ofstream(dir / "examinees.csv") << "登录名,姓名,班级\ns001,张三,一班\ns002,李四,二班\n";

    // Stage, provision, start.
    ASSERT_NO_FATAL_FAILURE(Stage());
    for (const auto& s : testsupport::StackServices())
        ASSERT_TRUE(ServiceStart(s)) << s;
    ASSERT_TRUE(WaitFor([] { return testsupport::AllServicesReport(th::kServiceRunning); }, 120s));

    // Accounts and examinees through the administrator's command line.
    ASSERT_NO_FATAL_FAILURE(MakeAccounts());
    auto users = Admin({"user", "list"});
    ASSERT_EQ(users.exitCode, 0) << users.error;
    EXPECT_NE(users.output.find("teacher1"), std::string::npos) << users.output;
    auto examinees = Admin({"examinees", "import", dir / "examinees.csv"});
    ASSERT_EQ(examinees.exitCode, 0) << examinees.output << examinees.error;

    // The uploader against the real server.
    auto import = Uploader({"import", "--template", templateFile, "--media", media});
    ASSERT_EQ(import.exitCode, 0) << import.output << import.error;
    auto uploaded = Uploader({"photos", "--folder", photos});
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
    Limits(web);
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
    auto backup = Panel({"-backup", archive});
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

    auto restore = Panel({"-restore", archive});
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
    auto again = Uploader({"photos", "--folder", photos});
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
