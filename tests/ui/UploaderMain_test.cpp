// The uploader's main window, login page and media-question upload page against the exam-site
// peer, offscreen, with the questions answered by a scripted prompt.
#include "common/KeyValueUtility.h"
#include "common/Shell.h"
#include "common/Tasks.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/UploadScenario.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraUpload.h"
#include "uploader/ui/FrmDuplicate.h"
#include "uploader/ui/FrmFeatures.h"
#include "uploader/ui/FrmLogin.h"
#include "uploader/ui/FrmMain.h"
#include "uploader/ui/FrmUpload.h"
#include "uploader/ui/FrmUploadPhoto.h"
#include "uploader/ui/FrmUploaded.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <mutex>

namespace {
using testsupport::Child;
using testsupport::PeerAnswer;
using th::Prompt;
using uploaderui::TfrmMain;

// Drives the uploader's window the way a user would: fields are typed into, buttons clicked, and
// the pages, the recorded prompts and the requests counted by the peer are checked afterwards.
// Tests go through the page accessors, which create the window on first use, then LogIn,
// UploadPage and RunUpload. Login and upload finish after the click has returned, so the helpers
// run the event loop until the page is idle again. The scenario supplies the server, account and
// files, and the prompt answers questions from its script.
class UploaderWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        th::SetDispatcher(&dispatcher);
        // The handler records the address instead of opening it, so no browser starts. It captures
        // this, so it must be removed before the fixture goes away.
        th::SetShellOpenHandler([this](const std::string& t) {
            std::lock_guard lock(m);
            opened.push_back(t);
        });
    }
    void TearDown() override {
        // The order matters: the window goes first, while the prompt it points to still exists.
        // Running tasks are then awaited before the handlers they might use are removed, and calls
        // still queued in the dispatcher are drained last.
        window.reset();
        TNWTaskThread::WaitAll();
        th::SetShellOpenHandler(nullptr);
        th::SetDispatcher(nullptr);
        dispatcher.ProcessPending();
    }
    // Created on first use, so a test can store settings or change the environment before the
    // window reads them. Later calls return the same window.
    TfrmMain& Window() {
        if (!window) {
            window = std::make_unique<TfrmMain>(&prompt);
            window->show();
        }
        return *window;
    }
    uploaderui::TfrmLogin& Login() { return *Child<uploaderui::TfrmLogin>(Window(), "frmLogin1"); }
    uploaderui::TfrmFeatures& Features() {
        return *Child<uploaderui::TfrmFeatures>(Window(), "frmFeature");
    }
    uploaderui::TfrmUpload& Upload() {
        return *Child<uploaderui::TfrmUpload>(Window(), "frmUpload");
    }
    uploaderui::TfrmUploaded& Summary() {
        return *Child<uploaderui::TfrmUploaded>(Window(), "frmUploaded");
    }
    uploaderui::TfrmUploadPhoto& Photos() {
        return *Child<uploaderui::TfrmUploadPhoto>(Window(), "frmUploadPhoto");
    }
    // Overwrites all three login fields, so a loop can call it again without clearing anything
    // first.
    void Type(const std::string& host, const std::string& user, const std::string& password) {
        Child<QLineEdit>(Login(), "lbledtHost")->setText(QString::fromStdString(host));
        Child<QLineEdit>(Login(), "edtEmail")->setText(QString::fromStdString(user));
        Child<QLineEdit>(Login(), "edtPassword")->setText(QString::fromStdString(password));
    }
    // Clicks login and waits until the reply was handled.
    void ClickLogin() {
        // The button is disabled as soon as a login starts and enabled again once the reply was
        // handled, so its state serves as the end signal. qWaitFor keeps processing events, which
        // lets the reply reach the page.
        Child<QPushButton>(Login(), "btnLogin")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return Child<QPushButton>(Login(), "btnLogin")->isEnabled();
        })) << "login did not end";
    }
    // Needs a peer that accepts the login. A failed ASSERT leaves only this helper, not the
    // calling test; the prompt's texts are printed because they usually say why the login was
    // refused.
    void LogIn() {
        Type(s.TypedServer(), s.User(), s.Password());
        ClickLogin();
        ASSERT_TRUE(Features().isVisible()) << ::testing::PrintToString(prompt.Texts());
    }
    // Enters through the feature page's button rather than showing the page directly, because the
    // page is initialised on that path. Call LogIn first, so that there is an account to show.
    uploaderui::TfrmUpload& UploadPage() {
        Child<QToolButton>(Features(), "btnUploadMedia")->click();
        return Upload();
    }
    // Starts a run with the scenario's files and waits until it has ended.
    void RunUpload() {
        // Works on the page's widgets directly, so it can also start a run while another page
        // covers this one: click() needs an enabled button, not a visible one.
        auto& page = Upload();
        Child<QLineEdit>(page, "editQuestionTemplate")
            ->setText(QString::fromStdString(s.templateFile));
        Child<QLineEdit>(page, "edtFilesRoot")->setText(QString::fromStdString(s.mediaRoot));
        Child<QPushButton>(page, "Button1")->click();
        // Busy must already be true when the click returns, or the wait would end before the run
        // did. The limit is 60 seconds instead of Qt's default of 5, as a run includes parsing,
        // transcoding and transfers.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.Busy(); }, 60000)) << "run did not end";
    }
    // Returns a copy taken under the lock, so the caller can index it while the handler may still
    // add entries.
    std::vector<std::string> Opened() {
        std::lock_guard lock(m);
        return opened;
    }
    // Looks for a part of a text, for messages whose full wording varies. An empty part matches
    // any text, so it only requires that at least one prompt was shown.
    bool HasText(const std::string& part) {
        for (const auto& t : prompt.Texts())
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }

    testsupport::UploadScenario s;
    thui::QtDispatcher dispatcher;
    // Yes is the answer when a test scripts none, which lets a run pass its questions without
    // further setup.
    testsupport::ScriptedPrompt prompt{th::Prompt::Answer::Yes};
    // Declared after the scenario, dispatcher and prompt. Members are destroyed in reverse order,
    // so the window would still go before them.
    std::unique_ptr<TfrmMain> window;
    std::mutex m;
    // Guarded by m. It grows over the whole test and is not cleared between steps.
    std::vector<std::string> opened;
};

// ---- main window

TEST_F(UploaderWindowTest, FirstStartShowsTheLoginPageWithEmptyFields) {
    TfrmMain& w = Window();
    EXPECT_EQ(w.windowTitle(), QString("Veranexa本地工具"));
    EXPECT_EQ(w.size(), QSize(1034, 646));
    EXPECT_TRUE(Login().isVisible());
    // The accessors find these pages although none was visited, so the pages exist from the start
    // and are merely hidden.
    for (QWidget* page :
         std::initializer_list<QWidget*>{&Features(), &Upload(), &Summary(), &Photos()})
        EXPECT_FALSE(page->isVisible());
    EXPECT_TRUE(Child<QLineEdit>(Login(), "edtEmail")->text().isEmpty());
    EXPECT_TRUE(Child<QLineEdit>(Login(), "lbledtHost")->text().isEmpty());
    EXPECT_EQ(Child<QLabel>(Login(), "lblVersion")->text(), QString("v2.0"));
    // Tab order: user name, password, button, then the address.
    auto next = [](QWidget* from) {
        // The focus chain is a ring that also holds labels, containers and widgets of hidden
        // pages, so these are skipped. The comparison with from ends the walk after one full round
        // when nothing else can take the focus.
        QWidget* n = from->nextInFocusChain();
        // What Tab reaches: visible widgets that take focus by Tab.
        while (n != from && (!(n->focusPolicy() & Qt::TabFocus) || !n->isVisible()))
            n = n->nextInFocusChain();
        return n;
    };
    EXPECT_EQ(next(Child<QLineEdit>(Login(), "edtEmail")),
              Child<QLineEdit>(Login(), "edtPassword"));
    EXPECT_EQ(next(Child<QLineEdit>(Login(), "edtPassword")),
              Child<QPushButton>(Login(), "btnLogin"));
    EXPECT_EQ(next(Child<QPushButton>(Login(), "btnLogin")),
              Child<QLineEdit>(Login(), "lbledtHost"))
        << next(Child<QPushButton>(Login(), "btnLogin"))->metaObject()->className() << " "
        << next(Child<QPushButton>(Login(), "btnLogin"))->objectName().toStdString();
}

// The values are stored before the first call of Login(), because that call creates the window.
TEST_F(UploaderWindowTest, StoredSettingsFillTheFields) {
    TNCRegistryKeyValue::SetKeyValue("vramediauploaderkey", "13800000000", true);
    TNCRegistryKeyValue::SetKeyValue("vramediauploaderip", "192.168.1.5:5858", true);
    EXPECT_EQ(Child<QLineEdit>(Login(), "edtEmail")->text(), QString("13800000000"));
    EXPECT_EQ(Child<QLineEdit>(Login(), "lbledtHost")->text(), QString("192.168.1.5:5858"));
}

TEST_F(UploaderWindowTest, PagesSwitchAndTheUploadPageIsInitialisedOnEveryVisit) {
    LogIn();
    EXPECT_FALSE(Login().isVisible());
    // The address is kept to show later that a second visit reuses this page instead of building a
    // new one.
    uploaderui::TfrmUpload* page = &Upload();
    UploadPage();
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(Features().isVisible());
    EXPECT_EQ(Child<QLabel>(*page, "lblName")->text(), QString("张老师"));
    EXPECT_EQ(Child<QLabel>(*page, "lblEmail")->text(), QString::fromStdString(s.User()));
    EXPECT_EQ(Child<QLabel>(*page, "lblSpaceUsed")->text(), QString("可用1.0G, 已用0B, 剩余1.0G"));
    // Emptied on purpose: the name can only reappear below if the second visit fills the header
    // again.
    Child<QLabel>(*page, "lblName")->clear();
    Child<QPushButton>(*page, "btnBacktoFeatureList")->click();
    EXPECT_TRUE(Features().isVisible());
    EXPECT_FALSE(page->isVisible());
    UploadPage(); // init runs again, on the same page
    EXPECT_EQ(&Upload(), page);
    EXPECT_EQ(Child<QLabel>(*page, "lblName")->text(), QString("张老师"));
    Child<QPushButton>(*page, "btnBacktoFeatureList")->click();
    Child<QToolButton>(Features(), "btnUploadPhoto")->click();
    EXPECT_TRUE(Photos().isVisible());
    Child<QPushButton>(Photos(), "btnBackFeatureList")->click();
    EXPECT_TRUE(Features().isVisible());
}

// ---- login page

TEST_F(UploaderWindowTest, AnEmptyFieldMakesTheButtonDoNothing) {
    // Each round leaves out one field: the address, then the user name, then the password.
    for (auto fields :
         {std::vector<std::string>{"", "u", "p"}, {"h:1", "", "p"}, {"h:1", "u", ""}}) {
        Type(fields[0], fields[1], fields[2]);
        Child<QPushButton>(Login(), "btnLogin")->click();
        // A started login would have disabled the button by now, so an enabled one directly after
        // the click means none began.
        EXPECT_TRUE(Child<QPushButton>(Login(), "btnLogin")->isEnabled());
    }
    EXPECT_EQ(s.peer->Count("clientapi.login"), 0u);
    EXPECT_TRUE(prompt.Texts().empty());
}

TEST_F(UploaderWindowTest, LoginOutcomes) {
    // Shown both for the code login-failed and for an empty error text. Other server texts are
    // shown as they came, such as "账号已停用", except codes with a message of their own, such as
    // norights.
    const std::string failed = "登录失败，请检查您的用户名和密码是否输入正确，然后再试";
    struct Case {
        const char* name;
        PeerAnswer answer;
        std::string message;
    } cases[] = {
        {"login-failed", PeerAnswer::Json(R"({"status":"error","error":"login-failed"})"), failed},
        {"empty text", PeerAnswer::Json(R"({"status":"error","error":""})"), failed},
        {"own text", PeerAnswer::Json(R"({"status":"error","error":"账号已停用"})"), "账号已停用"},
        // The server's trouble is named, so that nobody resets a correct password.
        {"status 500", PeerAnswer::Json("{}", 500), "服务器回答了 HTTP 500"},
        {"status 502", PeerAnswer::Text("Bad Gateway", 502), "服务器回答了 HTTP 502"},
        {"no rights", PeerAnswer::Json(R"({"status":"error","error":"norights"})"),
         "您的账号权限不允许执行上传音视频功能，请升级您的账户到专业版或企业版"},
    };
    for (const auto& c : cases) {
        // Without clearing, the messages of earlier cases would remain and the comparison with a
        // list of exactly one text would fail from the second case on.
        prompt.Clear();
        s.peer->SetAnswer("clientapi.login", c.answer);
        Type(s.TypedServer(), s.User(), s.Password());
        ClickLogin();
        EXPECT_EQ(prompt.Texts(), (std::vector<std::string>{c.message})) << c.name;
        EXPECT_TRUE(Login().isVisible()) << c.name;
        EXPECT_EQ(Child<QPushButton>(Login(), "btnLogin")->text(), QString("登录")) << c.name;
    }
    // None of the failed logins may have stored the address; only a successful one does, as the
    // address test below shows.
    EXPECT_FALSE(TNCRegistryKeyValue::HasKey("vramediauploaderip"));
}

TEST_F(UploaderWindowTest, TheIndicatorShowsOnlyWhileALoginRuns) {
    auto& login = Login();
    EXPECT_FALSE(Child<uploaderui::TActivityIndicator>(login, "indicator")->isVisible());
    EXPECT_FALSE(Child<uploaderui::TActivityIndicator>(login, "indicator")->animate());
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"error","error":"账号已停用"})");
    // The delay keeps the login running while the indicator is checked. The button is clicked
    // directly because ClickLogin would return only after the reply.
    slow.delay = std::chrono::milliseconds(300);
    s.peer->SetAnswer("clientapi.login", slow);
    Type(s.TypedServer(), s.User(), s.Password());
    Child<QPushButton>(login, "btnLogin")->click();
    EXPECT_TRUE(Child<uploaderui::TActivityIndicator>(login, "indicator")->isVisible());
    EXPECT_TRUE(Child<uploaderui::TActivityIndicator>(login, "indicator")->animate());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Child<QPushButton>(login, "btnLogin")->isEnabled(); }));
    EXPECT_EQ(prompt.Texts(), std::vector<std::string>{"账号已停用"});
    EXPECT_FALSE(Child<uploaderui::TActivityIndicator>(login, "indicator")->isVisible());
    EXPECT_FALSE(Child<uploaderui::TActivityIndicator>(login, "indicator")->animate());
}

TEST_F(UploaderWindowTest, NetworkFailureIsAFailedLogin) {
    // Nothing listens on port 1: the client reports a failure without a text.
    Type("127.0.0.1:1", s.User(), s.Password());
    ClickLogin();
    // Only the number of messages is checked, not the wording, as the failure carries no text from
    // a server.
    ASSERT_EQ(prompt.Texts().size(), 1u);
    EXPECT_TRUE(Login().isVisible());
}

TEST_F(UploaderWindowTest, UpdateQuestion) {
    const std::string question = "您当前使用的是老版本， 需要更新才能进行操作， 现在下载更新吗？";
    s.peer->SetAnswer("clientapi.login",
                      PeerAnswer::Json(R"({"status":"error","error":"need-new-version"})"));
    Type(s.TypedServer(), s.User(), s.Password());
    // The same reply is given to both logins, so only the scripted answer decides whether the
    // download address is opened.
    prompt.answers = {Prompt::Answer::No};
    ClickLogin();
    EXPECT_EQ(prompt.Texts(), (std::vector<std::string>{question}));
    EXPECT_TRUE(Opened().empty());
    EXPECT_TRUE(Child<QPushButton>(Login(), "btnLogin")->isEnabled());
    prompt.answers = {Prompt::Answer::Yes};
    ClickLogin();
    // The list covers both attempts. One entry therefore shows that No opened nothing and Yes
    // opened the address once.
    EXPECT_EQ(Opened(),
              (std::vector<std::string>{
                  "https://files.example.com/tools/veranexa-batch-upload-video-audio.zip"}));
}

TEST_F(UploaderWindowTest, TheTypedAddressIsNormalisedForTheSiteAndStoredAsTyped) {
    // After a failed login the site links open the normalised address of that server.
    struct Case {
        std::string typed, site;
    } cases[] = {
        {"127.0.0.1:1", "http://127.0.0.1:1/"},
        {"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
        {"https://127.0.0.1:1", "https://127.0.0.1:1/"},
    };
    for (const auto& c : cases) {
        Type(c.typed, s.User(), s.Password());
        ClickLogin();
        Login().Label1Click();
        Login().lbl1Click();
        // Each of the two links adds one entry, and entries of earlier cases stay in the list, so
        // the last two belong to this case.
        EXPECT_EQ(Opened().back(), c.site) << c.typed;
        EXPECT_EQ(Opened()[Opened().size() - 2], c.site) << c.typed;
    }
    LogIn();
    // The setting keeps the text without scheme or slash, so the field shows next time what the
    // user typed. BaseURL holds the normalised form used for requests.
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue("vramediauploaderip"), s.TypedServer());
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue("vramediauploaderkey"), s.User());
    EXPECT_EQ(uploader::BaseURL(), "http://" + s.TypedServer() + "/");
}

// ---- media-question upload page

TEST_F(UploaderWindowTest, ChoosingTheTemplateFillsTheMediaRoot) {
    LogIn();
    auto& page = UploadPage();
    prompt.openNames = {s.templateFile};
    Child<QPushButton>(page, "BitBtn1")->click();
    EXPECT_EQ(Child<QLineEdit>(page, "editQuestionTemplate")->text().toStdString(), s.templateFile);
    // The root becomes the template's own folder, with a trailing slash. A folder picked by hand
    // below is taken over without one.
    EXPECT_EQ(Child<QLineEdit>(page, "edtFilesRoot")->text().toStdString(), s.mediaRoot + "/");
    prompt.folders = {s.folders.dir() / "other"};
    Child<QPushButton>(page, "BitBtn2")->click();
    // Picking a folder changes only the root; the dependency runs one way, from template to root.
    EXPECT_EQ(Child<QLineEdit>(page, "editQuestionTemplate")->text().toStdString(), s.templateFile);
    EXPECT_EQ(Child<QLineEdit>(page, "edtFilesRoot")->text().toStdString(),
              s.folders.dir() / "other");
    prompt.openNames = {std::nullopt}; // cancelled: nothing changes
    Child<QPushButton>(page, "BitBtn1")->click();
    EXPECT_EQ(Child<QLineEdit>(page, "edtFilesRoot")->text().toStdString(),
              s.folders.dir() / "other");
}

TEST_F(UploaderWindowTest, WholeRunFromTheTemplateToTheSummary) {
    LogIn();
    auto& page = UploadPage();
    int dialogs = 0;
    // Stands in for running the dialog modally, which would wait for a user. The handler inspects
    // the dialog, clicks a button and returns the result that click set.
    page.execDuplicate = [&](uploaderui::TfrmDuplicate& d) {
        ++dialogs;
        EXPECT_EQ(Child<QLabel>(d, "lblTip")->text(),
                  QString("共4道试题， 其中1道试题已存在题库中， 请选择导入方式"));
        EXPECT_EQ(Child<QPushButton>(d, "Button1")->text(), QString("确认导入3题"));
        Child<QPushButton>(d, "Button1")->click();
        return d.result();
    };
    RunUpload();
    EXPECT_EQ(dialogs, 1);
    const std::string warning = "请不要上传色情、危害国家安全、宗教等非法音视频文件， "
                                "一经发现，将无条件删除所有文件，并永久性禁用账户";
    // An ASSERT, because the next lines index the first two texts and must not run on a shorter
    // list. The exact number is checked after them, so a wrong text is reported first.
    ASSERT_GE(prompt.Texts().size(), 2u);
    EXPECT_EQ(prompt.Texts()[0], warning);
    EXPECT_EQ(prompt.Texts()[1], "成功识别出4道题, 其中有1道题在文档中存在重复，如下：\n\r"
                                 "第3题：听力一 。\n\r是否继续导入？");
    EXPECT_EQ(prompt.Texts().size(), 2u) << ::testing::PrintToString(prompt.Texts());
    // Four questions were parsed. Index 3 is missing because it is the one already in the bank;
    // index 2, the third question, repeats another in the template and is still imported since the
    // prompt was answered with Yes.
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.receiver->Transfers().size(), 3u);
    EXPECT_EQ(s.ReceivedMp4(), 1);

    // The summary page covers the upload page; the fields are empty, the page idle.
    TfrmMain& w = Window();
    ASSERT_TRUE(Summary().isVisible());
    EXPECT_FALSE(page.isVisible());
    QString tip = Child<QLabel>(Summary(), "lblTip")->text();
    EXPECT_TRUE(tip.startsWith(
        // Three imported: the bank duplicate was left out.
        QString::fromStdString("文件：" + s.templateFile + ", 成功上传了 3 个试题 3 个文件 共 ")))
        << tip.toStdString();
    // The total size before this space depends on the transcoded file, so only the text around it
    // is compared.
    EXPECT_TRUE(tip.endsWith(' '));
    // The summary is centred in the window (and wraps when long).
    QLabel* summary = Child<QLabel>(Summary(), "lblTip");
    // The same rounding as the page's layout is needed here: an odd difference in width gives a
    // half pixel.
    EXPECT_EQ(summary->x(), qRound((w.width() - summary->width()) / 2.0));
    EXPECT_TRUE(summary->alignment() & Qt::AlignHCenter);
    EXPECT_TRUE(Child<QLineEdit>(page, "editQuestionTemplate")->text().isEmpty());
    EXPECT_TRUE(Child<QLineEdit>(page, "edtFilesRoot")->text().isEmpty());
    EXPECT_TRUE(Child<QPushButton>(page, "Button1")->isEnabled());
    // isVisibleTo asks whether the bar would show if the page did. Plain isVisible would be false
    // anyway, because the summary covers the page.
    EXPECT_FALSE(Child<QProgressBar>(page, "pbProgress")->isVisibleTo(&page));
    // The used space grew and the header followed.
    EXPECT_NE(Child<QLabel>(page, "lblSpaceUsed")->text(), QString("可用1.0G, 已用0B, 剩余1.0G"));

    Child<QPushButton>(Summary(), "Button1")->click(); // "继续上传"
    EXPECT_TRUE(page.isVisible());
    EXPECT_FALSE(Summary().isVisible());
}

TEST_F(UploaderWindowTest, ImportAllAndNoBankDuplicates) {
    LogIn();
    auto& page = UploadPage();
    // The second choice imports the bank duplicate as well, so index 3 joins the three of the
    // previous test.
    page.execDuplicate = [&](uploaderui::TfrmDuplicate& d) {
        Child<QPushButton>(d, "Button2")->click(); // "全部导入"
        return d.result();
    };
    RunUpload();
    EXPECT_EQ(s.peer->ImportedIndexes(), (std::vector<int>{0, 1, 2, 3}));

    // A template without bank duplicates shows no dialog and no duplicate list.
    s.peer->SetQuestions({{"甲", {"a.mp3"}, false}});
    // Drops the first run's texts, so the recognised count found below can only come from the
    // second run.
    prompt.Clear();
    int dialogs = 0;
    // Only counts calls. The returned value has no effect on the result, since the test expects no
    // call at all.
    page.execDuplicate = [&](uploaderui::TfrmDuplicate&) { return ++dialogs, 2; };
    RunUpload();
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(HasText("成功识别出1道题"));
    EXPECT_TRUE(Summary().isVisible());
}

TEST_F(UploaderWindowTest, RemarksAskFirstAndTheDuplicateListIsNotShown) {
    s.peer->SetParseMessage("<ul><li>第2题缺少答案</li></ul>");
    LogIn();
    auto& page = UploadPage();
    // Ok answers the warning about forbidden content, which comes first in a run; Cancel then
    // answers the question with the remarks.
    prompt.answers = {Prompt::Answer::Ok, Prompt::Answer::Cancel};
    RunUpload();
    // Two texts, not three: the template still holds a repeated question, but the remarks take the
    // place of that list.
    ASSERT_EQ(prompt.Texts().size(), 2u);
    EXPECT_EQ(prompt.Texts()[1],
              "成功识别4道题， 请确认检查下面的信息：\n\r <ul><li>第2题缺少答案</li></ul>");
    EXPECT_EQ(prompt.Questions()[1].buttons, Prompt::Buttons::OkCancel);
    EXPECT_EQ(s.peer->Count("importquestion.checkHaveDuplicate"), 0u);
    EXPECT_TRUE(Child<QPushButton>(page, "Button1")->isEnabled());
    EXPECT_EQ(Child<QLineEdit>(page, "editQuestionTemplate")->text().toStdString(),
              s.templateFile); // kept
}

// Breaks one step of the run per case, in the order parse, duplicate check, needed files, upload
// token, import. Each case names the request that would have come next, to prove that the run
// stopped there.
TEST_F(UploaderWindowTest, FailuresLeaveThePageIdleWithTheirMessage) {
    struct Case {
        const char* name;
        // The request whose answer is replaced. Empty means the peer answers normally and the
        // scripted prompt answers end the run instead.
        std::string task;
        PeerAnswer answer;
        std::vector<Prompt::Answer> answers;
        std::string message;
        // Empty for the import, the last request, where nothing follows that could be counted.
        const char* notCalled;
    } cases[] = {
        {"parse answer no JSON",
         "importquestion.parserfile",
         PeerAnswer::Text("<html>"),
         {},
         "不正确的返回数据：<html>",
         "importquestion.checkHaveDuplicate"},
        {"parse refused",
         "importquestion.parserfile",
         PeerAnswer::Json(R"({"status":"error","error":"模板格式不正确"})"),
         {},
         "模板格式不正确",
         "importquestion.checkHaveDuplicate"},
        {"no questions",
         "importquestion.parserfile",
         PeerAnswer::Json(R"({"status":"ok","count":0,"token":"t","message":"","duplicates":[]})"),
         {},
         "没有在您的试题模板中解析出任何试题，请检查您的文件是否符合格式标准，请修改后再试",
         "importquestion.checkHaveDuplicate"},
        {"in-template duplicates refused",
         "",
         {},
         {Prompt::Answer::Ok, Prompt::Answer::No},
         "是否继续导入？",
         "importquestion.checkHaveDuplicate"},
        {"duplicate check refused",
         "importquestion.checkHaveDuplicate",
         PeerAnswer::Json(R"({"status":"error","error":"dup-check-failed"})"),
         {},
         "dup-check-failed",
         "importquestion.fetchneeduploads"},
        {"duplicate check no answer",
         "importquestion.checkHaveDuplicate",
         PeerAnswer::Text("", 502),
         {},
         "",
         "importquestion.fetchneeduploads"},
        {"needed files refused",
         "importquestion.fetchneeduploads",
         PeerAnswer::Json(R"({"status":"error","error":"no-files"})"),
         {},
         "no-files",
         "importquestion.getUploadToken"},
        {"token refused",
         "importquestion.getUploadToken",
         PeerAnswer::Json(R"({"status":"error","error":"denied"})"),
         {},
         "生成上传链接",
         "importquestion.import"},
        {"import refused",
         "importquestion.import",
         PeerAnswer::Json(R"({"status":"error","error":"bank-full"})"),
         {},
         "试题上传失败： bank-full",
         ""},
    };
    LogIn();
    auto& page = UploadPage();
    page.execDuplicate = [](uploaderui::TfrmDuplicate& d) {
        Child<QPushButton>(d, "Button1")->click();
        return d.result();
    };
    for (const auto& c : cases) {
        // Removes the previous case's failure; otherwise the run would stop at that earlier step
        // again.
        s.peer->ClearOverrides();
        if (!c.task.empty())
            s.peer->SetAnswer(c.task, c.answer);
        prompt.Clear();
        prompt.answers.assign(c.answers.begin(), c.answers.end());
        // The peer counts over all cases, and earlier ones may have reached this request, so the
        // number is compared with its value before the run instead of with zero.
        size_t before = *c.notCalled ? s.peer->Count(c.notCalled) : 0;
        RunUpload();
        EXPECT_FALSE(page.Busy()) << c.name;
        EXPECT_TRUE(Child<QPushButton>(page, "Button1")->isEnabled()) << c.name;
        EXPECT_FALSE(Child<QLabel>(page, "lblTip")->isVisibleTo(&page)) << c.name;
        EXPECT_FALSE(Summary().isVisible()) << c.name;
        // A failed run keeps the chosen files so the user can try again; only a successful one
        // empties the fields.
        EXPECT_EQ(Child<QLineEdit>(page, "editQuestionTemplate")->text().toStdString(),
                  s.templateFile)
            << c.name;
        EXPECT_TRUE(HasText(c.message))
            << c.name << ": " << ::testing::PrintToString(prompt.Texts());
        if (*c.notCalled) {
            EXPECT_EQ(s.peer->Count(c.notCalled), before) << c.name;
        }
    }
}

TEST_F(UploaderWindowTest, CancellingTheDuplicateDialogEndsTheRun) {
    LogIn();
    auto& page = UploadPage();
    page.execDuplicate = [](uploaderui::TfrmDuplicate& d) {
        Child<QPushButton>(d, "Button3")->click();
        return d.result();
    };
    RunUpload();
    // The cancellation is reported as the last message, and the run ends before asking which files
    // are needed.
    EXPECT_EQ(prompt.Texts().back(), "您已取消导入");
    EXPECT_EQ(s.peer->Count("importquestion.fetchneeduploads"), 0u);
}

TEST_F(UploaderWindowTest, StartChecksFocusTheirField) {
    LogIn();
    auto& page = UploadPage();
    Child<QLineEdit>(page, "editQuestionTemplate")->clear();
    Child<QPushButton>(page, "Button1")->click();
    // The empty field is checked before the content warning, so the user sees no prompt, only the
    // cursor in the field to fill.
    EXPECT_TRUE(Child<QLineEdit>(page, "editQuestionTemplate")->hasFocus());
    EXPECT_TRUE(prompt.Texts().empty());
    Child<QLineEdit>(page, "editQuestionTemplate")->setText(QString::fromStdString(s.templateFile));
    Child<QLineEdit>(page, "edtFilesRoot")
        ->setText(QString::fromStdString(s.folders.dir() / "missing"));
    Child<QPushButton>(page, "Button1")->click();
    // The folder cannot be listed: the system's text in an error box, nothing started.
    ASSERT_EQ(prompt.Questions().size(), 1u);
    // The error is the only prompt, so the folder is read before the content warning and before
    // any request to the server.
    EXPECT_EQ(prompt.Questions()[0].kind, Prompt::Kind::Error);
    EXPECT_FALSE(page.Busy());
    EXPECT_EQ(s.peer->Count("importquestion.parserfile"), 0u);
}

TEST_F(UploaderWindowTest, MissingTranscoderThatCannotBeDownloadedStopsTheRun) {
    // No ffmpeg anywhere, and the download address answers 404.
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    std::string oldPath = path ? path : "";
    setenv("PATH", (s.folders.dir() / "nobin").c_str(), 1);
    TNCRegistryKeyValue::SetKeyValue("vraffmpegurl", "http://127.0.0.1:1/ffmpeg", true);
    // A digest of the right length, 64 hex digits, so the setting itself is well formed and the
    // download is what fails.
    TNCRegistryKeyValue::SetKeyValue("vraffmpegsha256", std::string(64, 'a'), true);
    LogIn();
    auto& page = UploadPage();
    page.execDuplicate = [](uploaderui::TfrmDuplicate& d) {
        Child<QPushButton>(d, "Button1")->click();
        return d.result();
    };
    RunUpload();
    // PATH belongs to the whole process, so it is restored before any check and later tests find
    // their programs again. A failed ASSERT inside LogIn or RunUpload leaves only that helper, so
    // this line is still reached.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(HasText("下载转码器失败: 下载失败，可能的原因是不正确的下载地址"));
    EXPECT_TRUE(HasText("没有可用的转码工具"));
    // The transcoder is needed before the upload token is requested, so a run without one sends no
    // files.
    EXPECT_EQ(s.peer->Count("importquestion.getUploadToken"), 0u);
    EXPECT_FALSE(Summary().isVisible());
}
} // namespace
