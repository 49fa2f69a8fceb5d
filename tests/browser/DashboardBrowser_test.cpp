// The dashboard as an administrator sees it, in headless chromium, against the site's own web
// server with Apache behind it and the file service: first use, login, a wrong password, a
// teacher who then imports questions and photos with the real uploader, the questions with
// playable media, examinees with photos, languages, logout. A screenshot of each page is kept
// under the build tree.
//
// The uploader sends files to port 15858 of the server's address, so this test holds the stack
// ports' lock.
#include "common/Process.h"
#include "tests/browser/DashClient.h"
#include "tests/support/Browser.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace th::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
const std::string kToken = "c7f05e19ab3d6e82f4a0c95d17be3a6c";
const std::string kPassword = "Sch00l-exam-9";
const std::string kTeacherPassword = "teach-pass-1";
const std::string kUploader = std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia";
// An address of this test's own: the uploader finds the file service on port 15858 there.
const std::string kAddress = "127.0.0.58";
const std::string kHtmlTitle = "Listen: <img src=x onerror=\"window.hacked=1\"><b>bold</b>";

std::string Js(const std::string& s) {
    return json(s).dump();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A question template as teachers fill it in: header row, then title, type, options, answer,
// media file.
void WriteTemplate(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    ASSERT_NE(wb, nullptr);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* header[] = {"题目", "题型", "选项", "答案", "解析", "媒体文件"};
    for (lxw_col_t c = 0; c < 6; ++c)
        worksheet_write_string(ws, 0, c, header[c], nullptr);
    lxw_row_t r = 1;
    for (const auto& row : rows) {
        for (lxw_col_t c = 0; c < row.size(); ++c)
            if (!row[c].empty())
                worksheet_write_string(ws, r, c, row[c].c_str(), nullptr);
        ++r;
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

class DashboardBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        browser_ = std::make_unique<Browser>(std::string(TH_BINARY_DIR) + "/artefacts/dashboard");
        browser_->SetLanguage("en-US,en");
    }
    Browser& B() { return *browser_; }
    // Fills the form fields (name -> value) of the element `form` and submits it.
    void Submit(const std::string& form, const std::map<std::string, std::string>& values,
                bool navigates) {
        std::string js = "(() => { const f = document.querySelector(" + Js(form) + ");";
        for (const auto& [k, v] : values)
            js += "f.elements[" + Js(k) + "].value = " + Js(v) + ";";
        js += "f.requestSubmit(); return true; })()";
        if (navigates)
            B().EvalAndWaitLoad(js);
        else
            B().Eval(js);
    }
    // Waits in the page (with a time limit) until the expression is true.
    void Until(const std::string& expression) {
        json ok =
            B().Eval("new Promise(resolve => { const t0 = Date.now(); const check = () => {"
                     " let v = false; try { v = !!(" +
                     expression +
                     "); } catch (e) {}"
                     " if (v) resolve(true); else if (Date.now() - t0 > 10000) resolve(false);"
                     " else requestAnimationFrame(check); }; check(); })");
        ASSERT_TRUE(ok.get<bool>()) << "never true: " << expression;
    }
    std::string Text(const std::string& selector) {
        return B()
            .Eval("document.querySelector(" + Js(selector) + ").textContent")
            .get<std::string>();
    }
    void Tab(const std::string& name) {
        B().Eval("document.querySelector('nav [data-tab=" + name + "]').click()");
    }

    // The uploader program as a teacher runs it, headless, with a time limit; its exit status,
    // its output in `output`.
    static int Uploader(const std::vector<std::string>& args, std::string& output) {
        const std::string dir = site_->Dir() + "/uploader";
        fs::create_directories(dir + "/config");
        fs::create_directories(dir + "/tmp");
        fs::remove(dir + "/output.log");
        th::ProcessSpec spec;
        spec.argv = {kUploader};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.argv.insert(spec.argv.end(), {"--server", site_->Server(), "--user", "wang"});
        spec.logFile = dir + "/output.log";
        spec.env = {{"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"QT_QPA_PLATFORM", "offscreen"},
                    {"LANG", "en_US.UTF-8"},
                    {"LC_ALL", ""},
                    {"XDG_CONFIG_HOME", dir + "/config"},
                    {"TMPDIR", dir + "/tmp"},
                    {"VRAUPLOAD_PASSWORD", kTeacherPassword}};
        auto child = th::ChildProcess::Start(spec);
        int status = -1;
        if (child->WaitFor(120000)) {
            status = child->Wait();
        } else {
            child->Kill();
            child->Wait();
        }
        output = ReadFile(spec.logFile);
        return status;
    }

    static inline DashSite* site_ = nullptr;
    static void SetUpTestSuite() {
        SiteFrontOptions o;
        o.address = kAddress;
        o.filePort = 15858;
        site_ = new DashSite(o);
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    std::unique_ptr<Browser> browser_;
};

TEST_F(DashboardBrowser, AnAdministratorsFirstSession) {
    if (!fs::exists(kUploader))
        GTEST_SKIP() << "vrauploadmedia is not built";
    // What a teacher brings: a template with two media questions, one with HTML in its text,
    // and an examinee's photo named by the login.
    const std::string media = site_->Dir() + "/media";
    SampleMedia m = MakeSampleMedia(media);
    const std::string templateFile = media + "/questions.xlsx";
    WriteTemplate(templateFile,
                  {{kHtmlTitle, "单选", "A. 低\nB. 高", "B", "", "a.mp3"},
                   {"Watch the clip and name the colour", "问答", "", "green", "", "v.mp4"}});
    const std::string photos = site_->Dir() + "/photos";
    fs::create_directories(photos);
    fs::copy_file(m.png, photos + "/s2001.png");
    std::ofstream(site_->Www() + "/notice.txt") << "served by Apache\n";

    // First use from the panel's link: the initial password must be replaced.
    B().Navigate(site_->Task("dashboard.opn&token=" + kToken + "&firstuse=1"));
    B().Screenshot("01-first-use");
    EXPECT_TRUE(B().Eval("!document.getElementById('view-firstuse').hidden").get<bool>());
    Submit("#firstuse-form", {{"current", "admin"}, {"password", kPassword}, {"repeat", kPassword}},
           true);
    Until("document.getElementById('ov-questions').textContent === '0'");
    B().Screenshot("02-overview");
    EXPECT_FALSE(B().Eval("document.cookie.includes('THDASH')").get<bool>()); // HttpOnly

    // Log out; the old password and a wrong one are refused, the new one works.
    B().EvalAndWaitLoad("document.getElementById('logout').click()");
    EXPECT_TRUE(B().Eval("!document.getElementById('view-login').hidden").get<bool>());
    Submit("#login-form", {{"username", "admin"}, {"password", "admin"}}, true);
    EXPECT_EQ(Text("#message"), "Wrong user name or password.");
    B().Screenshot("03-wrong-password");
    Submit("#login-form", {{"username", "admin"}, {"password", kPassword}}, true);
    Until("document.getElementById('ov-questions').textContent === '0'");

    // Teachers: add one through the form.
    Tab("teachers");
    Until("document.querySelector('#teacher-rows tr[data-name=admin]')");
    Submit("#teacher-form", {{"name", "wang"}, {"password", kTeacherPassword}, {"quotaMb", "500"}},
           false);
    Until("document.querySelector('#teacher-rows tr[data-name=wang]')");
    EXPECT_EQ(Text("#teacher-rows tr[data-name=wang] td:nth-child(1)"), "wang");
    B().Screenshot("04-teachers");
    {
        auto c = site_->Db().Acquire();
        auto wang = site::FindUser(*c, "wang");
        ASSERT_TRUE(wang);
        EXPECT_EQ(wang->quotaBytes, 500LL << 20);
        EXPECT_TRUE(wang->canUpload);
    }

    // The new teacher imports the template with the uploader; the overview counts the result.
    std::string output;
    ASSERT_EQ(Uploader({"import", "--template", templateFile, "--media", media}, output), 0)
        << output;
    Tab("overview");
    Until("document.getElementById('ov-questions').textContent === '2'");
    EXPECT_EQ(Text("#ov-media").substr(0, 3), "2 ("); // two files and their size

    // Questions: the text is shown as text, the media play and seek.
    Tab("questions");
    Until("document.querySelector('#question-rows audio') &&"
          " document.querySelector('#question-rows video')");
    json texts = B().Eval("[...document.querySelectorAll('#question-rows td.qtext .qtitle')]"
                          ".map(t => t.textContent)");
    EXPECT_NE(std::find(texts.begin(), texts.end(), json(kHtmlTitle)), texts.end()) << texts;
    EXPECT_EQ(B().Eval("document.querySelectorAll('#question-rows td.qtext .qtitle *').length")
                  .get<int>(),
              0);
    EXPECT_TRUE(B().Eval("window.hacked === undefined").get<bool>());
    const std::string duration =
        "new Promise(resolve => { const a = document.querySelector('#question-rows ' + KIND);"
        " const done = () => resolve(a.duration);"
        " if (a.readyState >= 1) done(); else a.addEventListener('loadedmetadata', done);"
        " a.addEventListener('error', () => resolve(-1)); a.load(); setTimeout(() => resolve(-2), "
        "10000); })";
    auto audioDuration = B().Eval(std::regex_replace(duration, std::regex("KIND"), "'audio'"));
    EXPECT_NEAR(audioDuration.get<double>(), 2.0, 0.2);
    auto videoDuration = B().Eval(std::regex_replace(duration, std::regex("KIND"), "'video'"));
    EXPECT_NEAR(videoDuration.get<double>(), 2.0, 0.2);
    json seeked = B().Eval(
        "new Promise(resolve => { const a = document.querySelector('#question-rows audio');"
        " a.addEventListener('seeked', () => resolve(a.currentTime), {once: true});"
        " a.currentTime = 1.5; setTimeout(() => resolve(-1), 10000); })");
    EXPECT_NEAR(seeked.get<double>(), 1.5, 0.1);
    B().Screenshot("05-questions");
    // What the site does not serve itself comes from Apache behind it.
    EXPECT_EQ(B().Eval("fetch('/notice.txt').then(r => r.text())").get<std::string>(),
              "served by Apache\n");

    // Examinees: import a list from a file chosen in the page, photos appear.
    std::string csv = site_->Dir() + "/examinees.csv";
    std::ofstream(csv) << "登录名,姓名,班级\ns2001,张三,一班\ns2002,李四,二班\n";
    Tab("examinees");
    B().SetFiles("#examinee-import input[type=file]", {csv});
    B().Eval("document.getElementById('examinee-import').requestSubmit()");
    Until("document.querySelectorAll('#tab-examinees tr[data-login]').length === 2");
    EXPECT_EQ(Text("#import-result"), "2 added, 0 changed, 0 unchanged.");
    // The teacher sends the photos with the uploader.
    ASSERT_EQ(Uploader({"photos", "--folder", photos}, output), 0) << output;
    Tab("examinees");
    Until("(() => { const i = document.querySelector('#tab-examinees tr[data-login=s2001] img');"
          " return i && i.complete && i.naturalWidth === 48; })()");
    B().Screenshot("06-examinees");

    // students.html: the same list for the uploader's link.
    B().Navigate(site_->Url("/students.html"));
    Until("(() => { const i = document.querySelector('#view-students tr[data-login=s2001] img');"
          " return i && i.complete && i.naturalWidth === 48; })()");
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#view-students tr[data-login]').length").get<int>(),
        2);
    B().Screenshot("07-students");

    // Languages: the browser's choice, then the switch on the page.
    B().SetLanguage("zh-CN,zh");
    B().Navigate(site_->Task("dashboard.opn"));
    Until("document.querySelector('nav [data-tab=overview]').textContent === '概览'");
    B().Screenshot("08-overview-zh");
    B().Eval("document.getElementById('lang').click()");
    EXPECT_EQ(Text("nav [data-tab=overview]"), "Overview");

    // Logout ends the session: the data calls are refused afterwards.
    B().EvalAndWaitLoad("document.getElementById('logout').click()");
    json status = B().Eval("fetch('index.php?option=com_exams&task=dashboard.overview')"
                           ".then(r => r.status)");
    EXPECT_EQ(status.get<int>(), 401);
    B().Screenshot("09-logged-out");
}

} // namespace
} // namespace th::test
