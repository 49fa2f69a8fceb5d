// The uploader's duplicate dialog, transcoder download dialog and language loading, offscreen.
#include "common/KeyValueUtility.h"
#include "common/Tasks.h"
#include "common/Tr.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/UploadScenario.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/core/Transcoder.h"
#include "uploader/core/UrlDownLoad.h"
#include "uploader/ui/FrmDownloadFFmpeg.h"
#include "uploader/ui/FrmDuplicate.h"
#include "uploader/ui/Language.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

namespace {
using testsupport::Child;
namespace fs = std::filesystem;
using uploaderui::TfrmDuplicate;

// Takes a copy, so the dialog's own list stays as it is. Used where the order of the ignored
// questions does not matter.
std::vector<int32_t> Sorted(std::vector<int32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- duplicate dialog

TEST(TfrmDuplicate, ThreeQuestionsTwoInTheBank) {
    TfrmDuplicate dlg;
    // Three questions of which two exist already: 3 - 2 = 1 is left for the confirm button.
    dlg.Prepare(3, {{0, "甲"}, {2, "丙"}});
    EXPECT_EQ(Child<QLabel>(dlg, "lblTip")->text(),
              QString("共3道试题， 其中2道试题已存在题库中， 请选择导入方式"));
    EXPECT_EQ(Child<QPushButton>(dlg, "Button1")->text(), QString("确认导入1题"));
    EXPECT_TRUE(Child<QPushButton>(dlg, "Button1")->isEnabled());
    // Ends the test on a wrong count, because topLevelItem() gives null for a row that is not
    // there.
    ASSERT_EQ(Child<QTreeWidget>(dlg, "ListView1")->topLevelItemCount(), 2);
    // Rows unchecked, numbered from 1 as the template numbers its questions (the server counts
    // from 0), all left out at first.
    EXPECT_EQ(Child<QTreeWidget>(dlg, "ListView1")->topLevelItem(0)->text(0), QString("第1题"));
    EXPECT_EQ(Child<QTreeWidget>(dlg, "ListView1")->topLevelItem(1)->text(1), QString("丙"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Child<QTreeWidget>(dlg, "ListView1")->topLevelItem(i)->checkState(0),
                  Qt::Unchecked);
    // The list holds the server's numbers, counted from 0, and not the ones shown in the rows.
    EXPECT_EQ(Sorted(dlg.ignoreIndex), (std::vector<int32_t>{0, 2}));
}

// Ticking a row takes its question out of ignoreIndex and unticking puts it back. The button's
// number is the total less the ignored ones, and at 0 the button is disabled.
TEST(TfrmDuplicate, CheckingRowsFollowsTheConfirmButton) {
    TfrmDuplicate dlg;
    dlg.Prepare(2, {{0, "甲"}, {1, "乙"}});
    EXPECT_EQ(Child<QPushButton>(dlg, "Button1")->text(), QString("确认导入0题"));
    EXPECT_FALSE(Child<QPushButton>(dlg, "Button1")->isEnabled());
    // Valid only until the next Prepare(), which rebuilds the rows.
    QTreeWidgetItem* row = Child<QTreeWidget>(dlg, "ListView1")->topLevelItem(1);
    row->setCheckState(0, Qt::Checked);
    EXPECT_EQ(Child<QPushButton>(dlg, "Button1")->text(), QString("确认导入1题"));
    EXPECT_TRUE(Child<QPushButton>(dlg, "Button1")->isEnabled());
    EXPECT_EQ(dlg.ignoreIndex, (std::vector<int32_t>{0}));
    // Twice on and off again: no duplicate entries.
    row->setCheckState(0, Qt::Unchecked);
    row->setCheckState(0, Qt::Checked);
    row->setCheckState(0, Qt::Unchecked);
    // A handler that added on every untick without removing on the tick would leave 1 in the list
    // more than once.
    EXPECT_EQ(Sorted(dlg.ignoreIndex), (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(Child<QPushButton>(dlg, "Button1")->isEnabled());
    // Refilling does not run the handler: the list is rebuilt, not appended to.
    dlg.Prepare(2, {{0, "甲"}, {1, "乙"}});
    EXPECT_EQ(Sorted(dlg.ignoreIndex), (std::vector<int32_t>{0, 1}));
}

// The caller learns the choice from the result of exec() and the questions to leave out from
// ignoreIndex, so both are checked for each way of closing the dialog.
TEST(TfrmDuplicate, AnswersAndTheirResults) {
    struct Case {
        const char* name;
        std::function<void(TfrmDuplicate&)> act;
        // Cancel and Escape both give 2, not the 0 that QDialog uses for a rejected dialog, so
        // Escape has to go through the dialog's own handling.
        int result;
        // Importing everything empties the list even though no row was ticked; the other answers
        // leave it as it stood.
        std::vector<int32_t> ignore;
    } cases[] = {
        {"confirm", [](TfrmDuplicate& d) { Child<QPushButton>(d, "Button1")->click(); }, 6602, {4}},
        {"import all with nothing checked",
         [](TfrmDuplicate& d) { Child<QPushButton>(d, "Button2")->click(); },
         6601,
         {}},
        {"cancel", [](TfrmDuplicate& d) { Child<QPushButton>(d, "Button3")->click(); }, 2, {4}},
        {"escape", [](TfrmDuplicate& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 2, {4}},
    };
    for (const auto& c : cases) {
        TfrmDuplicate dlg;
        dlg.Prepare(3, {{4, "戊"}});
        // exec() blocks, so the action is queued first and runs inside the dialog's own event
        // loop.
        QTimer::singleShot(0, &dlg, [&] { c.act(dlg); });
        EXPECT_EQ(dlg.exec(), c.result) << c.name;
        EXPECT_EQ(dlg.ignoreIndex, c.ignore) << c.name;
    }
}

// ---- transcoder download dialog

// Serves /ffmpeg (a small "program"), /slow (sends a block, then holds) and 404 otherwise.
class DownloadServer {
public:
    // The routes are set before the thread starts to listen, and the port is bound here, so Url()
    // is right as soon as the constructor returns.
    DownloadServer() {
        srv_.Get("/ffmpeg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(content, "application/octet-stream");
        });
        srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Announces 1048576 bytes but delivers 4096, so the client keeps waiting for the rest
            // and the transfer stays open.
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The provider is called again with the count already
                                         // sent: at offset 0 it writes the block, at 4096 it
                                         // waits.
                                         if (offset == 0) {
                                             std::string block(4096, 'x');
                                             return sink.write(block.data(), block.size());
                                         }
                                         std::unique_lock lock(m_);
                                         cv_.wait_for(lock, std::chrono::seconds(20),
                                                      [this] { return released_; });
                                         // Returning false breaks off the response, so the client
                                         // never takes the short file for a complete one.
                                         return false;
                                     });
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    // A waiting /slow handler is released first; otherwise stopping and joining could take up to
    // its 20 seconds. The join is needed because destroying a running std::thread ends the
    // program.
    ~DownloadServer() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        srv_.stop();
        thread_.join();
    }
    // The path has to begin with a slash, as it is put straight after the port.
    std::string Url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Public, because the fixture computes the expected digest from the same bytes that the server
    // sends.
    std::string content = std::string(300000, 'f');

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_ and set once, so a handler that begins to wait only after the release returns
    // at once.
    bool released_ = false;
};

// Counts how often a download dialog is shown.
class DialogWatcher : public QObject {
public:
    // Installed on the application, the filter sees the events of every widget. That is needed
    // because the dialog is created inside the call under test and the test has no pointer to it.
    DialogWatcher() { qApp->installEventFilter(this); }
    ~DialogWatcher() override { qApp->removeEventFilter(this); }
    int shown = 0;
    // Stays at -1 until a download dialog has been hidden.
    int lastProgress = -1;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (auto* d = qobject_cast<uploaderui::TfrmDownloadFFmpeg*>(o)) {
            if (e->type() == QEvent::Show)
                ++shown;
            // Read at the Hide event, while the dialog and its bar still exist; after the call
            // they can no longer be asked.
            if (e->type() == QEvent::Hide)
                lastProgress = Child<QProgressBar>(*d, "pbProgress")->value();
        }
        // False lets the event go on to its receiver, so watching does not change the dialog.
        return false;
    }
};

// Sets up the one situation in which a download is needed: separate user folders, no transcoder to
// be found, and settings that name the local server and the digest of its file.
class DownloadDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        th::SetDispatcher(&dispatcher);
        // No ffmpeg on the path: only the downloaded transcoder counts.
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // This folder is not created, so a search along the path finds nothing. TearDown puts the
        // old path back, since the environment belongs to the whole process.
        setenv("PATH", (folders.dir() / "nobin").c_str(), 1);
        // FileSha256 reads a file, so the server's content is written to one first.
        SetSetting("vraffmpegsha256", uploader::FileSha256(Write("sha", server.content)));
        SetSetting("vraffmpegurl", server.Url("/ffmpeg"));
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        th::SetDispatcher(nullptr);
    }
    std::string Write(const std::string& name, const std::string& content) {
        std::string p = folders.dir() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static void SetSetting(const std::string& key, const std::string& value);
    // True means that the upload may go on: no file needed the transcoder, or it is there now.
    bool Check(const std::vector<std::string>& files) {
        return uploaderui::checkAndDownloadFFmpeg(nullptr, files, prompt);
    }

    testsupport::IsolatedUserFolders folders;
    thui::QtDispatcher dispatcher;
    testsupport::ScriptedPrompt prompt{th::Prompt::Answer::Yes};
    DownloadServer server;
    DialogWatcher watcher;
    std::string oldPath;
};

void DownloadDialogTest::SetSetting(const std::string& key, const std::string& value) {
    TNCRegistryKeyValue::SetKeyValue(key, value, true);
}

// The file names decide first: mp3 and mp4 in any letter case need no transcoder, while .MOV does.
TEST_F(DownloadDialogTest, NoDialogWhenNothingNeedsTheTranscoderOrItIsThere) {
    EXPECT_TRUE(Check({}));
    EXPECT_TRUE(Check({"a.MP4", "b.mp3", "c.Mp3"}));
    EXPECT_EQ(watcher.shown, 0);
    std::string exe = uploader::TranscoderDownloadPath();
    std::ofstream(exe) << "#!/bin/sh\n";
    // An executable file at the download path is enough; the same call would otherwise open the
    // dialog for clip.MOV.
    fs::permissions(exe, fs::perms::owner_all);
    EXPECT_TRUE(Check({"clip.MOV"}));
    EXPECT_EQ(watcher.shown, 0);
    EXPECT_TRUE(prompt.Texts().empty());
}

TEST_F(DownloadDialogTest, DownloadsWithProgressAndClosesByItself) {
    // The mp3 needs nothing, but one file that does is enough to start the download.
    EXPECT_TRUE(Check({"a.mp3", "clip.wav"}));
    EXPECT_EQ(watcher.shown, 1);
    EXPECT_EQ(watcher.lastProgress, 100);
    std::string exe = uploader::TranscoderDownloadPath();
    EXPECT_EQ(uploader::FileSha256(exe), uploader::FileSha256(Write("again", server.content)));
    // With nothing on the path, the transcoder found can only be the one just downloaded.
    EXPECT_EQ(uploader::TranscoderPath(), exe);
    EXPECT_TRUE(prompt.Texts().empty());
}

// A failed download gives exactly one message with its reason and leaves nothing under the
// transcoder's name, where the next call would find it.
TEST_F(DownloadDialogTest, FailuresShowTheirReasonAndLeaveNoTranscoder) {
    struct Case {
        const char* name;
        std::string url, sha, message;
    } cases[] = {
        {"404", server.Url("/missing"), "",
         "下载转码器失败: 下载失败，可能的原因是不正确的下载地址"},
        {"digest mismatch", server.Url("/ffmpeg"), std::string(64, '0'),
         "下载转码器失败: 下载的文件未通过校验，可能已损坏或被篡改，已删除"},
    };
    for (const auto& c : cases) {
        prompt.Clear();
        SetSetting("vraffmpegurl", c.url);
        // The settings last from one case to the next, so an empty sha keeps the digest that SetUp
        // stored.
        if (!c.sha.empty())
            SetSetting("vraffmpegsha256", c.sha);
        EXPECT_FALSE(Check({"clip.wav"})) << c.name;
        EXPECT_EQ(prompt.Texts(), (std::vector<std::string>{c.message})) << c.name;
        EXPECT_FALSE(fs::exists(uploader::TranscoderDownloadPath())) << c.name;
    }
}

TEST_F(DownloadDialogTest, CancelReturnsAtOnceAndStopsTheTransfer) {
    SetSetting("vraffmpegurl", server.Url("/slow"));
    // Check() blocks in the dialog, so the click is queued beforehand and runs in the dialog's
    // event loop.
    QTimer::singleShot(0, [] {
        auto* d = qobject_cast<uploaderui::TfrmDownloadFFmpeg*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        Child<QPushButton>(*d, "btnCancel")->click();
    });
    EXPECT_FALSE(Check({"clip.wav"}));
    EXPECT_TRUE(prompt.Texts().empty()); // a cancel needs no message
    // The stopped transfer removes its partial file; nothing takes the transcoder's name.
    const std::string folder = fs::path(uploader::TranscoderDownloadPath()).parent_path();
    // The transfer ends in the background after Check() has returned, so its cleanup is waited
    // for. The limit of 10 seconds is below the 20 that the server holds the response, so the
    // cancel has to end it and not the server.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string().find("vraffmpeg") != std::string::npos)
                    return false;
            return true;
        },
        10000));
    EXPECT_FALSE(fs::exists(uploader::TranscoderDownloadPath()));
}

// ---- language

TEST(UploaderLanguage, ModuleNamesAndTheLocaleRule) {
    // The dot in the folder a.d must not be taken for the start of an extension. An .exe is
    // replaced, not added to, and ENU comes before EN.
    EXPECT_EQ(uploaderui::EnglishModuleCandidates("/opt/a.d/vrauploadmedia"),
              (QStringList{"/opt/a.d/vrauploadmedia.ENU", "/opt/a.d/vrauploadmedia.EN"}));
    EXPECT_EQ(uploaderui::EnglishModuleCandidates("/opt/app/vrauploadmedia.exe"),
              (QStringList{"/opt/app/vrauploadmedia.ENU", "/opt/app/vrauploadmedia.EN"}));
    // Only the first language counts: en-US before zh-CN is not Chinese. Traditional Chinese and
    // zh-SG do not count either, nor does an empty list.
    struct Case {
        QStringList languages;
        bool chinese;
    } cases[] = {
        {{"zh-CN"}, true},           {{"zh-Hans-CN"}, true}, {{"zh-CN", "en-US"}, true},
        {{"en-US", "zh-CN"}, false}, {{"zh-TW"}, false},     {{"zh-Hant-TW"}, false},
        {{"zh-SG"}, false},          {{"de-DE"}, false},     {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploaderui::IsSimplifiedChinese(c.languages), c.chinese)
            << c.languages.join(",").toStdString();
}

// Under Simplified Chinese Qt's own buttons speak Chinese (Debian's qtbase_zh_CN); other
// languages, or a folder without the file, leave them as they are.
TEST(UploaderLanguage, QtOwnTextsInChinese) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFileInfo(folder + "/qtbase_zh_CN.qm").isFile())
        GTEST_SKIP() << "qtbase_zh_CN.qm is not installed (package qt6-translations-l10n)";
    testsupport::TempDir empty;
    struct Case {
        QStringList languages;
        QString folder;
        bool loaded;
    } cases[] = {
        {{"zh-CN"}, folder, true},
        {{"en-US"}, folder, false},
        {{"zh-TW"}, folder, false},
        {{"zh-CN"}, QString::fromStdString(empty.path()), false},
    };
    for (const auto& c : cases) {
        QTranslator qt;
        const QString file = uploaderui::LoadQtChinese(c.languages, qt, c.folder);
        // The function returns the file it loaded, or an empty string when it loaded none.
        EXPECT_EQ(!file.isEmpty(), c.loaded) << c.languages.join(",").toStdString();
        if (file.isEmpty())
            continue;
        // Installed before the message box is made, because the buttons take their texts from the
        // translator when they are created.
        QCoreApplication::installTranslator(&qt);
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QString::fromUtf8("是(&Y)"));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8("取消"));
        // Taken out again, so that the next case starts without it.
        QCoreApplication::removeTranslator(&qt);
    }
}

class EnglishModuleTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs after every test of the fixture; removing a translator that was never installed
        // does nothing. Texts left in English would disturb the tests that compare Chinese ones.
        QCoreApplication::removeTranslator(&translator);
        th::SetTranslator(nullptr);
    }
    // The module the build made beside the program.
    static std::string Built() {
        return std::string(TH_BINARY_DIR) + "/uploader/vrauploadmedia.ENU";
    }
    // No program lies at this path; only the module names are derived from it.
    QString Exe() const { return QString::fromStdString(dir / "vrauploadmedia"); }
    // copy_file throws when the target exists, so a module can be placed only once unless the
    // folder is emptied.
    void Place(const std::string& ext) { fs::copy_file(Built(), dir / ("vrauploadmedia." + ext)); }

    testsupport::TempDir dir;
    QTranslator translator;
};

TEST_F(EnglishModuleTest, LoadsEnuElseEnAndNothingUnderChinese) {
    ASSERT_TRUE(fs::exists(Built()));
    struct Case {
        const char* name;
        std::vector<std::string> files;
        QStringList languages;
        const char* loaded; // extension, or "" for none
    } cases[] = {
        {"ENU", {"ENU"}, {"en-US"}, "ENU"},         {"EN only", {"EN"}, {"de-DE"}, "EN"},
        {"both", {"ENU", "EN"}, {"en-US"}, "ENU"},  {"none", {}, {"en-US"}, ""},
        {"Chinese system", {"ENU"}, {"zh-CN"}, ""},
    };
    for (const auto& c : cases) {
        // A module left from the case before would be found again: with ENU still there, the "EN
        // only" case would load the wrong one.
        for (const auto& e : fs::directory_iterator(dir.path()))
            fs::remove(e.path());
        for (const auto& f : c.files)
            Place(f);
        QTranslator t;
        QString loaded = uploaderui::LoadUploaderLanguage(c.languages, Exe(), t);
        QString expect = *c.loaded ? Exe() + "." + QString::fromLatin1(c.loaded) : QString();
        EXPECT_EQ(loaded, expect) << c.name;
    }
}

// Being there is not enough: a candidate that fails to load is passed over and the next one is
// tried.
TEST_F(EnglishModuleTest, ABrokenEnuFallsBackToEn) {
    std::ofstream(dir / "vrauploadmedia.ENU") << "not a translation";
    Place("EN");
    EXPECT_EQ(uploaderui::LoadEnglishModule(Exe(), translator), Exe() + ".EN");
}

TEST_F(EnglishModuleTest, PagesAndCoreTextsTurnEnglish) {
    Place("ENU");
    ASSERT_FALSE(uploaderui::LoadEnglishModule(Exe(), translator).isEmpty());
    // Loading alone changes no text. Installing serves the Qt pages, and the routing after it
    // makes th::Tr use the same translations.
    QCoreApplication::installTranslator(&translator);
    uploaderui::RouteCoreTexts();
    EXPECT_EQ(QCoreApplication::translate("uploaderui::TfrmLogin", "登录"), QString("Log in"));
    EXPECT_EQ(th::Tr("TfrmUpload", "文件上传中..."), "Uploading files...");
    // The placeholder %d has to survive the translation, as the number is filled in later.
    EXPECT_EQ(th::Tr("TNwVraUpload", "%d个文件上传失败，请尝试重新登录后操作"),
              "%d file(s) failed to upload. Please log in again and retry");
    TfrmDuplicate dlg;
    // Three questions less the one that exists leaves 2, now within the English sentence.
    dlg.Prepare(3, {{1, "x"}});
    EXPECT_EQ(Child<QPushButton>(dlg, "Button1")->text(), QString("Import 2 questions"));
    EXPECT_EQ(dlg.windowTitle(), QString("Duplicate questions"));
}

// Every text of the uploader has its English translation (run lupdate over the sources and
// compare with the shipped file).
TEST(UploaderLanguage, EveryTextIsTranslated) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is needed to collect the texts";
    const std::string src = TH_SOURCE_DIR;
    testsupport::TempDir dir;
    std::string ts = dir / "check.ts";
    // The texts are collected into a temporary file, which is then searched.
    std::string cmd = "python3 " + src + "/uploader/i18n/update_ts.py --ts " + ts;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(ts);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards against passing on an empty file, which would contain no unfinished entry either.
    ASSERT_NE(text.find("<message>"), std::string::npos);
    size_t pos = text.find("type=\"unfinished\"");
    // The message is built only on failure, when pos is a real position. It shows up to 300
    // characters before the mark and some after it, starting at 0 when the mark is near the
    // beginning.
    EXPECT_EQ(pos, std::string::npos)
        << "untranslated text (run uploader/i18n/update_ts.py and translate): "
        << text.substr(pos > 300 ? pos - 300 : 0, 400);
}
} // namespace
