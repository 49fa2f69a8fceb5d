// An examinee sits a paper in headless chromium against the site's own web server: login with
// an access code, name and photo, the audio up to its play limit, an answer of every kind (the
// spoken one from chromium's fake microphone), a reload in the middle, the server lost for 15 s
// while answering, hand-in and grading. Every response body the page received is read through
// the DevTools network domain: none carries a key or an explanation. Screenshots are kept
// under the build tree (artefacts/exam).
//
// Browser tests share the stack ports' lock; this one binds only free ports of its own address.
#include "site/core/Accounts.h"
#include "site/core/ExamPage.h"
#include "site/core/Examinees.h"
#include "tests/browser/DashClient.h"
#include "tests/support/Browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace th::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kAddress = "127.0.0.61";
const std::string kArtefacts = std::string(TH_BINARY_DIR) + "/artefacts/exam";
// Texts that only the keys and explanations hold: the examinee's browser must never see them.
const std::vector<std::string> kSecrets = {"ANALYSIS-MARK", "REFERENCE-MARK", "KEYALT"};

std::string Js(const std::string& s) {
    return json(s).dump();
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A question of the paper as a teacher writes it in the template.
struct QuestionSpec {
    std::string type, title;
    std::vector<std::string> options;
    std::string answer, analysis;
    int points; // thousandths
    std::string media;
};

// What the teacher's part leaves behind: a published paper, the examinees who may sit it and
// their access codes.
struct PublishedPaper {
    int64_t id = 0;
    std::vector<int64_t> questions;           // paper question ids, in the paper's order
    std::map<std::string, std::string> codes; // login -> access code
};

class ExamStory : public ::testing::Test {
protected:
    static inline DashSite* site_ = nullptr;
    static inline SampleMedia media_;
    static inline int64_t teacher_ = 0;
    static inline DashClient* dash_ = nullptr; // the administrator's dashboard session

    static void SetUpTestSuite() {
        SiteFrontOptions o;
        o.address = kAddress;
        site_ = new DashSite(o);
        media_ = MakeSampleMedia(site_->Dir() + "/media");
        auto c = site_->Db().Acquire();
        site::UserChange teacher;
        teacher.password = "teach-pass-1";
        teacher.canUpload = true;
        site::SetUser(*c, "li", teacher, 500 << 20);
        teacher_ = site::FindUser(*c, "li")->id;
        site::StoreExaminees(*c, {{"s3001", "张三", "三班"}, {"s3002", "李四", "三班"}});
        dash_ = new DashClient(*site_);
        EXPECT_EQ(dash_->FirstUse("admin", "Sch00l-exam-9", "Sch00l-exam-9"), 303);
    }
    static void TearDownTestSuite() {
        delete dash_;
        dash_ = nullptr;
        delete site_;
        site_ = nullptr;
    }

    void SetUp() override {
        browser_ = std::make_unique<Browser>(
            kArtefacts, 30000,
            std::vector<std::string>{"--use-fake-device-for-media-stream",
                                     "--use-fake-ui-for-media-stream",
                                     "--autoplay-policy=no-user-gesture-required"});
        B().SetLanguage("en-US,en");
        // A computer room's screen, so that the screenshots show the page as examinees see it.
        B().Command(
            "Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
        B().Command("Network.enable",
                    {{"maxTotalBufferSize", 200 << 20}, {"maxResourceBufferSize", 20 << 20}});
    }
    // A failed story shows what the page said on its console.
    void TearDown() override {
        if (!HasFailure())
            return;
        for (const auto& e : B().TakeEvents("Runtime.exceptionThrown"))
            std::cerr << "page exception: " << e["params"]["exceptionDetails"].dump() << "\n";
        for (const auto& e : B().TakeEvents("Runtime.consoleAPICalled"))
            std::cerr << "page console: " << e["params"]["args"].dump() << "\n";
    }
    Browser& B() { return *browser_; }

    // The six kinds, with audio on the listening question and video on the short answer.
    static std::vector<QuestionSpec> SixKinds() {
        return {
            {"单选",
             "Listen to the tone. Is it low or high?",
             {"A. 低", "B. 高"},
             "B",
             "ANALYSIS-MARK-1 a 440 Hz tone",
             2000,
             media_.mp3},
            {"多选",
             "Which of these are prime numbers?",
             {"A. 2", "B. 4", "C. 5", "D. 9"},
             "AC",
             "ANALYSIS-MARK-2",
             2000,
             ""},
            {"判断", "The sun rises in the east.", {}, "对", "ANALYSIS-MARK-3", 1000, ""},
            {"填空",
             "The capital of France is ___; the capital of Italy is ___.",
             {},
             "Paris|KEYALT-paris;Rome",
             "ANALYSIS-MARK-4",
             2000,
             ""},
            {"问答",
             "Watch the clip and describe what you see.",
             {},
             "REFERENCE-MARK-5 colours",
             "ANALYSIS-MARK-5",
             3000,
             media_.mp4},
            {"口语",
             "Read aloud: \"Good morning, everyone.\"",
             {},
             "REFERENCE-MARK-6",
             "ANALYSIS-MARK-6",
             3000,
             ""},
        };
    }

    // A question of the teacher's bank as the template import stores it, with a copy of its
    // media file.
    static int64_t AddToBank(const QuestionSpec& q) {
        auto c = site_->Db().Acquire();
        c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                " analysis) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {teacher_, q.title, std::string(64, '0'), q.type,
                 q.options.empty() ? std::string() : json(q.options).dump(), q.answer, q.analysis});
        const auto id = static_cast<int64_t>(c->LastInsertId());
        if (!q.media.empty()) {
            const std::string stored =
                "media/q" + std::to_string(id) + fs::path(q.media).extension().string();
            fs::create_directories(site_->UserData() + "/media");
            fs::copy_file(q.media, site_->UserData() + "/" + stored);
            c->Exec(
                "INSERT INTO question_media (question_id, position, stored_path, mime, size)"
                " VALUES (?, 0, ?, ?, ?)",
                {id, stored, GetMimeType(stored), static_cast<int64_t>(fs::file_size(q.media))});
        }
        return id;
    }

    // The paper is built and published in the dashboard, and the codes handed out.
    //
    // THE TEACHER'S BROWSER STEPS GO HERE once the dashboard's Papers tab is on this branch:
    // the teacher logs into the dashboard, picks the questions, sets time, window, class and
    // play limit, publishes and makes the codes in the page. Until then the same is done
    // through the dashboard's paper calls, by the administrator (who may use every bank).
    static PublishedPaper PublishPaper(const std::string& title,
                                       const std::vector<QuestionSpec>& questions, int timeLimitMin,
                                       std::optional<int64_t> closesAt, int playLimit) {
        json picks = json::array();
        for (const auto& q : questions)
            picks.push_back({{"questionId", AddToBank(q)}, {"points", q.points / 1000.0}});
        const std::string csrf = dash_->PageToken();
        auto call = [&](const std::string& task, httplib::Params fields) {
            fields.emplace("csrf", csrf);
            auto r = dash_->Post(task, fields);
            json j = r ? json::parse(r->body, nullptr, false) : json();
            EXPECT_TRUE(r && r->status == 200 && j.value("ok", false))
                << task << ": " << (r ? r->body : "no answer");
            return j;
        };
        PublishedPaper p;
        json saved =
            call("dashboard.papersave", {{"id", "0"},
                                         {"title", title},
                                         {"timeLimitMin", std::to_string(timeLimitMin)},
                                         {"closesAt", closesAt ? std::to_string(*closesAt) : ""},
                                         {"playLimit", std::to_string(playLimit)},
                                         {"shuffleOptions", "1"},
                                         {"partialCredit", "1"},
                                         {"classes", "三班"},
                                         {"picks", picks.dump()}});
        p.id = saved.value("id", int64_t(0));
        EXPECT_EQ(saved.value("problems", json::array()), json::array()) << saved;
        call("dashboard.paperstate", {{"id", std::to_string(p.id)}, {"state", "published"}});
        for (const auto& code : call("dashboard.papercodes", {{"id", std::to_string(p.id)}})
                                    .value("codes", json::array()))
            p.codes[code["login"].get<std::string>()] = code["code"].get<std::string>();
        auto c = site_->Db().Acquire();
        for (const auto& row : c->Query("SELECT id FROM paper_questions WHERE paper_id = ?"
                                        " ORDER BY position",
                                        {p.id}))
            p.questions.push_back(std::stoll(*row[0]));
        EXPECT_EQ(p.questions.size(), questions.size());
        return p;
    }

    // Waits in the page (at most ms) until the expression is true.
    void Until(const std::string& expression, int ms = 10000) {
        json ok = B().Eval("new Promise(resolve => { const t0 = Date.now(); const check = () => {"
                           " let v = false; try { v = !!(" +
                           expression +
                           "); } catch (e) {}"
                           " if (v) resolve(true); else if (Date.now() - t0 > " +
                           std::to_string(ms) +
                           ") resolve(false);"
                           " else setTimeout(check, 50); }; check(); })");
        ASSERT_TRUE(ok.get<bool>()) << "never true: " << expression;
    }
    std::string Text(const std::string& selector) {
        return B()
            .Eval("document.querySelector(" + Js(selector) + ").textContent")
            .get<std::string>();
    }
    void Click(const std::string& selector) {
        B().Eval("document.querySelector(" + Js(selector) + ").click()");
    }
    // Types into the field as a keyboard would (replacing what it holds).
    void Type(const std::string& selector, const std::string& text, bool replace = true) {
        B().Eval("(() => { const e = document.querySelector(" + Js(selector) +
                 "); e.focus(); if (" + (replace ? "true" : "false") +
                 ") e.select(); else e.setSelectionRange(e.value.length, e.value.length); })()");
        B().Command("Input.insertText", {{"text", text}});
    }
    void Login(const std::string& login, const std::string& code) {
        B().Eval("(() => { document.getElementById('login-name').value = " + Js(login) +
                 "; document.getElementById('login-code').value = " + Js(code) +
                 "; document.getElementById('login-form').requestSubmit(); })()");
    }
    void Show(int64_t question) {
        Click("#nav-buttons button[data-q=\"" + std::to_string(question) + "\"]");
        Until("!document.getElementById('q-" + std::to_string(question) + "').hidden");
    }
    std::string Q(int64_t question, const std::string& inner = "") {
        return "#q-" + std::to_string(question) + (inner.empty() ? "" : " " + inner);
    }
    // Clicks the choice whose text is `text` (the options are shuffled per examinee).
    void Choose(int64_t question, const std::string& text) {
        B().Eval("[...document.querySelectorAll(" + Js(Q(question, ".choices label")) +
                 ")].find(l => l.querySelector('.text').textContent === " + Js(text) +
                 ").querySelector('input').click()");
    }
    std::string Status() { return Text("#save-status"); }
    // Logs the examinee in from the page's address and opens the paper; the attempt's id.
    int64_t OpenPaper(const PublishedPaper& paper, const std::string& login) {
        B().Navigate(site_->Url("/exam/"));
        Until("!document.getElementById('view-login').hidden ||"
              " !document.getElementById('view-home').hidden");
        // A session of another code does not see this paper: log out first.
        if (B().Eval("!document.getElementById('view-home').hidden").get<bool>()) {
            Click("#logout");
            Until("!document.getElementById('view-login').hidden");
        }
        Login(login, paper.codes.at(login));
        const std::string start =
            "#paper-list li[data-paper=\"" + std::to_string(paper.id) + "\"] button.start";
        Until("document.querySelector(" + Js(start) + ")");
        Click(start);
        Until("!document.getElementById('view-paper').hidden && paper.open");
        return B().Eval("paper.attempt.id").get<int64_t>();
    }
    void UntilSaved(int ms = 15000) {
        Until("document.getElementById('save-status').dataset.state === 'saved'"
              " && saver.count() === 0",
              ms);
    }

    // The answers stored for an attempt: question -> value.
    static std::map<int64_t, std::string> Answers(int64_t attempt) {
        std::map<int64_t, std::string> out;
        auto c = site_->Db().Acquire();
        for (const auto& row :
             c->Query("SELECT question_id, value FROM answers WHERE attempt_id = ?", {attempt}))
            out[std::stoll(*row[0])] = row[1].value_or("");
        return out;
    }

    // Every body the page has received so far, by URL (the network domain's own record), and
    // every URL it asked for.
    struct Traffic {
        std::map<std::string, std::string> urls; // requestId -> url
        std::vector<std::pair<std::string, std::string>> bodies;
        std::set<std::string> requested;
    };
    void Harvest(Traffic& t) {
        for (const auto& e : B().TakeEvents("Network.requestWillBeSent"))
            t.requested.insert(e["params"]["request"]["url"].get<std::string>());
        for (const auto& e : B().TakeEvents("Network.responseReceived"))
            t.urls[e["params"]["requestId"].get<std::string>()] =
                e["params"]["response"]["url"].get<std::string>();
        for (const auto& e : B().TakeEvents("Network.loadingFinished")) {
            const std::string id = e["params"]["requestId"].get<std::string>();
            auto url = t.urls.find(id);
            if (url == t.urls.end() || url->second.find("/exam/api/media") != std::string::npos ||
                url->second.find("/exam/api/recording") != std::string::npos ||
                url->second.find("/exam/api/photo") != std::string::npos)
                continue;
            try {
                json r = B().Command("Network.getResponseBody", {{"requestId", id}});
                if (!r.value("base64Encoded", false))
                    t.bodies.emplace_back(url->second, r.value("body", ""));
            } catch (const std::exception&) {
                // A body the browser no longer holds (a redirect's): nothing to read.
            }
        }
    }

    std::unique_ptr<Browser> browser_;
};

// The page's own file and its headers, and the root's way to it.
TEST_F(ExamStory, ThePageAndItsFilesAreServedLockedDown) {
    struct Case {
        std::string path;
        int status;
        std::string type; // start of the content type
    };
    const std::vector<Case> cases = {
        {"/", 303, "text/plain"},
        {"/exam", 303, "text/plain"},
        {"/exam/", 200, "text/html"},
        {"/exam/asset/exam.js", 200, "text/javascript"},
        {"/exam/asset/exam.css", 200, "text/css"},
        {"/exam/asset/exam.html", 404, "application/json"},
        {"/exam/asset/dashboard.js", 404, "application/json"},
        {"/exam/asset/../exam.js", 404, "application/json"},
    };
    DashClient c(*site_);
    for (const auto& k : cases) {
        auto r = c.GetPath(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.type, 0), 0u)
            << k.path << ": " << r->get_header_value("Content-Type");
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.path;
        if (k.status == 303) {
            EXPECT_EQ(r->get_header_value("Location"), "/exam/") << k.path;
        }
    }
    auto page = c.GetPath("/exam/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    const std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    // Nothing of the page points outside the server, and nothing runs inline.
    for (const std::string name : {"exam.html", "exam.js", "exam.css"}) {
        std::string type;
        const std::string text(site::ExamAsset(name, type));
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find("http://"), std::string::npos) << name;
        EXPECT_EQ(text.find("https://"), std::string::npos) << name;
        EXPECT_EQ(text.find("innerHTML"), std::string::npos) << name;
    }
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(page->body.find(" style="), std::string::npos);
    EXPECT_FALSE(std::regex_search(page->body, std::regex("\\son[a-z]+\\s*="))); // onclick=...
}

TEST_F(ExamStory, AnExamineeSitsAPaperOfEveryKind) {
    PublishedPaper paper = PublishPaper("Listening and reading", SixKinds(), 30, std::nullopt, 2);
    const auto& q = paper.questions;
    site_->AddPhoto("s3001", media_.png, teacher_);
    Traffic traffic;

    // The server's root address leads to the page.
    B().Navigate(site_->Url("/"));
    Until("!document.getElementById('view-login').hidden");
    EXPECT_EQ(B().Eval("location.pathname").get<std::string>(), "/exam/");
    B().Screenshot("01-login");

    // A wrong code is refused with the server's reason; the right one in lower case and with a
    // dash opens the session.
    Login("s3001", "WRONG-CODE");
    Until("document.getElementById('login-message').textContent !== ''");
    EXPECT_EQ(Text("#login-message"), "Wrong login or access code.");
    std::string code = paper.codes["s3001"];
    std::string typed = code.substr(0, 4) + "-" + code.substr(4);
    std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
    Login("s3001", typed);
    Until("!document.getElementById('view-home').hidden");
    EXPECT_FALSE(B().Eval("document.cookie.includes('THEXAM')").get<bool>()); // HttpOnly

    // Name, class and photo for the invigilator; the paper to start.
    Until("(() => { const i = document.getElementById('home-photo');"
          " return i.complete && i.naturalWidth === 48; })()");
    EXPECT_EQ(Text("#home-name"), "张三");
    EXPECT_EQ(Text("#home-class"), "三班");
    EXPECT_EQ(Text("#who-name"), "张三");
    Until("document.querySelector('#paper-list li[data-paper=\"" + std::to_string(paper.id) +
          "\"] button.start')");
    B().Screenshot("02-home");
    Click("#paper-list li[data-paper=\"" + std::to_string(paper.id) + "\"] button.start");
    Until("!document.getElementById('view-paper').hidden");
    Until("document.getElementById('save-status').textContent.startsWith('All answers saved ')");
    EXPECT_NE(Text("#clock").find("Time left 00:"), std::string::npos) << Text("#clock");
    EXPECT_EQ(B().Eval("document.querySelectorAll('#nav-buttons button').length").get<int>(), 6);
    int64_t attempt = B().Eval("paper.attempt.id").get<int64_t>();

    // The audio: two plays, each handed out by the server, then no more.
    Show(q[0]);
    const std::string play = Q(q[0], ".media button.play");
    EXPECT_EQ(Text(play), "Play (2 left)");
    for (int round = 1; round <= 2; ++round) {
        Click(play);
        Until("document.querySelector(" + Js(Q(q[0], ".media")) + ").dataset.stage === 'playing'");
        if (round == 1)
            B().Screenshot("03-listening");
        Until("document.querySelector(" + Js(Q(q[0], ".media")) + ").dataset.stage === 'idle'");
    }
    EXPECT_EQ(Text(play), "No plays left");
    EXPECT_TRUE(B().Eval("document.querySelector(" + Js(play) + ").disabled").get<bool>());
    EXPECT_EQ(B().Eval("document.querySelector(" + Js(Q(q[0], "audio")) + ").hasAttribute('src')")
                  .get<bool>(),
              false);
    json third = B().Eval("fetch('/exam/api/play', {method: 'POST', body: new URLSearchParams({"
                          "csrf, attempt: paper.attempt.id, question: " +
                          std::to_string(q[0]) +
                          ", media: 0})}).then(r => r.json().then(b => [r.status, b.error]))");
    EXPECT_EQ(third, json::array({409, "plays"}));
    {
        auto c = site_->Db().Acquire();
        auto plays = c->QueryOne("SELECT plays FROM media_plays WHERE attempt_id = ?", {attempt});
        ASSERT_TRUE(plays);
        EXPECT_EQ(*(*plays)[0], "2");
    }

    // Every kind answered as an examinee does it.
    Choose(q[0], "高");
    Show(q[1]);
    Choose(q[1], "2");
    Choose(q[1], "5");
    Show(q[2]);
    Choose(q[2], "True");
    Show(q[3]);
    Type(Q(q[3], "input[data-blank=\"0\"]"), "Pari");
    Type(Q(q[3], "input[data-blank=\"1\"]"), "Rome");
    Show(q[4]);
    Click(Q(q[4], ".media button.play"));
    Until("document.querySelector(" + Js(Q(q[4], ".media")) + ").dataset.stage === 'playing'");
    Until("document.querySelector(" + Js(Q(q[4], "video")) + ").currentTime > 0.3");
    B().Screenshot("04-video");
    Type(Q(q[4], "textarea"), "Coloured bars and a counter.");
    Show(q[5]);
    Click(Q(q[5], ".record-button"));
    Until("document.querySelector(" + Js(Q(q[5], ".rec-status")) +
          ").textContent.includes('00:02')");
    B().Screenshot("05-recording");
    Click(Q(q[5], ".record-button"));
    Until("!document.querySelector(" + Js(Q(q[5], ".mine")) + ").hidden");
    UntilSaved();
    B().Screenshot("06-all-answered");
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#nav-buttons button.answered').length").get<int>(), 6);
    {
        auto answers = Answers(attempt);
        EXPECT_EQ(answers[q[0]], "B");
        EXPECT_EQ(answers[q[1]], "AC");
        EXPECT_EQ(answers[q[2]], "T");
        EXPECT_EQ(json::parse(answers[q[3]]), json::array({"Pari", "Rome"}));
        EXPECT_EQ(answers[q[4]], "Coloured bars and a counter.");
        EXPECT_EQ(answers[q[5]].rfind("recordings/" + std::to_string(attempt) + "/", 0), 0u)
            << answers[q[5]];
        EXPECT_EQ(fs::path(answers[q[5]]).extension(), ".webm");
        auto file = site_->UserData() + "/" + answers[q[5]];
        ASSERT_TRUE(fs::exists(file));
        EXPECT_GT(fs::file_size(file), 1000u);
    }

    // A flag is the examinee's own note; it stays on this computer.
    Show(q[4]);
    Click(Q(q[4], "button.flag"));
    EXPECT_TRUE(B().Eval("document.querySelector('#nav-buttons button[data-q=\"" +
                         std::to_string(q[4]) + "\"]').classList.contains('flagged')")
                    .get<bool>());

    // A reload in the middle: the same answers, the same deadline, the time still running.
    const int64_t deadline = B().Eval("paper.attempt.deadline").get<int64_t>();
    const double leftBefore = B().Eval("paper.attempt.deadline - serverNow()").get<double>();
    Harvest(traffic);
    B().Command("Page.reload");
    B().WaitEvent("Page.loadEventFired");
    Until("!document.getElementById('view-paper').hidden");
    EXPECT_EQ(B().Eval("paper.attempt.deadline").get<int64_t>(), deadline);
    const double leftAfter = B().Eval("paper.attempt.deadline - serverNow()").get<double>();
    EXPECT_LE(leftAfter, leftBefore);
    EXPECT_GT(leftAfter, leftBefore - 30000);
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#nav-buttons button.answered').length").get<int>(), 6);
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#nav-buttons button.flagged')]"
                       ".map(b => Number(b.dataset.q))"),
              json::array({q[4]}));
    EXPECT_EQ(
        B().Eval("document.querySelector(" + Js(Q(q[3], "input[data-blank=\"0\"]")) + ").value")
            .get<std::string>(),
        "Pari");
    EXPECT_EQ(B().Eval("document.querySelector(" + Js(Q(q[4], "textarea")) + ").value")
                  .get<std::string>(),
              "Coloured bars and a counter.");
    EXPECT_EQ(
        B().Eval("[...document.querySelectorAll(" + Js(Q(q[1], "input:checked")) + ")].length")
            .get<int>(),
        2);
    Show(q[5]);
    Until("(() => { const a = document.querySelector(" + Js(Q(q[5], ".mine audio")) +
          "); return a.readyState >= 1 && a.src.includes('/exam/api/recording'); })()");
    B().Screenshot("07-after-reload");

    // The server is lost while the examinee goes on answering: the page says so at once, keeps
    // the answers and tries again; nothing is lost when the server is back.
    const auto offlineAt = std::chrono::steady_clock::now();
    B().Command(
        "Network.emulateNetworkConditions",
        {{"offline", true}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
    Show(q[3]);
    Type(Q(q[3], "input[data-blank=\"0\"]"), "paris");
    Until("document.getElementById('save-status').dataset.state === 'offline'");
    EXPECT_EQ(Status().rfind("Not saved: no connection to the server since ", 0), 0u) << Status();
    EXPECT_NE(Status().find("keep working, your answers are kept on this computer"),
              std::string::npos)
        << Status();
    Show(q[4]);
    Type(Q(q[4], "textarea"), " Then a white counter.", false);
    B().Screenshot("08-not-saved");
    EXPECT_EQ(B().Eval("Object.keys(JSON.parse(localStorage.getItem('th-exam:' + paper.attempt.id"
                       " + ':pending'))).map(Number).sort((a, b) => a - b)"),
              json::array({q[3], q[4]}));
    // The outage lasts 15 s; the page keeps trying all along and keeps saying "not saved".
    B().Eval("window.outageStart = Date.now()");
    Until("document.getElementById('save-status').dataset.state !== 'offline'"
          " || Date.now() - window.outageStart > 15000",
          25000);
    EXPECT_EQ(B().Eval("document.getElementById('save-status').dataset.state").get<std::string>(),
              "offline");
    EXPECT_GE(std::chrono::steady_clock::now() - offlineAt, std::chrono::seconds(15));
    size_t failedSaves = 0;
    for (const auto& e : B().TakeEvents("Network.loadingFailed"))
        if (!e["params"].value("errorText", "").empty())
            ++failedSaves;
    EXPECT_GE(failedSaves, 3u);
    EXPECT_EQ(json::parse(Answers(attempt)[q[3]]), json::array({"Pari", "Rome"}));
    B().Command(
        "Network.emulateNetworkConditions",
        {{"offline", false}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
    UntilSaved(20000);
    EXPECT_EQ(Status().rfind("All answers saved ", 0), 0u) << Status();
    B().Screenshot("09-saved-again");
    {
        auto answers = Answers(attempt);
        EXPECT_EQ(json::parse(answers[q[3]]), json::array({"paris", "Rome"}));
        EXPECT_EQ(answers[q[4]], "Coloured bars and a counter. Then a white counter.");
    }

    // Hand in: the summary, the confirmation, the closed paper.
    Click("#handin");
    Until("document.getElementById('handin-dialog').open");
    EXPECT_EQ(Text("#handin-summary"), "You have answered 6 of 6 questions.");
    EXPECT_EQ(Text("#handin-flagged"), "Flagged: 5.");
    B().Screenshot("10-hand-in");
    Click("#handin-confirm");
    Until("!document.getElementById('view-closed').hidden");
    EXPECT_EQ(Text("#closed-title"), "Handed in");
    B().Screenshot("11-handed-in");

    // The objective answers are graded; short and spoken wait for the teacher.
    {
        auto c = site_->Db().Acquire();
        auto a = c->QueryOne("SELECT state FROM attempts WHERE id = ?", {attempt});
        ASSERT_TRUE(a);
        EXPECT_EQ(*(*a)[0], "submitted");
        std::map<int64_t, std::optional<std::string>> points;
        for (const auto& row :
             c->Query("SELECT question_id, points FROM answers WHERE attempt_id = ?", {attempt}))
            points[std::stoll(*row[0])] = row[1];
        EXPECT_EQ(points[q[0]], "2000");
        EXPECT_EQ(points[q[1]], "2000");
        EXPECT_EQ(points[q[2]], "1000");
        EXPECT_EQ(points[q[3]], "2000"); // "paris" matches "Paris": case folded
        EXPECT_EQ(points[q[4]], std::nullopt);
        EXPECT_EQ(points[q[5]], std::nullopt);
    }
    // Nothing of what was saved waits in the browser any more.
    EXPECT_EQ(B().Eval("Object.keys(localStorage).filter(k => k.startsWith('th-exam:'))"
                       ".length")
                  .get<int>(),
              0);

    // Every body the page received: no key, no explanation, no reference text; every request
    // went to this server.
    Harvest(traffic);
    size_t apiBodies = 0;
    for (const auto& [url, body] : traffic.bodies) {
        for (const auto& secret : kSecrets)
            EXPECT_EQ(body.find(secret), std::string::npos) << url;
        if (url.find("/exam/api/") == std::string::npos)
            continue;
        ++apiBodies;
        json j = json::parse(body, nullptr, false);
        const std::string flat = j.dump();
        for (const std::string field :
             {"\"answer_key\"", "\"analysis\"", "\"key\"", "\"answer\"", "\"correct\""})
            EXPECT_EQ(flat.find(field), std::string::npos) << url << ": " << field;
    }
    EXPECT_GT(apiBodies, 10u);
    const std::string origin = site_->Url("/");
    for (const auto& url : traffic.requested)
        EXPECT_TRUE(url.rfind(origin, 0) == 0 || url.rfind("blob:", 0) == 0 ||
                    url.rfind("data:", 0) == 0)
            << url;
}

// Answers that never reached the server survive a reload: the page sends them again when it
// comes back, unless the server holds a later answer of the question (from another computer).
TEST_F(ExamStory, UnsavedAnswersSurviveAReload) {
    auto specs = SixKinds();
    PublishedPaper paper = PublishPaper("Kept answers", {specs[3], specs[4]}, 30, std::nullopt, 0);
    const int64_t fill = paper.questions[0], text = paper.questions[1];
    const int64_t attempt = OpenPaper(paper, "s3001");
    Show(fill);
    Type(Q(fill, "input[data-blank=\"0\"]"), "Paris");
    Show(text);
    Type(Q(text, "textarea"), "first words");
    UntilSaved();

    // Saves no longer arrive (the page and its other calls still do).
    B().Command("Network.setBlockedURLs", {{"urls", json::array({"*/exam/api/save*"})}});
    Show(fill);
    Type(Q(fill, "input[data-blank=\"1\"]"), "Rome");
    Show(text);
    Type(Q(text, "textarea"), " and more", false);
    Until("document.getElementById('save-status').dataset.state === 'offline'");
    // Meanwhile the text question was answered later elsewhere: a higher sequence.
    {
        auto c = site_->Db().Acquire();
        c->Exec("UPDATE answers SET seq = seq + 1000, value = 'from the other computer'"
                " WHERE attempt_id = ? AND question_id = ?",
                {attempt, text});
    }
    // The computer fails: the page goes without a last word (its farewell beacons would
    // otherwise deliver the answers). Leaving while answers wait asks first.
    B().Eval("navigator.sendBeacon = () => false; setTimeout(() => location.reload(), 0)");
    B().WaitEvent("Page.javascriptDialogOpening");
    B().Command("Page.handleJavaScriptDialog", {{"accept", true}});
    B().WaitEvent("Page.loadEventFired");
    Until("!document.getElementById('view-paper').hidden && paper.open");
    // This computer's fill answer is newer than the server's: it is shown and waits to go.
    EXPECT_EQ(B().Eval("paper.values[" + std::to_string(fill) + "]").get<std::string>(),
              json::array({"Paris", "Rome"}).dump());
    EXPECT_EQ(B().Eval("Object.keys(saver.pending).map(Number)"), json::array({fill}));
    EXPECT_EQ(B().Eval("document.querySelector(" + Js(Q(text, "textarea")) + ").value")
                  .get<std::string>(),
              "from the other computer");
    Until("document.getElementById('save-status').dataset.state === 'offline'");
    B().Command("Network.setBlockedURLs", {{"urls", json::array()}});
    UntilSaved(20000);
    auto answers = Answers(attempt);
    EXPECT_EQ(json::parse(answers[fill]), json::array({"Paris", "Rome"}));
    EXPECT_EQ(answers[text], "from the other computer");
}

// A second login of the examinee (another computer) ends this page's saving, in the page's
// language, with the server's reason; nothing it does afterwards reaches the answers.
TEST_F(ExamStory, ALoginElsewhereStopsThisPage) {
    B().SetLanguage("zh-CN,zh");
    auto specs = SixKinds();
    PublishedPaper paper = PublishPaper("Two computers", {specs[2], specs[4]}, 30, std::nullopt, 0);
    const int64_t tf = paper.questions[0], text = paper.questions[1];
    const int64_t attempt = OpenPaper(paper, "s3002");
    EXPECT_EQ(Text("#handin"), "交卷");
    Show(tf);
    Choose(tf, "对");
    UntilSaved();
    EXPECT_EQ(Status().rfind("所有答案已保存 ", 0), 0u) << Status();

    httplib::Client other(site_->Address(), site_->Port());
    other.set_read_timeout(15, 0);
    auto r = other.Post("/exam/api/login",
                        httplib::Params{{"login", "s3002"}, {"code", paper.codes["s3002"]}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;

    Show(text);
    Type(Q(text, "textarea"), "typed on the old computer");
    Until("document.getElementById('save-status').dataset.state === 'stopped'");
    EXPECT_EQ(Status(), "本场考试已在另一台电脑上打开。此页面不再保存答案，请在那台电脑上继续。");
    EXPECT_EQ(Text("#notice"), Status());
    EXPECT_TRUE(
        B().Eval("document.querySelector(" + Js(Q(text, "textarea")) + ").readOnly").get<bool>());
    EXPECT_TRUE(B().Eval("document.getElementById('handin').disabled").get<bool>());
    B().Screenshot("20-replaced-zh");
    // The language switch turns the sentence too.
    Click("#lang");
    EXPECT_EQ(
        Status(),
        "This exam was opened on another computer. This page no longer saves; continue there.");
    auto answers = Answers(attempt);
    EXPECT_EQ(answers[tf], "T");
    EXPECT_EQ(answers.count(text), 0u);
}

// The end of the time: the clock runs out, the page closes the paper by itself; a save the
// server refuses as too late shows the server's sentence.
TEST_F(ExamStory, ThePaperClosesAtTheDeadline) {
    auto specs = SixKinds();
    PublishedPaper paper = PublishPaper("Short window", {specs[2], specs[4]}, 0, NowMs() + 8000, 0);
    const int64_t tf = paper.questions[0];
    OpenPaper(paper, "s3001");
    Until("/^Time left 00:00:0\\d$/.test(document.getElementById('clock').textContent)");
    EXPECT_TRUE(B().Eval("document.getElementById('clock').classList.contains('low')").get<bool>());
    Show(tf);
    Choose(tf, "False");
    UntilSaved();
    Until("!document.getElementById('view-closed').hidden", 15000);
    EXPECT_EQ(Text("#closed-title"), "Time is up");
    EXPECT_EQ(Text("#closed-text").rfind("The exam closed at ", 0), 0u) << Text("#closed-text");
    B().Screenshot("21-time-up");

    // Another paper that a teacher ends early: the next save is refused with the sentence.
    PublishedPaper ended = PublishPaper("Ended early", {specs[2], specs[4]}, 30, std::nullopt, 0);
    const int64_t attempt = OpenPaper(ended, "s3001");
    {
        auto c = site_->Db().Acquire();
        c->Exec("UPDATE attempts SET state = 'ended', closed_at = ? WHERE id = ?",
                {NowMs(), attempt});
    }
    Show(ended.questions[0]);
    Choose(ended.questions[0], "True");
    Until("!document.getElementById('view-closed').hidden");
    EXPECT_EQ(Text("#closed-text").rfind("Time is up: the exam was closed at ", 0), 0u)
        << Text("#closed-text");
    EXPECT_NE(Text("#closed-text").find("this answer was not accepted."), std::string::npos);
}

// Wrong codes: the server's limit of tries shows as a wait that the page counts down.
TEST_F(ExamStory, TooManyWrongCodesMakeTheLoginWait) {
    B().Navigate(site_->Url("/exam/"));
    Until("!document.getElementById('view-login').hidden");
    bool waiting = false;
    for (int i = 0; i < 12 && !waiting; ++i) {
        B().Eval("document.getElementById('login-message').textContent = ''");
        Login("s3002", "WRONG-" + std::to_string(i));
        Until("document.getElementById('login-message').textContent !== ''"
              " && !document.getElementById('login-message').textContent.startsWith('Loading')");
        waiting = Text("#login-message").rfind("Too many wrong tries. Try again in ", 0) == 0;
        if (!waiting) {
            EXPECT_EQ(Text("#login-message"), "Wrong login or access code.");
        }
    }
    ASSERT_TRUE(waiting) << Text("#login-message");
    EXPECT_TRUE(B().Eval("document.getElementById('login-submit').disabled").get<bool>());
    B().Screenshot("22-login-wait");
}

// The same attempt opened in a second tab of this browser: the older tab stops saving (their
// counters would otherwise collide), the newer one goes on.
TEST_F(ExamStory, ASecondTabTakesOver) {
    auto specs = SixKinds();
    PublishedPaper paper = PublishPaper("Two tabs", {specs[2]}, 30, std::nullopt, 0);
    const int64_t tf = paper.questions[0];
    const int64_t attempt = OpenPaper(paper, "s3001");
    Choose(tf, "True");
    UntilSaved();
    // What a second tab says when it opens the attempt.
    B().Eval("new BroadcastChannel('th-exam').postMessage({type: 'open', attempt: paper.attempt.id,"
             " tab: 'another'})");
    Until("document.getElementById('save-status').dataset.state === 'stopped'");
    EXPECT_EQ(Status(), "This exam was opened in another tab of this browser. This tab no longer "
                        "saves; continue there.");
    EXPECT_TRUE(B().Eval("[...document.querySelectorAll(" + Js(Q(tf, "input")) +
                         ")].every(i => i.disabled)")
                    .get<bool>());
    EXPECT_EQ(Answers(attempt)[tf], "T");
}

} // namespace
} // namespace th::test
