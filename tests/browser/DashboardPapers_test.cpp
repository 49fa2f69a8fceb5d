// A teacher in the dashboard, in headless chromium: his own questions only, no teachers'
// accounts, and a paper built in the Papers tab from questions of every kind and a draw, the
// key that does not fit its kind flagged, published, its access codes shown once, printable
// and downloaded as CSV. Screenshots under the build tree.
#include "tests/browser/DashClient.h"
#include "tests/browser/DashPaperUi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace th::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
const std::string kAdminPassword = "Sch00l-exam-9";
// The suite setup gives the teacher's account this password and the tests log in with it, so both
// sides must keep using the one constant.
const std::string kTeacherPassword = "teach-pass-8";

// Milliseconds since the Unix epoch, the unit in which the paper's opening and closing times are
// given.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits on \n and strips one trailing \r, so CRLF and LF files give the same result. Empty lines
// are dropped: "a\r\n\r\nb\r\n" gives "a" and "b". Quotes are not looked at, so a field with a
// line break inside would count as two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

// One site serves the whole suite while each test gets its own browser, so questions and papers
// left by one test are there for the next. The first test expects exactly ten questions in the
// teacher's bank; a test that adds some for him has to run after it.
class DashboardPapers : public ::testing::Test {
protected:
    // The order matters: the administrator must exist before his session can import the examinees,
    // and both accounts must exist before their ids are read. An ASSERT that fails here returns at
    // once and leaves the ids at 0.
    static void SetUpTestSuite() {
        site_ = new DashSite();
        DashClient admin(*site_);
        ASSERT_EQ(admin.FirstUse("admin", kAdminPassword, kAdminPassword), 303);
        // Two classes; the paper goes to one of them.
        const std::string csv = "Login,Name,Class\r\n"
                                "p101,=Zhang \"San\",Class 1\r\np102,Li Si,Class 1\r\n"
                                "p103,Wang Wu,Class 1\r\np201,Zhao Liu,Class 2\r\n";
        // The first name in the list starts with an equals sign and holds quotes on purpose: the
        // check of the downloaded codes looks for exactly this name, escaped.
        auto r = admin.PostFile("dashboard.examineeimport", {{"csrf", admin.PageToken(), "", ""},
                                                             {"file", csv, "l.csv", "text/csv"}});
        ASSERT_EQ(r->status, 200) << r->body;
        auto c = site_->Db().Acquire();
        site::UserChange change;
        change.password = kTeacherPassword;
        change.canUpload = true;
        // 100 << 20 is 104857600 bytes, the space limit that the teacher's overview later shows as
        // "/ 100.0M".
        site::SetUser(*c, "liu", change, 100 << 20);
        // The ids are kept for the tests, which pass them to AddQuestionOf to say whose bank a
        // question goes into.
        teacher_ = site::FindUser(*c, "liu")->id;
        admin_ = site::FindUser(*c, "admin")->id;
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    // The language is fixed because the tests compare English texts of the page; the first test
    // switches to Chinese only at its very end.
    void SetUp() override {
        browser_ = std::make_unique<Browser>(std::string(TH_BINARY_DIR) + "/artefacts/dashboard");
        browser_->SetLanguage("en-US,en");
    }
    Browser& B() { return *browser_; }
    // ASSERT in a helper leaves only the helper: after a wait that fails, the test is marked as
    // failed but its next lines still run.
    void Until(const std::string& expression) {
        ASSERT_TRUE(PageUntil(B(), expression)) << "never true: " << expression;
    }

    static inline DashSite* site_ = nullptr;
    static inline int64_t teacher_ = 0, admin_ = 0;
    std::unique_ptr<Browser> browser_;
};

TEST_F(DashboardPapers, ATeacherBuildsPublishesAndPrintsCodes) {
    SampleMedia m = MakeSampleMedia(site_->Dir() + "/media");
    struct Q {
        std::string title, type;
        std::vector<std::string> options;
        std::string answer;
        std::vector<std::string> media;
        double points;
    };
    // The types are, in order, single choice, multiple choice, true/false, fill in the blank,
    // question and answer, and speaking. The order is relied on below: ids[i] belongs to kinds[i],
    // and the editor's points are compared as one list.
    const std::vector<Q> kinds = {
        {"Listen: which tone is higher?", "单选", {"A. low", "B. high"}, "B", {m.mp3}, 2},
        {"Which are colours?", "多选", {"A. red", "B. table", "C. blue"}, "AC", {}, 3},
        {"Water boils at 100 °C at sea level.", "判断", {}, "对", {}, 1},
        {"The capital of China is ____.", "填空", {}, "Beijing|北京", {}, 2},
        {"Describe the clip.", "问答", {}, "", {m.mp4}, 5},
        {"Read the sentence aloud.", "口语", {}, "", {}, 4},
    };
    std::vector<int64_t> ids;
    for (const Q& q : kinds)
        ids.push_back(
            site_->AddQuestionOf(teacher_, q.title, q.type, q.options, q.answer, q.media));
    // The key E names an option that does not exist, since there are only A and B. The bank takes
    // the question all the same; the mismatch is expected to show once it is picked for a paper.
    const int64_t bad =
        site_->AddQuestionOf(teacher_, "A key among no options", "单选", {"A. yes", "B. no"}, "E");
    // Keys alternate: statements 0 and 2 are true, 1 is false. With the boiling water question the
    // teacher then has four of this type, and ten questions in all: six kinds, the bad key and
    // these three.
    for (int i = 0; i < 3; ++i)
        site_->AddQuestionOf(teacher_, "Pool statement " + std::to_string(i), "判断", {},
                             i % 2 ? "错" : "对");
    // An eleventh question with another owner, there to prove that the teacher's count and list
    // leave it out.
    site_->AddQuestionOf(admin_, "The administrator's own question", "单选", {"A. x", "B. y"}, "A");

    DashboardLogin(B(), *site_, "liu", kTeacherPassword);
    // No teachers' accounts for a teacher: the tab is hidden, the call refused.
    EXPECT_TRUE(B().Eval("getComputedStyle(document.querySelector('nav [data-tab=teachers]'))"
                         ".display === 'none'")
                    .get<bool>());
    // Hiding the tab only changes the page, so the call itself is made as well, with the teacher's
    // session, and the server has to answer 403.
    EXPECT_EQ(B().Eval("fetch(BASE + 'dashboard.teachers').then(r => r.status)").get<int>(), 403);
    EXPECT_EQ(B().Eval("document.getElementById('who').textContent").get<std::string>(),
              "liu (teacher)");
    // His own figures: his questions and space, not the site's disk.
    Until("document.getElementById('ov-questions').textContent === '10'");
    EXPECT_TRUE(B().Eval("document.getElementById('ov-space').textContent.endsWith('/ 100.0M')")
                    .get<bool>());
    EXPECT_TRUE(B().Eval("getComputedStyle(document.getElementById('ov-free').parentElement)"
                         ".display === 'none'")
                    .get<bool>());
    B().Screenshot("14-teacher-overview");
    // His own questions only.
    B().Eval("document.querySelector('nav [data-tab=questions]').click()");
    Until("document.querySelectorAll('#question-rows tr[data-id]').length === 10");
    // Read only after all ten rows are there; a half-filled list could lack the administrator's
    // title merely because it had not loaded yet.
    json titles = B().Eval("[...document.querySelectorAll('#question-rows td.qtext')]"
                           ".map(t => t.textContent)");
    EXPECT_EQ(std::find(titles.begin(), titles.end(), json("The administrator's own question")),
              titles.end());

    UiPaper paper;
    // The angle brackets and the ampersand must come through as plain text: the title is compared
    // with textContent on the print sheet and in the list, where markup would have swallowed
    // "<test>".
    paper.title = "Unit 3 <test> & quiz";
    paper.timeLimitMin = 45;
    // Both ends of the window come from one reading of the clock: it opened an hour ago and closes
    // in three hours, so the paper is open while the test runs.
    const int64_t now = NowMs();
    paper.opensAt = now - 3600 * 1000;
    paper.closesAt = now + 3 * 3600 * 1000;
    paper.classes = {"Class 1"};
    paper.playLimit = 2;
    paper.partialCredit = true;
    for (size_t i = 0; i < ids.size(); ++i)
        paper.picks.push_back({ids[i], kinds[i].title, kinds[i].points});
    // Picked last, so its single point ends the list of points checked below.
    paper.picks.push_back({bad, "A key among no options", 1});
    // The draw names its type "truefalse", while the questions it draws from were added to the
    // bank as 判断.
    paper.draws.push_back({"truefalse", 2, 1.5});

    B().Eval("document.querySelector('nav [data-tab=papers]').click()");
    Until("!document.getElementById('paper-list-box').hidden");
    B().Eval("document.getElementById('paper-new').click()");
    // A visible editor is not enough: the new paper must also have its id before the form is
    // filled.
    Until("!document.getElementById('paper-editor').hidden && paper.id > 0");
    std::vector<int64_t> problems = FillPaperEditor(B(), paper);
    // Of the seven picked questions only the one with the unfitting key may be reported.
    EXPECT_EQ(problems, std::vector<int64_t>{bad});
    // The editor shows what was saved: the flagged key, points, the draw and its pool.
    const std::string badRow = "#pick-rows tr[data-question=\"" + std::to_string(bad) + "\"]";
    Until("document.querySelector('" + badRow + "').classList.contains('problem')");
    EXPECT_NE(B().Eval("document.querySelector('" + badRow + " td.key').textContent")
                  .get<std::string>()
                  .find("⚠"),
              std::string::npos);
    EXPECT_NE(B().Eval("document.getElementById('paper-problems').textContent").get<std::string>(),
              "");
    EXPECT_EQ(B().Eval("document.querySelectorAll('#pick-rows tr.problem').length").get<int>(), 1);
    // Number() turns each field's text into a value, so "2" and "2.0" would compare equal. The
    // draw's points are not in this list, as its row is in a different table.
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#pick-rows input.points')]"
                       ".map(i => Number(i.value))")
                  .dump(),
              "[2,3,1,2,5,4,1]");
    // The draw's pool: the true/false questions of his bank.
    EXPECT_GE(std::stoi(B().Eval("document.querySelector('#draw-rows td.available').textContent")
                            .get<std::string>()),
              3);
    EXPECT_EQ(B().Eval("document.getElementById('paper-form').elements.opensAt.value")
                  .get<std::string>()
                  .size(),
              16u); // YYYY-MM-DDTHH:MM, read back from the stored milliseconds
    EXPECT_TRUE(B().Eval("document.querySelector('#paper-classes input[value=\"Class 1\"]').checked"
                         " && !document.querySelector('#paper-classes input[value=\"Class 2\"]')"
                         ".checked")
                    .get<bool>());
    B().Screenshot("10-paper-editor");

    // Publishing is refused while the key does not fit; without that question it goes through.
    B().Eval("window.confirm = () => true; document.getElementById('paper-publish').click()");
    // The confirm dialog was replaced by a function that returns true, as a real one would block
    // the page's script with nobody to answer it. The second click on publish below relies on the
    // same replacement.
    Until("document.getElementById('message').classList.contains('error')");
    EXPECT_EQ(B().Eval("paper.data.state").get<std::string>(), "draft");
    // The last button in the row's actions takes the question out of the paper; the wait that
    // follows makes sure the row is gone before publishing is tried again.
    B().Eval("document.querySelector('" + badRow + " td.actions button:last-child').click()");
    Until("!document.querySelector('" + badRow + "')");
    B().Eval("document.getElementById('paper-publish').click()");
    // paper.data is tested first so that the expression gives false, not an error, if it is empty
    // while the page is polled.
    Until("paper.data && paper.data.state === 'published'");
    // Once published, the paper is closed to changes: the bank to pick from is hidden and the
    // title field is locked.
    EXPECT_TRUE(B().Eval("document.getElementById('paper-bank').hidden").get<bool>());
    EXPECT_TRUE(
        B().Eval("document.querySelector('#paper-form input[name=title]').disabled").get<bool>());

    // Codes for the three examinees of Class 1, shown once.
    B().Eval("document.getElementById('codes-new').click()");
    Until("!document.getElementById('codes-shown').hidden");
    // Each entry is a pair of login and code, kept to be compared with the downloaded file.
    json codes = B().Eval("[...document.querySelectorAll('#code-rows tr')].map(r => "
                          "[r.dataset.login, r.querySelector('td.code').textContent])");
    ASSERT_EQ(codes.size(), 3u) << codes;
    for (const auto& c : codes) {
        EXPECT_TRUE(c[0] == "p101" || c[0] == "p102" || c[0] == "p103") << c;
        const std::string code = c[1];
        EXPECT_EQ(code.size(), 8u);
        EXPECT_EQ(code.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
    }
    B().Screenshot("11-paper-codes");
    // The CSV made in the page: a header and one row per examinee, the name quoted and kept
    // from being read as a formula.
    const std::string downloads = site_->Dir() + "/downloads";
    fs::create_directories(downloads);
    // Must come before the click: it sends the file to the test's own folder and, with
    // eventsEnabled, turns on the download events waited for below.
    B().Command("Browser.setDownloadBehavior",
                {{"behavior", "allow"}, {"downloadPath", downloads}, {"eventsEnabled", true}},
                true);
    B().Eval("document.getElementById('codes-csv').click()");
    json begun = B().WaitEvent("Browser.downloadWillBegin");
    const std::string name = begun["params"].value("suggestedFilename", "");
    EXPECT_EQ(name, "codes-" + std::to_string(B().Eval("paper.id").get<int64_t>()) + ".csv");
    json progress;
    // Progress events repeat while the file is being written. The loop also ends on a cancelled
    // download, so the state is checked before the file is opened.
    do
        progress = B().WaitEvent("Browser.downloadProgress");
    while (progress["params"].value("state", "") == "inProgress");
    ASSERT_EQ(progress["params"].value("state", ""), "completed");
    // Opened as binary so that the byte order mark and the line ends arrive unchanged.
    std::ifstream in(downloads + "/" + name, std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = Lines(csv);
    ASSERT_EQ(lines.size(), 4u) << csv;
    // The file starts with the UTF-8 byte order mark, EF BB BF, by which spreadsheet programs
    // recognise the encoding.
    EXPECT_EQ(lines[0], "\xEF\xBB\xBF\"login\",\"name\",\"class\",\"code\",\"paper\",\"opens\","
                        "\"closes\",\"time limit (min)\"");
    // The imported name =Zhang "San" comes out with an apostrophe in front, each quote doubled,
    // and quotes around the whole field.
    EXPECT_NE(csv.find("\"p101\",\"'=Zhang \"\"San\"\"\",\"Class 1\""), std::string::npos) << csv;
    for (const auto& c : codes)
        EXPECT_NE(csv.find("\"" + c[1].get<std::string>() + "\""), std::string::npos) << csv;
    EXPECT_TRUE(
        B().Eval("document.getElementById('codes-csv').href.startsWith('blob:')").get<bool>());
    // The print view: one slip each, the page's own parts out of the way.
    B().Eval("document.getElementById('codes-print').click()");
    Until("!document.getElementById('view-codes').hidden");
    EXPECT_EQ(B().Eval("document.querySelectorAll('#sheet-slips .slip').length").get<int>(), 3);
    EXPECT_TRUE(B().Eval("document.getElementById('view-app').hidden").get<bool>());
    EXPECT_EQ(B().Eval("document.getElementById('sheet-title').textContent").get<std::string>(),
              paper.title);
    // Print media is emulated only for the screenshot; the empty value sets the page back to
    // normal before the test goes on.
    B().Command("Emulation.setEmulatedMedia", {{"media", "print"}});
    B().Screenshot("12-paper-codes-print");
    B().Command("Emulation.setEmulatedMedia", {{"media", ""}});
    B().Eval("document.getElementById('sheet-back').click()");
    Until("!document.getElementById('view-app').hidden");

    // Back in the list and in again: the codes are gone from the page, and asking again makes
    // none (every examinee has one).
    B().Eval("document.getElementById('paper-back').click()");
    Until("document.querySelector('#paper-rows tr[data-state=published]')");
    EXPECT_EQ(B().Eval("document.querySelector('#paper-rows tr[data-state=published] td.qtext')"
                       ".textContent")
                  .get<std::string>(),
              paper.title);
    B().Screenshot("13-papers-list");
    B().Eval("document.querySelector('#paper-rows tr[data-state=published] button.open').click()");
    Until("!document.getElementById('paper-editor').hidden");
    EXPECT_TRUE(B().Eval("document.getElementById('codes-shown').hidden").get<bool>());
    // Hiding the box would not be enough: the rows with the codes must be gone from the document
    // too.
    EXPECT_EQ(B().Eval("document.querySelectorAll('#code-rows tr').length").get<int>(), 0);
    B().Eval("document.getElementById('codes-new').click()");
    Until("document.getElementById('message').textContent === "
          "'Every examinee of these classes has a code already.'");
    // Nobody has started yet.
    Until("document.querySelector('#result-rows td[colspan]')");
    EXPECT_EQ(B().Eval("window.hacked === undefined").get<bool>(), true);

    // In Chinese the same editor.
    B().Eval("document.getElementById('lang').click()");
    // The tab's label shows that the switch has happened, and the paper's state that the open
    // editor was translated with it.
    Until("document.querySelector('nav [data-tab=papers]').textContent === '试卷'");
    Until("document.getElementById('paper-state').textContent === '已发布'");
}

// The uploader's link to the examinees' photos, pressed by a teacher: the login there leads
// back to the list.
TEST_F(DashboardPapers, TheUploadersExamineeLinkOpensForATeacher) {
    // Opened without logging in first, so the page has to show its login form and the hint for
    // teachers.
    B().Navigate(site_->Url("/students.html"));
    EXPECT_EQ(B().Eval("document.getElementById('message').textContent").get<std::string>(),
              "Log in to see the examinees.");
    EXPECT_TRUE(B().Eval("!document.getElementById('login-hint').hidden &&"
                         " document.getElementById('login-hint').textContent.includes('Teachers')")
                    .get<bool>());
    // Submitting the form loads a new page, so the call waits for that load; a plain Eval could go
    // on looking at the old one. requestSubmit, unlike submit, runs the form's validation and
    // submit handlers.
    B().EvalAndWaitLoad("(() => { const f = document.getElementById('login-form');"
                        " f.elements.username.value = 'liu'; f.elements.password.value = " +
                        JsText(kTeacherPassword) + "; f.requestSubmit(); return true; })()");
    // All four imported examinees, from both classes.
    Until("document.querySelectorAll('#view-students tr[data-login]').length === 4");
    EXPECT_EQ(B().Eval("location.pathname").get<std::string>(), "/students.html");
}

// What a story test of the examinee's side calls: one call from a logged-in page to a
// published paper with codes.
TEST_F(DashboardPapers, BuildAndPublishPaperGivesTheCodes) {
    const int64_t q = site_->AddQuestionOf(teacher_, "Helper's question", "判断", {}, "T");
    DashboardLogin(B(), *site_, "liu", kTeacherPassword);
    UiPaper paper;
    paper.title = "Helper's paper";
    // Class 2 has a single examinee, p201, so exactly one code is expected.
    paper.classes = {"Class 2"};
    paper.picks = {{q, "Helper's question", 2}};
    UiPublished p = BuildAndPublishPaper(B(), paper);
    EXPECT_GT(p.paperId, 0);
    // An ASSERT, because the next line reads the first entry and must not do so on an empty map.
    ASSERT_EQ(p.codes.size(), 1u);
    EXPECT_EQ(p.codes.begin()->first, "p201");
    // Reads the stored row as well, so that the result does not rest on what the page reports. The
    // owner's id arrives as text and is converted before it is compared.
    auto c = site_->Db().Acquire();
    auto row = c->QueryOne("SELECT state, owner_id FROM papers WHERE id = ?", {p.paperId});
    ASSERT_TRUE(row);
    EXPECT_EQ(*(*row)[0], "published");
    EXPECT_EQ(std::stoll(*(*row)[1]), teacher_);
}

} // namespace
} // namespace th::test
