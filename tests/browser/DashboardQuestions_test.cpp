// The question list as a teacher reads it, in headless chromium: each question's options, key
// and explanation, its media in the element that plays them (an audio file in an audio player)
// with name, length and size, the search by words of the title, sizes in the uploader's form,
// and the page's icon. Screenshots under the build tree.
#include "tests/browser/DashClient.h"
#include "tests/browser/DashPaperUi.h"

#include <gtest/gtest.h>

namespace th::test {
namespace {

using json = nlohmann::json;
const std::string kAdminPassword = "Sch00l-exam-9";
const std::string kTeacherPassword = "teach-pass-7";

class DashboardQuestions : public ::testing::Test {
protected:
    void SetUp() override {
        site_ = std::make_unique<DashSite>();
        DashClient admin(*site_);
        ASSERT_EQ(admin.FirstUse("admin", kAdminPassword, kAdminPassword), 303);
        auto c = site_->Db().Acquire();
        site::UserChange change;
        change.password = kTeacherPassword;
        change.canUpload = true;
        site::SetUser(*c, "zhao", change, 100 << 20);
        teacher_ = site::FindUser(*c, "zhao")->id;
        browser_ = std::make_unique<Browser>(std::string(TH_BINARY_DIR) + "/artefacts/dashboard");
        browser_->SetLanguage("en-US,en");
    }
    Browser& B() { return *browser_; }
    void Until(const std::string& expression) {
        ASSERT_TRUE(PageUntil(B(), expression)) << "never true: " << expression;
    }
    // A question with its explanation, and its media named as the template named them.
    int64_t Question(const std::string& title, const std::string& type,
                     const std::vector<std::string>& options, const std::string& answer,
                     const std::string& analysis, const std::vector<std::string>& media = {},
                     const std::vector<std::string>& names = {}) {
        const int64_t id = site_->AddQuestionOf(teacher_, title, type, options, answer, media);
        auto c = site_->Db().Acquire();
        c->Exec("UPDATE questions SET analysis = ? WHERE id = ?", {analysis, id});
        for (size_t i = 0; i < names.size(); ++i)
            c->Exec("UPDATE question_media SET name = ? WHERE question_id = ? AND position = ?",
                    {names[i], id, static_cast<int64_t>(i)});
        return id;
    }
    std::string Row(int64_t id, const std::string& inner) {
        return "document.querySelector('#question-rows tr[data-id=\"" + std::to_string(id) +
               "\"] " + inner + "')";
    }

    std::unique_ptr<DashSite> site_;
    int64_t teacher_ = 0;
    std::unique_ptr<Browser> browser_;
};

TEST_F(DashboardQuestions, ATeacherReadsOptionsKeyExplanationAndMedia) {
    SampleMedia m = MakeSampleMedia(site_->Dir() + "/media");
    const int64_t listen = Question(
        "听录音，选择你听到的单词 (listening)", "单选", {"A. apple", "B. banana", "C. cherry"}, "B",
        "录音中说的是 banana。", {m.mp3}, {"C:\\课件\\第一单元\\banana.mp3"});
    const int64_t clip = Question("Watch the clip and name the colour", "问答", {}, "green",
                                  "The square is green.", {m.mp4}, {"clip.mp4"});
    const int64_t plain = Question("Water boils at 100 °C.", "判断", {}, "对", "");

    DashboardLogin(B(), *site_, "zhao", kTeacherPassword);
    B().Eval("document.querySelector('nav [data-tab=questions]').click()");
    Until(Row(listen, "audio") + " && " + Row(clip, "video"));

    // Options with their letters, the key and the explanation.
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#question-rows tr[data-id=\"" +
                       std::to_string(listen) + "\"] ol.options li')].map(li => li.textContent)")
                  .dump(),
              R"(["A. apple","B. banana","C. cherry"])");
    EXPECT_EQ(B().Eval(Row(listen, "td.key") + ".textContent"), "B");
    EXPECT_EQ(B().Eval(Row(listen, ".analysis") + ".textContent"),
              "Explanation: 录音中说的是 banana。");
    EXPECT_EQ(B().Eval(Row(plain, ".analysis") + " === null"), true) << "none, no empty line";
    EXPECT_EQ(B().Eval(Row(plain, "td.key") + ".textContent"), "对");

    // An audio file plays in an audio player (no video box), a clip in a video element; each
    // with its name, and its length once the element has read it.
    EXPECT_EQ(B().Eval(Row(listen, "td.media video") + " === null"), true);
    EXPECT_EQ(B().Eval(Row(listen, ".media-name") + ".textContent"), "banana.mp3");
    EXPECT_EQ(B().Eval(Row(clip, ".media-name") + ".textContent"), "clip.mp4");
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(m.mp3));
    char sizeText[32];
    std::snprintf(sizeText, sizeof sizeText, "%.1fK", static_cast<double>(bytes) / 1024);
    Until(Row(listen, ".media-facts") + ".textContent === 'duration 0:02 · " + sizeText + "'");
    Until(Row(clip, ".media-facts") + ".textContent.startsWith('duration 0:02 · ')");
    B().Screenshot("questions-teacher");

    // Words of the title find it, in either language; the count says how many.
    for (const auto& [query, id] :
         std::vector<std::pair<std::string, int64_t>>{{"单词", listen}, {"colour", clip}}) {
        B().Eval("(() => { const f = document.getElementById('question-search');"
                 " f.elements.q.value = " +
                 JsText(query) + "; f.requestSubmit(); return true; })()");
        Until("document.querySelectorAll('#question-rows tr').length === 1 && " + Row(id, "") +
              " !== null");
        EXPECT_EQ(B().Eval("document.getElementById('question-count').textContent"), "1 found");
    }
    EXPECT_EQ(B().Eval("document.querySelector('#question-search input').placeholder"),
              "Words of the title, e.g. 听力 or listening");

    // The same in Chinese.
    B().Eval("document.getElementById('lang').click()");
    B().Eval("(() => { const f = document.getElementById('question-search');"
             " f.elements.q.value = ''; f.requestSubmit(); return true; })()");
    Until("document.querySelectorAll('#question-rows tr').length === 3 && " +
          Row(listen, ".analysis") + ".textContent.startsWith('解析')");
    B().Screenshot("questions-teacher-zh");

    // Sizes in the uploader's form; the page's icon comes from the server itself.
    B().Eval("document.querySelector('nav [data-tab=overview]').click()");
    Until("document.getElementById('ov-space').textContent.endsWith('/ 100.0M')");
    json icon = B().Eval("fetch(document.querySelector('link[rel=icon]').href)"
                         ".then(r => [r.status, r.headers.get('content-type')])");
    EXPECT_EQ(icon[0], 200);
    EXPECT_EQ(icon[1].get<std::string>().rfind("image/svg+xml", 0), 0u) << icon;
    EXPECT_EQ(B().Eval("new URL(document.querySelector('link[rel=icon]').href).origin ==="
                       " location.origin"),
              true);
}

} // namespace
} // namespace th::test
