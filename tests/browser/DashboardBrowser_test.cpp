// The dashboard as an administrator sees it, in headless chromium: first use, login, a wrong
// password, teachers, questions with playable media, examinees with photos, languages,
// logout. A screenshot of each page is kept under the build tree.
#include "tests/browser/DashClient.h"
#include "tests/support/Browser.h"

#include <gtest/gtest.h>

namespace th::test {
namespace {

using json = nlohmann::json;
const std::string kToken = "c7f05e19ab3d6e82f4a0c95d17be3a6c";
const std::string kPassword = "Sch00l-exam-9";

std::string Js(const std::string& s) {
    return json(s).dump();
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

    static inline DashSite* site_ = nullptr;
    static void SetUpTestSuite() { site_ = new DashSite(); }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    std::unique_ptr<Browser> browser_;
};

TEST_F(DashboardBrowser, AnAdministratorsFirstSession) {
    SampleMedia m = MakeSampleMedia(site_->Dir() + "/media-src");
    int64_t admin;
    {
        auto c = site_->Db().Acquire();
        admin = site::FindUser(*c, "admin")->id;
    }
    site_->AddQuestion(admin, "Listen: <img src=x onerror=\"window.hacked=1\"><b>bold</b>",
                       {m.mp3, m.mp4});

    // First use from the panel's link: the initial password must be replaced.
    B().Navigate(site_->Task("dashboard.opn&token=" + kToken + "&firstuse=1"));
    B().Screenshot("01-first-use");
    EXPECT_TRUE(B().Eval("!document.getElementById('view-firstuse').hidden").get<bool>());
    Submit("#firstuse-form", {{"current", "admin"}, {"password", kPassword}, {"repeat", kPassword}},
           true);
    Until("document.getElementById('ov-questions').textContent === '1'");
    B().Screenshot("02-overview");
    EXPECT_EQ(Text("#ov-media").substr(0, 3), "2 ("); // two files and their size
    EXPECT_FALSE(B().Eval("document.cookie.includes('THDASH')").get<bool>()); // HttpOnly

    // Log out; the old password and a wrong one are refused, the new one works.
    B().EvalAndWaitLoad("document.getElementById('logout').click()");
    EXPECT_TRUE(B().Eval("!document.getElementById('view-login').hidden").get<bool>());
    Submit("#login-form", {{"username", "admin"}, {"password", "admin"}}, true);
    EXPECT_EQ(Text("#message"), "Wrong user name or password.");
    B().Screenshot("03-wrong-password");
    Submit("#login-form", {{"username", "admin"}, {"password", kPassword}}, true);
    Until("document.getElementById('ov-questions').textContent === '1'");

    // Teachers: add one through the form.
    Tab("teachers");
    Until("document.querySelector('#teacher-rows tr[data-name=admin]')");
    Submit("#teacher-form", {{"name", "wang"}, {"password", "teach-pass-1"}, {"quotaMb", "500"}},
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

    // Questions: the text is shown as text, the media play and seek.
    Tab("questions");
    Until("document.querySelector('#question-rows audio')");
    EXPECT_EQ(Text("#question-rows td.qtext"),
              "Listen: <img src=x onerror=\"window.hacked=1\"><b>bold</b>");
    EXPECT_EQ(B().Eval("document.querySelectorAll('#question-rows td.qtext *').length").get<int>(),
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

    // Examinees: import a list from a file chosen in the page, photos appear.
    std::string csv = site_->Dir() + "/examinees.csv";
    std::ofstream(csv) << "登录名,姓名,班级\ns2001,张三,一班\ns2002,李四,二班\n";
    Tab("examinees");
    B().SetFiles("#examinee-import input[type=file]", {csv});
    B().Eval("document.getElementById('examinee-import').requestSubmit()");
    Until("document.querySelectorAll('#tab-examinees tr[data-login]').length === 2");
    EXPECT_EQ(Text("#import-result"), "2 added, 0 changed, 0 unchanged.");
    site_->AddPhoto("s2001", m.png, admin);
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
