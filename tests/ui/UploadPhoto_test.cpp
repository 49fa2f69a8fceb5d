// The examinee photo page offscreen against the exam-site peer: from the instructions to the
// summary, its failures, leaving it while work runs, and the thumbnails.
#include "uploader/ui/FrmUploadPhoto.h"

#include "common/Shell.h"
#include "common/Tasks.h"
#include "tests/support/PhotoSite.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/ui/PhotoThumbnails.h"

#include <QApplication>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;
using testsupport::PeerAnswer;
using testsupport::PhotoSite;
using uploaderui::TfrmUploadPhoto;

namespace {
using testsupport::Child;
// The step label of the current sheet carries this colour and the other two are black, so the
// colours tell which step the page shows.
const QColor kBlue(0, 0, 255);

// Read from the palette's WindowText role, the role a QLabel draws its plain text with.
QColor Colour(const QLabel* l) {
    return l->palette().color(QPalette::WindowText);
}

// A column without a header item gives an empty string, so the result has one entry for each
// column and a missing header shows up in the comparison instead of crashing.
std::vector<std::string> Headers(const QTableWidget* t) {
    std::vector<std::string> out;
    for (int c = 0; c < t->columnCount(); ++c)
        out.push_back(t->horizontalHeaderItem(c) ? t->horizontalHeaderItem(c)->text().toStdString()
                                                 : "");
    return out;
}

// A photo of one colour, as a camera would not make it but a decoder reads it.
void WriteImage(const std::string& path, const QColor& colour, const char* format,
                QSize size = {300, 200}) {
    QImage img(size, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels; without the fill the saved colour would be
    // arbitrary.
    img.fill(colour);
    // ASSERT_TRUE returns from this helper only. The failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(img.save(QString::fromStdString(path), format)) << path;
}

// JPEG is lossy and scaling rounds, so each channel may be off by up to 23: 220 against 197
// passes, 220 against 196 does not. Alpha is not compared.
bool Near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// Gives each test its own page, peer and prompt. The page works in the background and reports back
// to the GUI thread, so a test acts on a widget, lets the event loop run until the page is idle
// and only then looks at the result.
class UploadPhotoPage : public ::testing::Test {
protected:
    void SetUp() override {
        th::SetDispatcher(&dispatcher_);
        // Addresses the page wants to open are recorded here instead of starting a browser. The
        // lock allows the handler to be called from a thread other than the test's.
        th::SetShellOpenHandler([this](const std::string& t) {
            std::lock_guard lock(m_);
            opened_.push_back(t);
        });
        // The page talks through the process-wide client, as in the program.
        site_.Login(uploader::SessionInfo().httpClient());
        // The page is made after the dispatcher is set and the shared client is logged in. Its
        // prompt and its way back are set before init(), so nothing the visit does can reach an
        // unset one.
        page_ = std::make_unique<TfrmUploadPhoto>();
        page_->prompt = &prompt_;
        page_->OnBackFeatureList = [this] { ++backs_; };
        page_->resize(1034, 646);
        // isVisible() is true only when the window itself is shown, so without this the visibility
        // checks in the tests would all see false.
        page_->show();
        page_->init();
    }
    // The order matters. The page goes first, so that late results meet no page; then the running
    // tasks and the pool are waited for, and the events they posted are delivered. A worker still
    // running could post through the dispatcher, so it is unset only after both waits.
    void TearDown() override {
        page_.reset();
        TNWTaskThread::WaitAll();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        th::SetShellOpenHandler(nullptr);
        th::SetDispatcher(nullptr);
        // Called on the object itself, because th no longer refers to it; calls still queued there
        // must not outlive the test.
        dispatcher_.ProcessPending();
    }

    // The 20 photos of the feature check: jpg, JPG, jpeg and png, one unreadable.
    std::vector<std::string> WritePhotos() {
        std::vector<std::string> ids;
        for (int i = 0; i < 20; ++i) {
            // Counting from 1000 keeps the last part at four digits, so the logins run from
            // 13800001000 to 13800001019 and have equal length.
            std::string id = "1380000" + std::to_string(1000 + i);
            // The hues lie 17 degrees apart and end at 19 * 17 = 323, so none repeats. A thumbnail
            // that landed beside the wrong examinee is told by its colour.
            QColor c = QColor::fromHsv((i * 17) % 360, 200, 220);
            std::string path = site_.folder + "/" + id;
            // Tested before the remainders: 19 % 4 is 3, so the last photo would otherwise become
            // a valid .jpg. That leaves five each of .png, .JPG and .jpeg, and four readable .jpg
            // files.
            if (i == 19)
                site_.WritePhoto(id + ".jpg", "not a picture");
            else if (i % 4 == 0)
                WriteImage(path + ".png", c, "PNG");
            else if (i % 4 == 1)
                WriteImage(path + ".JPG", c, "JPEG");
            else if (i % 4 == 2)
                WriteImage(path + ".jpeg", c, "JPEG");
            else
                WriteImage(path + ".jpg", c, "JPEG");
            ids.push_back(id);
        }
        return ids;
    }
    // Leaves the instructions for the folder sheet. It has to run once after each init(), which
    // puts the page back on the instructions.
    void ToFolderSheet() {
        Child<QPushButton>(*page_, "btn1")->click();
        ASSERT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
                  Child<QWidget>(*page_, "tsSelectFile"));
    }
    // Runs a whole check, from typing the folder to the finished thumbnails. It judges neither
    // success nor failure; the caller looks at the sheet and the prompt texts afterwards.
    void Check(const std::string& folder) {
        Child<QLineEdit>(*page_, "btndtSelectDir")->setText(QString::fromStdString(folder));
        // A click on a disabled button does nothing. Busy() would then be false at once and the
        // wait below would pass without any check having run.
        ASSERT_TRUE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());
        QTest::mouseClick(Child<QPushButton>(*page_, "btnCheckPhoto"), Qt::LeftButton);
        // qWaitFor keeps processing events, which the results need to reach the page. Busy() also
        // covers the thumbnails, so they are complete when this returns.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page_->Busy(); }, 60000));
    }
    // Returns false after a minute instead of asserting, so that ASSERT_TRUE in the test body ends
    // the test itself and not just a helper.
    bool WaitIdle() {
        return QTest::qWaitFor([&] { return !page_->Busy(); }, 60000);
    }
    // Used for the first visit and again after later init() calls, so that a leftover from an
    // earlier visit fails in the same way. The checks are EXPECTs, so one run shows every
    // difference.
    void ExpectFirstVisitState() {
        EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
                  Child<QWidget>(*page_, "tsUsage"));
        EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep1")), kBlue);
        EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep2")), QColor(Qt::black));
        EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep3")), QColor(Qt::black));
        EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->rowCount(), 0);
        // Only the number column exists before a check; the others are added once the peer has
        // named its fields.
        EXPECT_EQ(Headers(Child<QTableWidget>(*page_, "lv1")), std::vector<std::string>{"#"});
        EXPECT_TRUE(page_->Thumbnails().empty());
        EXPECT_FALSE(Child<QPushButton>(*page_, "btnFinish")->isVisible());
        EXPECT_FALSE(Child<QPushButton>(*page_, "btnViewImageEffect")->isVisible());
        EXPECT_FALSE(
            Child<uploaderui::TActivityIndicator>(*page_, "actvtyndctrCheckPhoto")->isVisible());
        // Only the length is fixed here. The token's value changes with every visit.
        EXPECT_EQ(page_->wizard().Token().size(), 12u);
        EXPECT_TRUE(page_->wizard().Students().empty());
    }

    // Members are destroyed in reverse order, so the dispatcher, the site and the prompt outlive
    // the page that uses them.
    thui::QtDispatcher dispatcher_;
    PhotoSite site_;
    // Answers Yes to whatever is asked and keeps the texts, so an empty list proves that the user
    // saw no message.
    testsupport::ScriptedPrompt prompt_{th::Prompt::Answer::Yes};
    std::unique_ptr<TfrmUploadPhoto> page_;
    // Counts the calls of OnBackFeatureList; the tests expect exactly one for each way back.
    int backs_ = 0;
    std::mutex m_;
    std::vector<std::string> opened_;
};
} // namespace

// Follows one visit through its three sheets and then begins a second one. The ids are the thread
// through the test: they name the photo files, fill the phone column and come back in the peer's
// list of completed photos.
TEST_F(UploadPhotoPage, FromTheInstructionsToTheSummaryAndBack) {
    ExpectFirstVisitState();
    // indexOf gives -1 when nothing is found, so the second instruction has to start after an
    // empty line.
    EXPECT_NE(Child<QLabel>(*page_, "lbl4")->text().indexOf("\n\n2. "), -1);
    // Kept now because the later init() replaces it. It is compared with the token that the upload
    // sent and with the one of the next visit.
    const std::string firstToken = page_->wizard().Token();

    auto ids = WritePhotos();
    // Lies among the photos but is none; the 20 rows expected below show that it is left out.
    site_.WritePhoto("readme.txt", "x");
    site_.SetStudents(ids);
    // One examinee's name is "null" in the database.
    {
        // Field 2 is the name and field 3 the phone number, which equals the photo's file name
        // without its extension.
        std::vector<testsupport::PeerStudent> students;
        for (size_t i = 0; i < ids.size(); ++i)
            students.push_back({static_cast<int>(100 + i),
                                {{2, i == 5 ? "null" : "考生" + std::to_string(i)}, {3, ids[i]}}});
        site_.peer->SetStudents({{"姓名", 2}, {"手机", 3}}, 3, students);
    }

    ToFolderSheet();
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());
    // A folder of blanks counts as no folder, so the button stays disabled.
    Child<QLineEdit>(*page_, "btndtSelectDir")->setText("   ");
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());
    Check(site_.folder);
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());

    // The check sheet: columns, ticked rows, thumbnails.
    ASSERT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsCheck"));
    EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep1")), QColor(Qt::black));
    EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep2")), kBlue);
    // The number and photo columns come first and the peer's two fields follow, which is why the
    // name is read from column 2 and the phone number from column 3 below.
    EXPECT_EQ(Headers(Child<QTableWidget>(*page_, "lv1")),
              (std::vector<std::string>{"#", "头像", "姓名", "手机"}));
    ASSERT_EQ(Child<QTableWidget>(*page_, "lv1")->rowCount(), 20);
    ASSERT_EQ(page_->Thumbnails().size(), 20u);
    EXPECT_FALSE(
        Child<uploaderui::TActivityIndicator>(*page_, "actvtyndctrCheckPhoto")->isVisible());
    for (int row = 0; row < 20; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->item(row, 0)->text(),
                  QString::number(row + 1));
        EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->item(row, 0)->checkState(), Qt::Checked);
        EXPECT_FALSE(Child<QTableWidget>(*page_, "lv1")->item(row, 1)->icon().isNull());
        // The row order is not assumed. The phone number leads back to the index i, from which the
        // expected name, reason and colour follow.
        std::string login = Child<QTableWidget>(*page_, "lv1")->item(row, 3)->text().toStdString();
        // A login that is not found gives i == 20, and the assertion after it stops the test
        // before a wrong i is used.
        size_t i = std::find(ids.begin(), ids.end(), login) - ids.begin();
        ASSERT_LT(i, ids.size());
        // The photo column says why a photo will not be sent.
        EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->item(row, 1)->text().toStdString(),
                  i == 19 ? "文件不是有效的 JPEG 或 PNG 图片" : "");
        EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->item(row, 2)->text().toStdString(),
                  i == 5 ? "" : "考生" + std::to_string(i));
        const QImage& thumb = page_->Thumbnails()[row];
        EXPECT_EQ(thumb.size(), QSize(64, 64));
        // A photo of 300 by 200 is fitted to 64 by 43, so the middle of the square lies well
        // inside it and not in the empty border.
        QColor centre = thumb.pixelColor(32, 32);
        if (i == 19)
            EXPECT_EQ(thumb, uploaderui::BlankPhotoThumbnail());
        else
            EXPECT_TRUE(Near(centre, QColor::fromHsv((static_cast<int>(i) * 17) % 360, 200, 220)))
                << centre.name().toStdString();
    }

    // None ticked: nothing starts.
    Child<QPushButton>(*page_, "btnDeselectAll")->click();
    EXPECT_TRUE(page_->CheckedRows().empty());
    Child<QPushButton>(*page_, "btnCheckedStartUpload")->click();
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"请至少选择一项上传"});
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsCheck"));
    // The texts add up over the test; cleared here, the empty list expected after the upload
    // speaks for the upload alone.
    prompt_.Clear();

    // All but the first row.
    Child<QPushButton>(*page_, "btnSelectAll")->click();
    EXPECT_EQ(page_->CheckedRows().size(), 20u);
    // Read from the table, because any examinee may stand in the first row.
    std::string skipped = Child<QTableWidget>(*page_, "lv1")->item(0, 3)->text().toStdString();
    Child<QTableWidget>(*page_, "lv1")->item(0, 0)->setCheckState(Qt::Unchecked);
    Child<QPushButton>(*page_, "btnCheckedStartUpload")->click();
    // Checked without waiting: the page changes sheets and shows the progress bar within the
    // click, before the background work has ended.
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsUpload"));
    EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep2")), QColor(Qt::black));
    EXPECT_EQ(Colour(Child<QLabel>(*page_, "lblStep3")), kBlue);
    EXPECT_TRUE(Child<QProgressBar>(*page_, "pbupload")->isVisible());
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    // The file that is no picture is never sent: it counts as failed, with its reason.
    const bool noPictureTicked = skipped != ids[19];
    // Nineteen rows are ticked either way. If the unreadable photo is among them, 18 are sent and
    // 1 fails; if it was the row left out, all 19 are sent and none fails.
    const size_t sent = noPictureTicked ? 18u : 19u;
    EXPECT_EQ(Child<QLabel>(*page_, "lbluploaded")->text().toStdString(),
              noPictureTicked
                  ? "成功上传18个考生照片，失败1\n" + ids[19] + "：文件不是有效的 JPEG 或 PNG 图片"
                  : std::string("成功上传19个考生照片，失败0"));
    EXPECT_TRUE(Child<QLabel>(*page_, "lbluploaded")->isVisible());
    EXPECT_TRUE(Child<QLabel>(*page_, "imgSuccess")->isVisible());
    EXPECT_FALSE(Child<QProgressBar>(*page_, "pbupload")->isVisible());
    EXPECT_FALSE(Child<QLabel>(*page_, "lblUploadHead")->isVisible());
    EXPECT_FALSE(Child<QLabel>(*page_, "lblUploadTip")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnFinish")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnViewImageEffect")->isVisible());
    auto completed = site_.peer->CompletedPhotoIds();
    EXPECT_EQ(completed.size(), sent);
    EXPECT_EQ(std::count(completed.begin(), completed.end(), skipped), 0);
    EXPECT_EQ(std::count(completed.begin(), completed.end(), ids[19]), 0);
    // The receiver stores a file after the sender has its last reply: wait for it.
    ASSERT_TRUE(site_.receiver->WaitForTransfers(sent));
    EXPECT_EQ(site_.ReceivedById().size(), sent);
    // at(0) throws when no such request was made, which ends the test instead of reading past the
    // end.
    EXPECT_EQ(site_.peer->Requests("students.uploadPhotoGetToken").at(0).Field("token"),
              firstToken);

    Child<QPushButton>(*page_, "btnViewImageEffect")->click();
    EXPECT_EQ(opened_, std::vector<std::string>{site_.peer->BaseURL() + "students.html"});
    Child<QPushButton>(*page_, "btnFinish")->click();
    EXPECT_EQ(backs_, 1);

    // The next visit starts over, with a new token; the folder stays.
    page_->init();
    ExpectFirstVisitState();
    // Each visit has a token of its own, so an upload cannot be mixed up with that of an earlier
    // visit.
    EXPECT_NE(page_->wizard().Token(), firstToken);
    EXPECT_EQ(Child<QLineEdit>(*page_, "btndtSelectDir")->text().toStdString(), site_.folder);
    // The upload sheet is not the current one now, so isVisible() would be false for all its
    // widgets. isVisibleTo() asks whether they would appear once the sheet is shown.
    EXPECT_TRUE(
        Child<QProgressBar>(*page_, "pbupload")->isVisibleTo(Child<QWidget>(*page_, "tsUpload")));
    EXPECT_TRUE(
        Child<QLabel>(*page_, "lblUploadHead")->isVisibleTo(Child<QWidget>(*page_, "tsUpload")));
    EXPECT_FALSE(
        Child<QLabel>(*page_, "lbluploaded")->isVisibleTo(Child<QWidget>(*page_, "tsUpload")));
}

// Makes four attempts within one visit: a missing folder, an error reply, an incomplete reply and
// a good one. Each starts from the state the one before left, so a failure that blocked the sheet
// would stop the next.
TEST_F(UploadPhotoPage, CheckFailuresLeaveTheFolderSheetReady) {
    ToFolderSheet();
    Child<QLineEdit>(*page_, "btndtSelectDir")
        ->setText(QString::fromStdString(site_.folder + "/missing"));
    // The message is expected straight after the click, so the folder is looked at before any
    // background work starts.
    Child<QPushButton>(*page_, "btnCheckPhoto")->click();
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"目录不存在，请重新选择"});
    prompt_.Clear();

    site_.SetStudents(site_.WritePhotos(3));
    // A queued answer serves one request; after that the peer answers normally again, which the
    // last check of this test depends on.
    site_.peer->QueueAnswer("students.uploadPhotoCheckUpload",
                            PeerAnswer::Json(R"({"status":"error","error":"账号无权限"})"));
    Check(site_.folder);
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"账号无权限"});
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsSelectFile"));
    EXPECT_FALSE(
        Child<uploaderui::TActivityIndicator>(*page_, "actvtyndctrCheckPhoto")->isVisible());
    // Being hidden is not enough: the animation must have stopped too.
    EXPECT_FALSE(Child<uploaderui::TActivityIndicator>(*page_, "actvtyndctrCheckPhoto")->animate());
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());

    // A reply without its keys: the same, with a message naming what is missing.
    prompt_.Clear();
    site_.peer->QueueAnswer("students.uploadPhotoCheckUpload",
                            PeerAnswer::Json(R"({"status":"ok"})"));
    Check(site_.folder);
    ASSERT_EQ(prompt_.Texts().size(), 1u);
    // Only the name of the missing key is looked for, so the wording around it may change.
    EXPECT_NE(prompt_.Texts()[0].find("loginSfid"), std::string::npos);
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());

    // A repeated check on the same visit works.
    prompt_.Clear();
    Check(site_.folder);
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsCheck"));
    EXPECT_EQ(Child<QTableWidget>(*page_, "lv1")->rowCount(), 3);
}

// The token request is refused, so the upload ends before any photo is sent. The page stays on the
// upload sheet with the reason, and offers neither the finish button nor a repeated confirmation.
TEST_F(UploadPhotoPage, UploadFailureShowsTheMessageWithoutABusyBar) {
    site_.SetStudents(site_.WritePhotos(2));
    ToFolderSheet();
    Check(site_.folder);
    site_.peer->QueueAnswer("students.uploadPhotoGetToken",
                            PeerAnswer::Json(R"({"status":"error","error":"保存失败"})"));
    Child<QPushButton>(*page_, "btnCheckedStartUpload")->click();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"保存失败"});
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsUpload"));
    EXPECT_FALSE(Child<QProgressBar>(*page_, "pbupload")->isVisible());
    EXPECT_FALSE(Child<QLabel>(*page_, "lblUploadHead")->isVisible());
    EXPECT_EQ(Child<QLabel>(*page_, "lblUploadTip")->text().toStdString(), "保存失败");
    EXPECT_FALSE(Child<QLabel>(*page_, "lbluploaded")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnFinish")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnRetryConfirm")->isVisible());
}

// Here the photos do arrive and only the final confirmation is refused. The page must offer to
// send just the confirmation again, not the photos.
TEST_F(UploadPhotoPage, FailedConfirmationIsSentAgainUpToTheSummary) {
    auto ids = site_.WritePhotos(3);
    site_.SetStudents(ids);
    ToFolderSheet();
    Check(site_.folder);
    site_.peer->QueueAnswer("students.uploadPhotoComplete",
                            PeerAnswer::Json(R"({"status":"error","error":"too-many-ids"})"));
    Child<QPushButton>(*page_, "btnCheckedStartUpload")->click();
    ASSERT_TRUE(WaitIdle());
    // This failure is told on the sheet itself, beside its two buttons; a refused token request
    // opens a message instead.
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    EXPECT_EQ(Child<QStackedWidget>(*page_, "pgcContent")->currentWidget(),
              Child<QWidget>(*page_, "tsUpload"));
    EXPECT_FALSE(Child<QProgressBar>(*page_, "pbupload")->isVisible());
    EXPECT_EQ(Child<QLabel>(*page_, "lblUploadTip")->text().toStdString(),
              "3个考生照片已全部上传到服务器，但服务器没有确认收到：too-many-ids。"
              "照片不必重新上传，请重新发送确认。");
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnRetryConfirm")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnConfirmBack")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnFinish")->isVisible());
    EXPECT_FALSE(Child<QLabel>(*page_, "lbluploaded")->isVisible());

    QTest::mouseClick(Child<QPushButton>(*page_, "btnRetryConfirm"), Qt::LeftButton);
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnRetryConfirm")->isVisible()); // while the call runs
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    EXPECT_EQ(Child<QLabel>(*page_, "lbluploaded")->text().toStdString(),
              "成功上传3个考生照片，失败0");
    EXPECT_TRUE(Child<QLabel>(*page_, "lbluploaded")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnFinish")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnRetryConfirm")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnConfirmBack")->isVisible());
    auto reqs = site_.peer->Requests("students.uploadPhotoComplete");
    // One refused request and one accepted. A third would mean that the confirmation went out more
    // often than it was asked for.
    ASSERT_EQ(reqs.size(), 2u);
    // The repeated confirmation names the same photos; a shorter list would leave uploaded photos
    // unconfirmed.
    EXPECT_EQ(reqs[1].Field("ids"), reqs[0].Field("ids"));

    // The other way out of a failed confirmation: back to the features.
    page_->init();
    // The buttons belong to the failed confirmation and must not carry over into a new visit.
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnRetryConfirm")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnConfirmBack")->isVisible());
    ToFolderSheet();
    Check(site_.folder);
    site_.peer->QueueAnswer("students.uploadPhotoComplete",
                            PeerAnswer::Json(R"({"status":"error","error":"too-many-ids"})"));
    Child<QPushButton>(*page_, "btnCheckedStartUpload")->click();
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(Child<QPushButton>(*page_, "btnConfirmBack")->isVisible());
    Child<QPushButton>(*page_, "btnConfirmBack")->click();
    EXPECT_EQ(backs_, 1);
}

// The old result must change nothing on the new visit: no message, no sheet change and no disabled
// button.
TEST_F(UploadPhotoPage, LeavingWhileACheckRunsDropsItsResult) {
    site_.SetStudents(site_.WritePhotos(3));
    // An error is used because it would open a message if it got through. The delay of half a
    // second leaves time to go back and begin the new visit before the reply comes.
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"error","error":"迟到"})");
    slow.delay = 500ms;
    site_.peer->QueueAnswer("students.uploadPhotoCheckUpload", slow);
    ToFolderSheet();
    Child<QLineEdit>(*page_, "btndtSelectDir")->setText(QString::fromStdString(site_.folder));
    // Check() cannot be used here, as it would wait until the check is over.
    Child<QPushButton>(*page_, "btnCheckPhoto")->click();
    EXPECT_TRUE(
        Child<uploaderui::TActivityIndicator>(*page_, "actvtyndctrCheckPhoto")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());
    Child<QPushButton>(*page_, "btnBackFeatureList")
        ->click(); // stays available while the check runs
    EXPECT_EQ(backs_, 1);
    page_->init(); // the main window shows the page again
    // The late result has to be given its chance first: the request has arrived, the task has
    // ended and the events it posted are delivered. Looking earlier would pass even if the result
    // were still applied.
    ASSERT_TRUE(site_.peer->WaitForRequests("students.uploadPhotoCheckUpload", 1));
    TNWTaskThread::WaitAll();
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompt_.Texts().empty());
    ExpectFirstVisitState();
    EXPECT_TRUE(Child<QPushButton>(*page_, "btnCheckPhoto")->isEnabled());
}

// Covers the second half of a check, when the reply is already in and only the thumbnails are
// outstanding.
TEST_F(UploadPhotoPage, LeavingWhileThumbnailsAreMadeDropsThem) {
    site_.SetStudents(site_.WritePhotos(2));
    ToFolderSheet();
    Child<QLineEdit>(*page_, "btndtSelectDir")->setText(QString::fromStdString(site_.folder));
    // Every pool thread held, so the thumbnails wait until the new visit has begun.
    QThreadPool* pool = QThreadPool::globalInstance();
    // Starts with no permits, so each pool task blocks in acquire() until the release below.
    QSemaphore hold;
    std::atomic<int> held{0};
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start([&] {
            ++held;
            hold.acquire();
        });
    Child<QPushButton>(*page_, "btnCheckPhoto")->click();
    // Waits for the reply only. Busy() would stay true here, since the thumbnails cannot start
    // while the pool is held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page_->wizard().checking(); }, 20000));
    EXPECT_TRUE(page_->Busy()); // the thumbnails are still to come
    page_->init();
    // One permit for each blocked task. They and the waiting thumbnails then finish before hold
    // goes out of scope, which the tasks refer to.
    hold.release(pool->maxThreadCount());
    pool->waitForDone();
    QCoreApplication::processEvents();
    ExpectFirstVisitState();
}

// Calls the thumbnail function directly, without page or peer. Each result is 64 by 64, whether
// the file could be read or not.
TEST(PhotoThumbnail, DecodedByTheNameAtSixtyFour) {
    QApplication::processEvents();
    testsupport::TempDir dir;
    WriteImage(dir / "wide.png", Qt::red, "PNG", {400, 100});
    WriteImage(dir / "tall.JPG", Qt::green, "JPEG", {100, 400});
    WriteImage(dir / "big.jpeg", Qt::blue, "JPEG", {3000, 2000});
    WriteImage(dir / "portrait.jpg", Qt::green, "JPEG", {300, 400});
    // PNG data under a JPEG name: the decoder is chosen by the name, so the result is blank
    // although the data is a valid picture.
    WriteImage(dir / "png-named.jpg", Qt::red, "PNG");
    std::ofstream(dir / "broken.png") << "\x89PNG but no more";
    struct Case {
        std::string file;
        std::optional<QColor> colour; // nullopt: blank
        // For example 400 by 100 is scaled by 64 / 400 to 64 by 16, and (64 - 16) / 2 = 24 rows
        // stay empty above it.
        QRect photo;                  // where the photo lies in the square, its proportions kept
    } cases[] = {
        {"wide.png", QColor(Qt::red), QRect(0, 24, 64, 16)},
        {"tall.JPG", QColor(Qt::green), QRect(24, 0, 16, 64)},
        {"big.jpeg", QColor(Qt::blue), QRect(0, 11, 64, 43)},
        {"portrait.jpg", QColor(Qt::green), QRect(8, 0, 48, 64)},
        {"png-named.jpg", std::nullopt, {}},
        {"broken.png", std::nullopt, {}},
        {"missing.jpg", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        QImage t = uploaderui::MakePhotoThumbnail(QString::fromStdString(dir / c.file));
        ASSERT_EQ(t.size(), QSize(64, 64)) << c.file;
        if (!c.colour) {
            EXPECT_EQ(t, uploaderui::BlankPhotoThumbnail()) << c.file;
            continue;
        }
        // Inside: the photo; beside it (a corner outside its rectangle): nothing.
        const QRect in = c.photo.adjusted(2, 2, -2, -2);
        // The rectangle was drawn in by two pixels, because scaling blends the edges and a height
        // of 43 leaves 21 rows, which puts the top at row 10 or 11.
        for (QPoint p : {in.topLeft(), in.bottomRight(), in.center()})
            EXPECT_TRUE(Near(t.pixelColor(p), *c.colour))
                << c.file << " at " << p.x() << "," << p.y();
        if (c.photo != QRect(0, 0, 64, 64)) {
            // A photo with a left margin is upright, so the point is taken from the strip at its
            // left; otherwise from the strip above it. Both must be fully transparent.
            const QPoint outside = c.photo.left() > 0 ? QPoint(1, 32) : QPoint(32, 1);
            EXPECT_EQ(t.pixelColor(outside).alpha(), 0) << c.file;
        }
    }
    // An empty path is treated like an unreadable file.
    EXPECT_EQ(uploaderui::MakePhotoThumbnail(QString()), uploaderui::BlankPhotoThumbnail());
}
