// The exam room in headless chromium: the administrator prints the admission slips of a
// paper (Chromium's own PDF of the page, its text read back), opens the invigilation page and
// watches three examinees, scripted over HTTP, log in, answer, fall silent and hand in; each
// state reaches the page within 2 s without a reload. One examinee is given more time and his
// clock call shows the new deadline. The site's clock is the test's, so that a silence grows
// into a lost connection without waiting. Screenshots and the PDF under the build tree.
#include "tests/browser/DashClient.h"
#include "tests/browser/DashPaperUi.h"

#include "site/core/ExamRoom.h"
#include "tests/support/ChildRun.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace th::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
const std::string kAdminPassword = "Sch00l-exam-9";
const std::string kArtefacts = std::string(TH_BINARY_DIR) + "/artefacts/dashboard";

int64_t SystemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The site's clock: the system's, moved on by the test.
std::atomic<int64_t> gAhead{0};

// An examinee's browser as a script: the examinee's calls with its cookie and form token.
class Examinee {
public:
    Examinee(const SiteFront& site, std::string login)
        : http_(site.Address(), site.Port()), login_(std::move(login)) {
        http_.set_connection_timeout(5, 0);
        http_.set_read_timeout(15, 0);
    }
    json Call(const std::string& method, const std::string& path, httplib::Params fields = {}) {
        httplib::Headers h;
        if (!sid_.empty())
            h.emplace("Cookie", "THEXAM=" + sid_);
        if (method == "POST" && !csrf_.empty())
            fields.emplace("csrf", csrf_);
        httplib::Result r = method == "GET" ? http_.Get("/exam/api/" + path, h)
                                            : http_.Post("/exam/api/" + path, h, fields);
        if (!r)
            throw std::runtime_error(login_ + ": no answer to " + path);
        for (const auto& [k, v] : r->headers)
            if (k == "Set-Cookie" && v.rfind("THEXAM=", 0) == 0)
                sid_ = v.substr(7, v.find(';') - 7);
        json j = json::parse(r->body, nullptr, false);
        if (r->status != 200 || !j.is_object() || !j.value("ok", false))
            throw std::runtime_error(login_ + ": " + path + " answered " +
                                     std::to_string(r->status) + " " + r->body);
        return j;
    }
    // Logs in with the slip's code, starts the paper, answers its first question.
    void Sit(const std::string& code, int64_t paper) {
        csrf_ = Call("POST", "login", {{"login", login_}, {"code", code}})["csrf"];
        attempt_ = Call("POST", "start", {{"paper", std::to_string(paper)}})["attempt"]["id"];
        json a = Call("GET", "attempt?attempt=" + std::to_string(attempt_));
        const json& q = a["questions"][0];
        Call("POST", "save",
             {{"attempt", std::to_string(attempt_)},
              {"question", std::to_string(q["id"].get<int64_t>())},
              {"seq", "1"},
              {"value", q["kind"] == "truefalse" ? "T" : "an answer"}});
    }
    // The page's heartbeat: its clock call; the attempt as the server tells it.
    json Heartbeat() { return Call("GET", "time?attempt=" + std::to_string(attempt_))["attempt"]; }
    void HandIn() { Call("POST", "handin", {{"attempt", std::to_string(attempt_)}}); }

private:
    httplib::Client http_;
    std::string login_, sid_, csrf_;
    int64_t attempt_ = 0;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page as Chromium prints it (A4), written to dir/name.pdf; its text as pdftotext reads it.
std::string PrintedText(Browser& b, const std::string& name) {
    json r = b.Command("Page.printToPDF", {{"paperWidth", 8.27},
                                           {"paperHeight", 11.69},
                                           {"printBackground", true},
                                           {"preferCSSPageSize", true}});
    const std::string data = r["data"].get<std::string>();
    std::string pdf(data.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(pdf.data()), pdf.size(), data.c_str(),
                          data.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("the PDF is not base64");
    pdf.resize(length);
    const std::string path = kArtefacts + "/" + name + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    const std::string text = path + ".txt";
    StartAndAwait({"pdftotext", "-layout", path, text}, path + ".log", "", 30000);
    return Slurp(text);
}

class ExamRoomBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SiteFrontOptions o;
        o.clock = [] { return SystemMs() + gAhead.load(); };
        site_ = new DashSite(o);
        DashClient admin(*site_);
        ASSERT_EQ(admin.FirstUse("admin", kAdminPassword, kAdminPassword), 303);
        const std::string csv = "Login,Name,Class\r\n"
                                "r101,Chen Yi,Room 1\r\nr102,Lin Er,Room 1\r\nr103,周三,Room 1\r\n"
                                "r201,Elsewhere,Room 2\r\n";
        auto r = admin.PostFile("dashboard.examineeimport", {{"csrf", admin.PageToken(), "", ""},
                                                             {"file", csv, "l.csv", "text/csv"}});
        ASSERT_EQ(r->status, 200) << r->body;
        auto c = site_->Db().Acquire();
        admin_ = site::FindUser(*c, "admin")->id;
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override {
        gAhead = 0;
        browser_ = std::make_unique<Browser>(kArtefacts);
        browser_->SetLanguage("en-US,en");
    }
    Browser& B() { return *browser_; }
    void Until(const std::string& expression, int timeoutMs = 10000) {
        ASSERT_TRUE(PageUntil(B(), expression, timeoutMs)) << "never true: " << expression;
    }
    static std::string Tile(const std::string& login) {
        return "document.querySelector('#room-tiles .tile[data-login=\"" + login + "\"]')";
    }
    // The tile of the examinee shows the state within 2 s.
    void Shows(const std::string& login, const std::string& state) {
        Until(Tile(login) + ".dataset.state === '" + state + "'", 2000);
    }

    static inline DashSite* site_ = nullptr;
    static inline int64_t admin_ = 0;
    std::unique_ptr<Browser> browser_;
};

TEST_F(ExamRoomBrowser, SlipsArePrintedAndTheRoomFollowsTheExamineesLive) {
    SampleMedia m = MakeSampleMedia(site_->Dir() + "/media");
    site_->AddPhoto("r101", m.png, admin_);
    site_->AddPhoto("r102", m.png, admin_);
    const int64_t tf = site_->AddQuestionOf(admin_, "The sky is blue.", "判断", {}, "对");
    const int64_t essay = site_->AddQuestionOf(admin_, "Describe your school.", "问答", {}, "");

    DashboardLogin(B(), *site_, "admin", kAdminPassword);
    UiPaper paper;
    paper.title = "Mid-term 期中 <room>";
    paper.timeLimitMin = 30;
    const int64_t now = SystemMs();
    paper.opensAt = now - 3600 * 1000;
    paper.closesAt = now + 3 * 3600 * 1000;
    paper.classes = {"Room 1"};
    paper.picks = {{tf, "The sky", 1}, {essay, "Describe", 4}};
    UiPublished published = BuildAndPublishPaper(B(), paper);
    ASSERT_EQ(published.codes.size(), 3u);

    // As a table: UTF-8 with its byte order mark, the paper and its time on every row.
    const std::string csv = B().Eval("codesCsv(paper.codes)").get<std::string>();
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF\"login\",\"name\",\"class\",\"code\",\"paper\",", 0), 0u)
        << csv;
    EXPECT_NE(csv.find("\"r103\",\"周三\",\"Room 1\",\"" + published.codes["r103"] +
                       "\",\"Mid-term 期中 <room>\","),
              std::string::npos)
        << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
    EXPECT_NE(csv.find(",\"30\"\r\n"), std::string::npos) << csv;
    // The slips: one per examinee, with the photos loaded, printed on A4.
    B().Eval("document.getElementById('codes-print').click()");
    Until("!document.getElementById('view-codes').hidden");
    EXPECT_EQ(B().Eval("document.querySelectorAll('#sheet-slips .slip').length").get<int>(), 3);
    Until("[...document.querySelectorAll('#sheet-slips img.slip-photo')].length === 2 &&"
          " [...document.querySelectorAll('#sheet-slips img.slip-photo')]"
          ".every(i => i.complete && i.naturalWidth > 0)");
    EXPECT_EQ(B().Eval("document.querySelector('.slip[data-login=r103] .slip-photo.none')"
                       ".textContent")
                  .get<std::string>(),
              "no photo");
    B().Command("Emulation.setEmulatedMedia", {{"media", "print"}});
    B().Screenshot("20-admission-slips-print");
    B().Command("Emulation.setEmulatedMedia", {{"media", ""}});
    const std::string text = PrintedText(B(), "20-admission-slips");
    for (const auto& [login, code] : published.codes) {
        EXPECT_NE(text.find(login), std::string::npos) << login << " not in\n" << text;
        EXPECT_NE(text.find(code), std::string::npos) << code << " not in\n" << text;
    }
    for (const char* want : {"Chen Yi", "Lin Er", "周三", "Room 1", "Mid-term 期中 <room>",
                             "30 minutes", "Admission slip", "/exam/"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " not in\n" << text;
    EXPECT_EQ(text.find("Print"), std::string::npos) << "the page's buttons were printed";
    EXPECT_EQ(text.find("Elsewhere"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 1) << "three slips fit one page";
    B().Eval("document.getElementById('sheet-back').click()");
    Until("!document.getElementById('view-app').hidden");

    // The invigilation page: everybody not started yet.
    B().Eval("document.getElementById('paper-room').click()");
    Until("document.querySelectorAll('#room-tiles .tile').length === 3");
    B().Eval("window.sameDocument = true");
    for (const char* login : {"r101", "r102", "r103"})
        Shows(login, "notstarted");
    EXPECT_EQ(B().Eval("document.querySelector('#room-counts [data-state=notstarted] .n')"
                       ".textContent")
                  .get<std::string>(),
              "3");

    // They log in with their slips' codes and answer: in progress, one answer of two.
    std::map<std::string, std::unique_ptr<Examinee>> sitting;
    for (const auto& [login, code] : published.codes) {
        sitting[login] = std::make_unique<Examinee>(*site_, login);
        sitting[login]->Sit(code, published.paperId);
        Shows(login, "inprogress");
    }
    EXPECT_NE(B().Eval(Tile("r101") + ".querySelector('.tile-detail').textContent")
                  .get<std::string>()
                  .find("Answered 1 of 2"),
              std::string::npos);
    EXPECT_NE(B().Eval(Tile("r101") + ".querySelector('.tile-left').textContent")
                  .get<std::string>()
                  .find(" left"),
              std::string::npos);

    // r103 hands in.
    sitting["r103"]->HandIn();
    Shows("r103", "handedin");
    // r102's page falls silent: the clock moves past the limit, r101's page is heard from.
    const int64_t started =
        B().Eval("room.data.seats.find(s => s.login === 'r102').startedAt").get<int64_t>();
    const int64_t silentFrom = SystemMs();
    gAhead = site::kLostAfterMs + 10000;
    sitting["r101"]->Heartbeat();
    Shows("r102", "lost");
    Shows("r101", "inprogress");
    // Since its last contact: the save after its start.
    const int64_t since =
        B().Eval("room.data.seats.find(s => s.login === 'r102').lostSince").get<int64_t>();
    EXPECT_GE(since, started);
    EXPECT_LE(since, silentFrom);
    EXPECT_EQ(
        B().Eval(Tile("r102") + ".querySelector('.tile-lost').textContent").get<std::string>(),
        "Connection lost since " +
            B().Eval("clockText(" + std::to_string(since) + ")").get<std::string>());
    for (const auto& [state, n] : std::vector<std::pair<std::string, std::string>>{
             {"inprogress", "1"}, {"lost", "1"}, {"handedin", "1"}, {"notstarted", "0"}})
        EXPECT_EQ(B().Eval("document.querySelector('#room-counts [data-state=" + state +
                           "] .n').textContent")
                      .get<std::string>(),
                  n)
            << state;
    B().Screenshot("21-invigilation");

    // Fifteen more minutes for r101, confirmed in the page; his page's clock call has them.
    const int64_t before = sitting["r101"]->Heartbeat()["deadline"];
    B().Eval("window.prompt = () => '15'; " + Tile("r101") +
             ".querySelector('button.extend').click()");
    Until("room.data.seats.find(s => s.login === 'r101').deadline === " +
              std::to_string(before + 15 * 60000),
          2000);
    EXPECT_EQ(sitting["r101"]->Heartbeat()["deadline"], before + 15 * 60000);
    Until(Tile("r101") + ".querySelector('.tile-detail').textContent.includes('15 min more')",
          2000);
    Until("document.querySelector('#room-log tr[data-action=extend]')", 2000);
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#room-log tr[data-action=extend] td')]"
                       ".map(td => td.textContent).slice(1)")
                  .dump(),
              json({"admin", "More time", "Chen Yi (r101)",
                    "+15 min · until " +
                        B().Eval("clockText(" + std::to_string(before + 15 * 60000) + ")")
                            .get<std::string>()})
                  .dump());

    // The filters: the lost ones only, then one class.
    B().Eval("document.querySelector('#room-counts [data-state=lost]').click()");
    Until("document.querySelectorAll('#room-tiles .tile').length === 1 && " + Tile("r102"));
    B().Eval("document.querySelector('#room-counts [data-state=all]').click()");
    Until("document.querySelectorAll('#room-tiles .tile').length === 3");
    EXPECT_TRUE(B().Eval("window.sameDocument === true").get<bool>()) << "the page was reloaded";
    B().Screenshot("22-invigilation-extended");
    gAhead = 0;
}

// The examinee's own page, in a browser of its own, follows the invigilator: more time shows
// on its clock with its next clock call; an attempt ended now closes the page and says so; a
// reopened one goes on with the time given.
TEST_F(ExamRoomBrowser, TheExamineesPageFollowsTheInvigilator) {
    const int64_t q = site_->AddQuestionOf(admin_, "Two and two make four.", "判断", {}, "对");
    DashboardLogin(B(), *site_, "admin", kAdminPassword);
    UiPaper paper;
    paper.title = "Room 2 paper";
    paper.timeLimitMin = 20;
    paper.classes = {"Room 2"};
    paper.picks = {{q, "Two and two", 1}};
    UiPublished p = BuildAndPublishPaper(B(), paper);
    ASSERT_EQ(p.codes.count("r201"), 1u);

    Browser exam(kArtefacts);
    exam.SetLanguage("en-US,en");
    auto examUntil = [&](const std::string& expression, int ms = 15000) {
        ASSERT_TRUE(PageUntil(exam, expression, ms)) << "the examinee's page: " << expression;
    };
    const std::string start = "document.querySelector('#paper-list li[data-paper=\"" +
                              std::to_string(p.paperId) + "\"] button.start')";
    auto openPaper = [&] {
        exam.Navigate(site_->Url("/exam/"));
        examUntil("!document.getElementById('view-login').hidden ||"
                  " !document.getElementById('view-home').hidden");
        if (exam.Eval("!document.getElementById('view-login').hidden").get<bool>())
            exam.Eval("(() => { document.getElementById('login-name').value = 'r201';"
                      " document.getElementById('login-code').value = " +
                      JsText(p.codes["r201"]) +
                      "; document.getElementById('login-form').requestSubmit(); })()");
        examUntil(start);
        exam.Eval(start + ".click()");
        examUntil("!document.getElementById('view-paper').hidden && paper.open");
    };
    openPaper();
    const int64_t deadline = exam.Eval("Number(paper.attempt.deadline)").get<int64_t>();

    B().Eval("document.getElementById('paper-room').click()");
    Until(Tile("r201") + " && " + Tile("r201") + ".dataset.state === 'inprogress'");
    B().Eval("window.prompt = () => '30'; " + Tile("r201") +
             ".querySelector('button.extend').click()");
    examUntil("Number(paper.attempt.deadline) === " + std::to_string(deadline + 30 * 60000));
    examUntil("/^Time left 00:(49|50):\\d\\d$/.test(document.getElementById('clock').textContent)",
              3000);
    exam.Screenshot("23-exam-more-time");

    B().Eval("window.confirm = () => true; " + Tile("r201") +
             ".querySelector('button.end').click()");
    Shows("r201", "ended");
    examUntil("!document.getElementById('view-closed').hidden");
    EXPECT_EQ(exam.Eval("document.getElementById('closed-title').textContent").get<std::string>(),
              "The exam was ended");

    // A mistake: reopened with ten minutes, the examinee continues.
    B().Eval("window.prompt = () => '10'; " + Tile("r201") +
             ".querySelector('button.reopen').click()");
    Until(Tile("r201") + ".dataset.state === 'inprogress'", 2000);
    openPaper();
    const int64_t reopened = exam.Eval("Number(paper.attempt.deadline)").get<int64_t>();
    EXPECT_NEAR(static_cast<double>(reopened), static_cast<double>(SystemMs() + 10 * 60000),
                30000.0);
    Until("document.querySelectorAll('#room-log tr[data-action]').length === 3");
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#room-log tr[data-action]')]"
                       ".map(r => r.dataset.action)")
                  .dump(),
              R"(["reopen","end","extend"])");
    B().Screenshot("24-invigilation-log");
}

} // namespace
} // namespace th::test
