// The exam site on the real stack, for the tests that drive it as a school does: a program
// folder staged from the build and provisioned by "tessarhost -install -svs" in a folder of the
// test, the administrator's command line, the database client, the real uploader and the
// dashboard over port 5858. Header only: its users link th_site_core.
#pragma once

#include "common/Process.h"
#include "common/ServiceControl.h"
#include "site/core/Dashboard.h"
#include "tests/support/StackHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace stacksite {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kUploader = std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia";
inline const std::string kTeacherPassword = "Teacher-pass-1";
inline const std::string kAdminPassword = "Admin-pass-2";

// Rows of the database client's tab-separated output, header line dropped.
inline std::vector<std::vector<std::string>> Rows(const std::string& output) {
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

// Time limits for a client of the web port.
inline void Limits(httplib::Client& web) {
    web.set_connection_timeout(10);
    web.set_read_timeout(30);
    web.set_write_timeout(30);
}

struct Question {
    std::string title, type, options, answer, media;
};

// A question template as teachers fill it in: header row, one question a row.
inline void WriteTemplate(const std::string& path, const std::vector<Question>& questions) {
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

class SiteStack : public ::testing::Test {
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
        for (const auto& s : testsupport::StackServices())
            ServiceStop(s);
        EXPECT_TRUE(testsupport::WaitFor(
            [] {
                for (const auto& s : testsupport::StackServices()) {
                    uint32_t st = ServiceState(s);
                    if (st != th::kServiceStopped && st != th::kServiceDoesNotExist)
                        return false;
                }
                return true;
            },
            120s));
        for (const auto& s : testsupport::StackServices())
            ServiceDelete(s);
        if (HasFailure())
            for (const char* s : {"vrabackend", "tshservice", "tshdata"}) {
                std::string log =
                    testsupport::ReadFile(dir / ("services/" + std::string(s) + ".log"));
                if (log.size() > 6000)
                    log = log.substr(log.size() - 6000);
                std::cerr << "---- log of " << s << " ----\n" << log << "\n";
            }
        unsetenv("TESSARHOST_SERVICES_DIR");
        unsetenv("XDG_CONFIG_HOME");
    }

    using Env = std::vector<std::pair<std::string, std::string>>;
    // A program run as the test runs them: no display, the test's temporary folder and unit
    // folder, standard input from `input` when given.
    th::ProcessSpec Spec(std::vector<std::string> argv, const std::string& input = "",
                         const Env& extra = {}) {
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
        spec.env.insert(spec.env.end(), extra.begin(), extra.end());
        return spec;
    }
    th::ProcessResult Run(std::vector<std::string> argv, const std::string& input = "",
                          const Env& extra = {}) {
        return th::RunProcess(Spec(std::move(argv), input, extra));
    }
    th::ProcessResult Sql(const std::string& sql) {
        return Run({folder + "bin/mysql", "--user=root", "--port=58581", "tessarhost"}, sql);
    }
    // The first cell of the first row of a query, as the client prints it.
    std::string SqlValue(const std::string& sql) {
        auto r = Sql(sql);
        EXPECT_EQ(r.exitCode, 0) << sql << ": " << r.error;
        auto rows = Rows(r.output);
        return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
    }
    th::ProcessResult Admin(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> argv = {folder + "bin/winsvs", "-config",
                                         folder + "conf/backend.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, input);
    }
    th::ProcessResult Panel(std::vector<std::string> args, const Env& extra = {}) {
        args.insert(args.begin(), folder + "tessarhost");
        return Run(std::move(args), "", extra);
    }
    // The uploader's headless commands as teacher1, the password on standard input.
    th::ProcessResult Uploader(std::vector<std::string> args) {
        args.insert(args.begin(), kUploader);
        args.insert(args.begin() + 2, {"--server", "127.0.0.1:5858", "--user", "teacher1"});
        return Run(std::move(args), kTeacherPassword + "\n");
    }
    void Ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        auto r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.error;
    }
    // An MP3 of about 16 KB a second.
    void Mp3(const std::string& path, int seconds, int frequency = 440) {
        Ffmpeg(
            {"-f", "lavfi", "-i",
             "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
             "-c:a", "libmp3lame", "-b:a", "128k", path});
    }
    // A small picture; pattern picks one of ffmpeg's test sources (testsrc, testsrc2, ...).
    void Picture(const std::string& path, const std::string& pattern) {
        Ffmpeg({"-f", "lavfi", "-i", pattern + "=size=96x128", "-frames:v", "1", path});
    }

    // The program folder staged from this build and provisioned.
    void Stage() {
        auto staged = Run({"cmake", "--install", TH_BINARY_DIR, "--prefix", folder});
        ASSERT_EQ(staged.exitCode, 0) << staged.output << staged.error;
        auto install = Panel({"-install", "-svs"});
        ASSERT_EQ(install.exitCode, 0) << install.output << install.error;
    }
    // Accounts through the administrator's command line: teacher1 with the upload right (and
    // the quota given), the administrator. The database may still be starting up behind its
    // port: the first command is tried for a while.
    void MakeAccounts(const std::vector<std::string>& teacherOptions = {}) {
        std::vector<std::string> args = {"user", "set", "teacher1", "--rights", "upload"};
        args.insert(args.end(), teacherOptions.begin(), teacherOptions.end());
        th::ProcessResult teacher;
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                teacher = Admin(args, kTeacherPassword + "\n");
                return teacher.exitCode == 0;
            },
            60s))
            << teacher.output << teacher.error;
        auto admin = Admin({"user", "set", "admin"}, kAdminPassword + "\n");
        ASSERT_EQ(admin.exitCode, 0) << admin.error;
    }

    // Questions with their media: title, type, options, answer, position, stored path, size,
    // media id.
    std::vector<std::vector<std::string>> StoredQuestions() {
        auto r = Sql("SELECT q.title, q.type, q.options, q.answer, m.position, m.stored_path,"
                     " m.size, m.id FROM questions q JOIN question_media m ON m.question_id = q.id"
                     " ORDER BY q.title, m.position;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        return Rows(r.output);
    }
    // Examinees: login, photo path, id.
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
    httplib::Result DashboardLoginAnswer(httplib::Client& web) {
        auto page = web.Get("/index.php?option=com_exams&task=dashboard.opn");
        EXPECT_TRUE(page) << httplib::to_string(page.error());
        if (!page)
            return page;
        const std::string pre = CookieOf(*page, site::kDashPreCookie);
        EXPECT_FALSE(pre.empty()) << page->status;
        auto r = web.Post("/index.php?option=com_exams&task=dashboard.login", {{"Cookie", pre}},
                          "username=admin&password=" + kAdminPassword +
                              "&csrf=" + pre.substr(pre.find('=') + 1),
                          "application/x-www-form-urlencoded");
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        return r;
    }
    std::string DashboardLogin(httplib::Client& web) {
        auto r = DashboardLoginAnswer(web);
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

} // namespace stacksite
