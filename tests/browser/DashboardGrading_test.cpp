// After the exam, in headless chromium against the site's own web server: an examinee answers a
// short and a spoken question on the exam page (the recording from chromium's fake
// microphone) and hands in; the teacher closes the paper in the dashboard, grades the short
// answer and the spoken one (played in the page), reads the results, their histogram and
// statistics, releases them with the answers; the examinee then sees the score. Every body the
// exam page received before the release is read: none carries a key or an explanation.
// Screenshots are kept under the build tree (artefacts/dashboard).
//
// Browser tests share the stack ports' lock; this one binds only free ports of its own address.
#include "site/core/Accounts.h"
#include "site/core/Examinees.h"
#include "site/core/Papers.h"
#include "site/core/QuestionKinds.h"
#include "site/core/Sitting.h"
#include "tests/browser/DashClient.h"
#include "tests/browser/DashPaperUi.h"
#include "tests/support/Browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace th::test {
namespace {

using json = nlohmann::json;

const std::string kAddress = "127.0.0.71";
const std::string kArtefacts = std::string(TH_BINARY_DIR) + "/artefacts/dashboard";
// Publish() writes these marks into the explanations of the three questions and into the reference
// answers of the short and the spoken one. The key of the single choice is a bare "A" and carries
// no mark.
const std::vector<std::string> kSecrets = {"ANALYSIS-MARK", "REFERENCE-MARK"};

// Milliseconds since the epoch, the unit of the times that this test writes into the database.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets a site and a browser of its own, so the ids, counts and statistics checked below
// come from its own data alone.
class DashboardGrading : public ::testing::Test {
protected:
    void SetUp() override {
        SiteFrontOptions o;
        o.address = kAddress;
        site_ = std::make_unique<DashSite>(o);
        auto c = site_->Db().Acquire();
        site::UserChange teacher;
        teacher.password = "teach-pass-2";
        teacher.canUpload = true;
        site::SetUser(*c, "wang", teacher, 500 << 20);
        teacher_ = site::FindUser(*c, "wang")->id;
        // Both examinees are in the class that Publish() assigns the paper to.
        site::StoreExaminees(*c, {{"s4001", "张三", "四班"}, {"s4002", "李四", "四班"}});
        // The switches replace the microphone by a generated signal, grant its permission without
        // a prompt, and let a script start playback without a user's gesture.
        browser_ = std::make_unique<Browser>(
            kArtefacts, 30000,
            std::vector<std::string>{"--use-fake-device-for-media-stream",
                                     "--use-fake-ui-for-media-stream",
                                     "--autoplay-policy=no-user-gesture-required"});
        B().SetLanguage("en-US,en");
        // A fixed window size keeps the layout and the screenshots the same from run to run.
        B().Command(
            "Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}});
        // Has to come before the first navigation, because the browser reports requests only from
        // here on. The buffers, 100 MiB in total and 10 MiB for one resource, keep the bodies
        // until Bodies() fetches them.
        B().Command("Network.enable",
                    {{"maxTotalBufferSize", 100 << 20}, {"maxResourceBufferSize", 10 << 20}});
    }
    void TearDown() override {
        // The page's exceptions are printed for a failed test only, and before the browser that
        // holds them is gone.
        if (HasFailure()) {
            for (const auto& e : B().TakeEvents("Runtime.exceptionThrown"))
                std::cerr << "page exception: " << e["params"]["exceptionDetails"].dump() << "\n";
        }
        // The browser goes first, so that no open page is still calling a site that is being taken
        // down.
        browser_.reset();
        site_.reset();
    }
    Browser& B() { return *browser_; }

    // A published paper of the teacher for 四班: a single choice, a short and a spoken answer;
    // the codes of both examinees.
    struct Published {
        // The question ids are in the order of their positions: single choice, short, spoken. The
        // codes are the plain ones by login, as the login form needs them; the database gets their
        // hashes.
        int64_t id = 0;
        std::vector<int64_t> questions;
        std::map<std::string, std::string> codes;
    };
    Published Publish() {
        Published p;
        auto c = site_->Db().Acquire();
        const int64_t now = NowMs();
        // The paper is written directly in its published state, with a limit of 1800 seconds, so
        // the test does not depend on the editing pages.
        c->Exec("INSERT INTO papers (owner_id, title, state, time_limit_s, created_at, updated_at,"
                " published_at) VALUES (?, '期末口语与写作', 'published', 1800, ?, ?, ?)",
                {teacher_, now, now, now});
        // Has to follow its INSERT on the same connection; after the next insert the value would
        // be that of another row.
        p.id = static_cast<int64_t>(c->LastInsertId());
        c->Exec("INSERT INTO paper_classes (paper_id, class_name) VALUES (?, '四班')", {p.id});
        // Points are stored in thousandths: 2000, 3000 and 3000 make 8000, which the pages show as
        // 8.
        struct Q {
            const char *kind, *title, *options, *key;
            int64_t points;
        };
        const Q qs[] = {
            {"single", "Which word is a colour?",
             R"([{"letter":"A","text":"red"},{"letter":"B","text":"run"}])", "A", 2000},
            {"short", "Describe your school in two sentences.", "[]",
             "REFERENCE-MARK a short description", 3000},
            {"spoken", "Read aloud: \"Good morning, everyone.\"", "[]", "REFERENCE-MARK read it",
             3000},
        };
        int position = 0;
        for (const Q& q : qs) {
            c->Exec("INSERT INTO paper_questions (paper_id, position, kind, title, options,"
                    " answer_key, analysis, points, media) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]')",
                    {p.id, static_cast<int64_t>(position++), std::string(q.kind),
                     std::string(q.title), std::string(q.options), std::string(q.key),
                     "ANALYSIS-MARK " + std::string(q.kind), q.points});
            p.questions.push_back(static_cast<int64_t>(c->LastInsertId()));
        }
        for (const auto& [login, code] : std::vector<std::pair<std::string, std::string>>{
                 {"s4001", "GRADE234"}, {"s4002", "GRADE567"}}) {
            auto e = c->QueryOne("SELECT id FROM examinees WHERE login = ?", {login});
            // The code is stored as a hash, so the plain text in p.codes is the only copy the test
            // can log in with.
            c->Exec("INSERT INTO access_codes (paper_id, examinee_id, code_hash, created_at)"
                    " VALUES (?, ?, ?, ?)",
                    {p.id, std::stoll(*(*e)[0]), site::AccessCodeHash(*c, code), now});
            p.codes[login] = code;
        }
        return p;
    }

    // The ASSERT leaves this helper only, not the test that called it: after a timeout the failure
    // is recorded and the following steps still run.
    void Until(const std::string& expression, int ms = 10000) {
        ASSERT_TRUE(PageUntil(B(), expression, ms)) << "never true: " << expression;
    }
    // Reads the first match. A selector that matches nothing makes the script fail on null, so
    // wait with Until() for elements that are built later.
    std::string Text(const std::string& selector) {
        return B()
            .Eval("document.querySelector(" + JsText(selector) + ").textContent")
            .get<std::string>();
    }
    void Click(const std::string& selector) {
        B().Eval("document.querySelector(" + JsText(selector) + ").click()");
    }
    // Selects what the field already holds, so the new text replaces it. The text goes in through
    // the browser's input command, which raises the input events that setting the value from a
    // script would not.
    void Type(const std::string& selector, const std::string& text) {
        B().Eval("(() => { const e = document.querySelector(" + JsText(selector) +
                 "); e.focus(); e.select && e.select(); })()");
        B().Command("Input.insertText", {{"text", text}});
    }

    // Every body the page has received so far, by URL (the network domain's own record).
    std::vector<std::pair<std::string, std::string>> Bodies() {
        // The address comes with one event and the end of loading with a later one. The map is a
        // member, so a response that started before one call can still be matched in the next.
        for (const auto& e : B().TakeEvents("Network.responseReceived"))
            urls_[e["params"]["requestId"].get<std::string>()] =
                e["params"]["response"]["url"].get<std::string>();
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : B().TakeEvents("Network.loadingFinished")) {
            // Requests without a known address are skipped, and so are those for recordings.
            auto url = urls_.find(e["params"]["requestId"].get<std::string>());
            if (url == urls_.end() || url->second.find("/exam/api/recording") != std::string::npos)
                continue;
            try {
                json r = B().Command("Network.getResponseBody", {{"requestId", url->first}});
                // Bodies delivered as base64 are binary and are not searched for text.
                if (!r.value("base64Encoded", false))
                    out.emplace_back(url->second, r.value("body", ""));
            } catch (const std::exception&) {
                // A body the browser no longer holds: nothing to read.
            }
        }
        return out;
    }

    std::unique_ptr<DashSite> site_;
    std::unique_ptr<Browser> browser_;
    int64_t teacher_ = 0;
    std::map<std::string, std::string> urls_;
};

TEST_F(DashboardGrading, ShortAndSpokenAnswersAreGradedByHandAndTheReleasedScoreIsSeen) {
    // From here the database holds a published paper, and the examinee needs nothing but login and
    // code to start.
    const Published paper = Publish();
    const int64_t single = paper.questions[0], essay = paper.questions[1],
                  spoken = paper.questions[2];

    // The examinee answers on the exam page and hands in.
    B().Navigate(site_->Url("/exam/"));
    Until("!document.getElementById('view-login').hidden");
    // requestSubmit() runs the form's validation and its submit handler, which submit() would
    // bypass.
    B().Eval("(() => { document.getElementById('login-name').value = 's4001';"
             " document.getElementById('login-code').value = " +
             JsText(paper.codes.at("s4001")) +
             "; document.getElementById('login-form').requestSubmit(); })()");
    const std::string start =
        "#paper-list li[data-paper=\"" + std::to_string(paper.id) + "\"] button.start";
    Until("document.querySelector(" + JsText(start) + ")");
    Click(start);
    // Waits for the visible view and for the page script's own state, since the attempt is read
    // from that state next.
    Until("!document.getElementById('view-paper').hidden && paper.open");
    // Kept for the check of the stored score, after the browser has left this page.
    const int64_t attempt = B().Eval("paper.attempt.id").get<int64_t>();
    // Goes to a question through its navigation button and waits until it is visible, so the next
    // step does not act on a hidden field.
    auto show = [&](int64_t id) {
        Click("#nav-buttons button[data-q=\"" + std::to_string(id) + "\"]");
        Until("!document.getElementById('q-" + std::to_string(id) + "').hidden");
    };
    const std::string qs = "#q-" + std::to_string(single);
    show(single);
    // The choice is found by its text and not by its place: an attempt stores its own layout with
    // an order of the options.
    B().Eval("[...document.querySelectorAll('" + qs +
             " .choices label')].find(l => l.querySelector('.text').textContent === 'red')"
             ".querySelector('input').click()");
    show(essay);
    Type("#q-" + std::to_string(essay) + " textarea", "Our school is old. It has a big garden.");
    show(spoken);
    const std::string qp = "#q-" + std::to_string(spoken);
    Click(qp + " .record-button");
    // The first click starts the recording and the second ends it. Waiting for 00:02 makes it long
    // enough for the duration check when the teacher plays it.
    Until("document.querySelector(" + JsText(qp + " .rec-status") +
          ").textContent.includes('00:02')");
    Click(qp + " .record-button");
    Until("!document.querySelector(" + JsText(qp + " .mine") + ").hidden");
    // Both the displayed state and the queue of the saver must be done, so that the hand-in starts
    // with the answers and the recording already sent.
    Until("document.getElementById('save-status').dataset.state === 'saved' && saver.count() === 0",
          15000);
    Click("#handin");
    Until("document.getElementById('handin-dialog').open");
    Click("#handin-confirm");
    Until("!document.getElementById('view-closed').hidden");
    // What the exam page received until now (its bodies go with the page).
    const std::vector<std::pair<std::string, std::string>> before = Bodies();

    // The other examinee handed in without a word: nothing of his waits for a teacher.
    {
        auto c = site_->Db().Acquire();
        auto e = c->QueryOne("SELECT id FROM examinees WHERE login = 's4002'", {});
        const int64_t now = NowMs();
        // The attempt began 20 minutes ago and ends in 10, which adds up to the paper's 1800
        // seconds. The layout lists the three questions, with two options for the choice and none
        // for the others.
        c->Exec("INSERT INTO attempts (paper_id, examinee_id, seed, layout, started_at, deadline,"
                " max_score) VALUES (?, ?, 1, ?, ?, ?, 8000)",
                {paper.id, std::stoll(*(*e)[0]),
                 json::array({{{"q", single}, {"o", {0, 1}}},
                              {{"q", essay}, {"o", json::array()}},
                              {{"q", spoken}, {"o", json::array()}}})
                     .dump(),
                 now - 20 * 60000, now + 10 * 60000});
        const auto other = static_cast<int64_t>(c->LastInsertId());
        // The one answer is B where the key is A, so this attempt ends with 0 of 8. The other two
        // questions get no answer row.
        c->Exec("INSERT INTO answers (attempt_id, question_id, seq, value, saved_at)"
                " VALUES (?, ?, 1, 'B', ?)",
                {other, single, now});
        // The attempt is closed after its answer is stored, so that the answer is there when the
        // attempt is scored.
        site_->Db().Transaction(
            [&](site::DbConnection& t) { site::CloseAttempt(t, other, "submitted", now); });
    }

    // The teacher closes the paper and grades by hand.
    DashboardLogin(B(), *site_, "wang", "teach-pass-2");
    Click("nav [data-tab=papers]");
    const std::string row = "#paper-rows tr[data-id=\"" + std::to_string(paper.id) + "\"]";
    Until("document.querySelector(" + JsText(row + " button.open") + ")");
    Click(row + " button.open");
    // Waits for the right paper, its loaded results and the visible panel; the click alone does
    // not mean that the data have arrived.
    Until("paper.id === " + std::to_string(paper.id) +
          " && results.data && !document.getElementById('paper-results').hidden");
    // A native confirm dialog would halt the page's script. The replacement lasts until the next
    // navigation, so it covers the closing and the release below.
    B().Eval("window.confirm = () => true");
    Click("#paper-close");
    // The paper's data and the results each carry the state, and both have to show the closing
    // before the texts are read.
    Until("paper.data.state === 'closed' && results.data && results.data.paper.state === 'closed'");
    // The two are the short and the spoken answer of s4001. The choice needs no teacher, and the
    // empty answers of s4002 are not counted.
    EXPECT_EQ(Text("#grading-progress"), "0 of 2 graded");
    EXPECT_EQ(Text("#results-status"),
              "The scores are not final yet: 2 answers are still to be graded.");
    EXPECT_TRUE(B().Eval("document.getElementById('results-release').disabled").get<bool>());

    // The short answer: shown as text, given points and a comment.
    Click("#grading-questions tr[data-question=\"" + std::to_string(essay) + "\"] button.grade");
    const std::string card = "#grading-answers .answer-card[data-login=\"s4001\"]";
    // The question's number is checked as well as the card, because a card with the same login
    // exists for each question.
    Until("results.question === " + std::to_string(essay) + " && document.querySelector(" +
          JsText(card) + ")");
    EXPECT_EQ(Text(card + " .answer"), "Our school is old. It has a big garden.");
    // The second card belongs to s4002. His empty answer is shown, yet the progress below counts
    // to one.
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#grading-answers .answer-card').length").get<int>(),
        2);
    // The teacher does see the marked texts, which also proves that the marks are stored and that
    // the search at the end looks for something real.
    EXPECT_EQ(
        Text("#grading-key"),
        "Reference answer: REFERENCE-MARK a short description\nExplanation: ANALYSIS-MARK short");
    Type(card + " input[name=points]", "2.5");
    Type(card + " textarea[name=comment]", "Clear; say more about the garden.");
    Click(card + " button.save-grade");
    Until("document.querySelector(" + JsText(card) + ").dataset.graded === '1'");
    EXPECT_EQ(Text("#grading-qprogress"), "1 of 1 graded");
    EXPECT_EQ(Text("#grading-progress"), "1 of 2 graded");
    // Tests the beginning only, because the time of grading follows.
    EXPECT_EQ(Text(card + " .grade-status").rfind("Graded by wang at ", 0), 0u);
    EXPECT_EQ(
        Text("#grading-questions tr[data-question=\"" + std::to_string(essay) + "\"] td.progress"),
        "1 of 1 graded");
    // 2 points for the choice and 2.5 for the short answer. The note stays as long as the spoken
    // answer has no grade.
    EXPECT_EQ(Text("#result-rows tr[data-login=\"s4001\"] td.score"), "4.5 / 8 (to grade)");

    // The spoken answer: its recording plays in the page.
    Click("#grading-questions tr[data-question=\"" + std::to_string(spoken) + "\"] button.grade");
    Until("results.question === " + std::to_string(spoken) + " && document.querySelector(" +
          JsText(card + " audio") + ")");
    // A readyState of 1 means that the duration is known. It must exceed one second, as about two
    // were recorded.
    Until("(() => { const a = document.querySelector(" + JsText(card + " audio") +
              "); return a.readyState >= 1 && a.duration > 1; })()",
          15000);
    B().Eval("document.querySelector(" + JsText(card + " audio") + ").play()");
    // A moving position shows that the sound really plays and that play() was not merely accepted.
    Until("document.querySelector(" + JsText(card + " audio") + ").currentTime > 0.3", 15000);
    B().Screenshot("grading-spoken");
    Type(card + " input[name=points]", "3");
    Click(card + " button.save-grade");
    Until("document.querySelector(" + JsText(card) + ").dataset.graded === '1'");
    EXPECT_EQ(Text("#grading-progress"), "2 of 2 graded");
    {
        // 2000 for the choice, 2500 for the short answer and 3000 for the spoken one make 7500
        // thousandths. The columns come back as text and are compared as such.
        auto c = site_->Db().Acquire();
        auto a = c->QueryOne("SELECT score, graded FROM attempts WHERE id = ?", {attempt});
        ASSERT_TRUE(a);
        EXPECT_EQ(*(*a)[0], "7500");
        EXPECT_EQ(*(*a)[1], "1");
    }

    // The results, final once the last answer is graded, with their table, histogram and
    // statistics; released with the answers.
    Until("results.data && results.data.paper.final");
    EXPECT_EQ(Text("#result-rows tr[data-login=\"s4001\"] td.score"), "7.5 / 8");
    EXPECT_EQ(Text("#results-status"), "The scores are final; they are not released yet.");
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#result-rows tr[data-attempt]').length").get<int>(),
        2);
    EXPECT_EQ(
        B().Eval("document.querySelectorAll('#results-histogram svg rect.bar').length").get<int>(),
        10);
    // Ten bars for tenths of the full score: 0 of 8 falls into the first, and 7.5 of 8, or 93.75
    // percent, into the last.
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#results-histogram rect.bar')]"
                       ".map(r => Number(r.dataset.count))"),
              json::array({1, 0, 0, 0, 0, 0, 0, 0, 0, 1})); // 0 of 8 and 7.5 of 8
    EXPECT_EQ(B().Eval("document.querySelectorAll('#stat-rows tr').length").get<int>(), 3);
    // A was chosen by s4001 and B by s4002, and nobody left the question out.
    EXPECT_EQ(Text("#stat-rows tr[data-question=\"" + std::to_string(single) + "\"] .options"),
              "A 1 · B 1 · none 0");
    // Sorted by score, best first.
    Click("#result-head th[data-sort=score]");
    // The best score is expected on top after this second click on the same column.
    Click("#result-head th[data-sort=score]");
    EXPECT_EQ(
        B().Eval("[...document.querySelectorAll('#result-rows tr')].map(r => r.dataset.login)"),
        json::array({"s4001", "s4002"}));
    // Filtered by a part of the login.
    B().Eval("(() => { const f = document.getElementById('results-filter');"
             " f.elements.q.value = '4002'; f.dispatchEvent(new Event('input')); })()");
    EXPECT_EQ(
        B().Eval("[...document.querySelectorAll('#result-rows tr')].map(r => r.dataset.login)"),
        json::array({"s4002"}));
    EXPECT_EQ(Text("#results-count"), "1 of 2 shown");
    // Clears the filter again. Setting the value from a script raises no event, so the input event
    // is sent by hand.
    B().Eval("(() => { const f = document.getElementById('results-filter');"
             " f.elements.q.value = ''; f.dispatchEvent(new Event('input')); })()");
    // Fetched from inside the page, so that the request carries the teacher's session cookie.
    json xlsx = B().Eval("fetch(document.getElementById('results-xlsx').href).then(r =>"
                         " [r.status, r.headers.get('Content-Type')])");
    EXPECT_EQ(xlsx, json::array({200, "application/vnd.openxmlformats-officedocument."
                                      "spreadsheetml.sheet"}));
    B().Screenshot("results");
    // Set before the release is clicked, because the release is expected to include the correct
    // answers and explanations.
    B().Eval("document.getElementById('results-show-answers').checked = true");
    Click("#results-release");
    Until("results.data.paper.resultsReleased");
    EXPECT_EQ(Text("#results-status"),
              "The scores are final and released to the examinees, with the correct answers "
              "and the explanations.");

    // The printed results, one page per examinee.
    Click("#results-print-all");
    // One sheet for each of the two examinees, the one with 0 points included.
    Until("!document.getElementById('view-results-print').hidden && "
          "document.querySelectorAll('#results-sheets .result-sheet').length === 2");
    B().Eval("document.getElementById('results-sheet-keys').click()");
    B().Screenshot("results-print");
    Click("#results-sheet-back");

    // The examinee sees the score, his points, the comment and the answers.
    B().Navigate(site_->Url("/exam/"));
    const std::string see =
        "#paper-list li[data-paper=\"" + std::to_string(paper.id) + "\"] button.result";
    // No new login is made here: the examinee's session has to outlast the teacher's login in the
    // same browser.
    Until("document.querySelector(" + JsText(see) + ")");
    Click(see);
    Until("!document.getElementById('view-result').hidden");
    // The same total as in the teacher's table, converted from the stored 7500 of 8000.
    EXPECT_EQ(Text("#result-score"), "Your score: 7.5 of 8");
    EXPECT_EQ(Text("#result-questions li[data-question=\"" + std::to_string(essay) + "\"] .earned"),
              "2.5 of 3 points");
    EXPECT_EQ(
        Text("#result-questions li[data-question=\"" + std::to_string(essay) + "\"] .comment"),
        "Teacher's comment: Clear; say more about the garden.");
    // The key is shown as its letter with the text of the option, though the database holds just
    // the letter.
    EXPECT_EQ(Text("#result-questions li[data-question=\"" + std::to_string(single) + "\"] .key"),
              "Correct answer: A. red");
    B().Screenshot("examinee-result");

    // Nothing the exam page received before the release held a key or an explanation.
    size_t examBodies = 0;
    // These bodies were collected right after the hand-in. Those received since then may contain
    // the marks and are not part of the list.
    for (const auto& [url, body] : before) {
        if (url.find("/exam/") == std::string::npos)
            continue;
        ++examBodies;
        for (const auto& secret : kSecrets)
            EXPECT_EQ(body.find(secret), std::string::npos) << url;
    }
    // An empty list would pass the loop unnoticed, so at least six bodies from the exam pages must
    // have been searched.
    EXPECT_GT(examBodies, 5u);
}

} // namespace
} // namespace th::test
