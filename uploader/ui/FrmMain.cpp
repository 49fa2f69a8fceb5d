/*
 * Runs the uploader's window: it owns the server client and switches between the login, feature,
 * upload, photo and summary pages in one stacked layout. A login puts the typed address in force,
 * and its result comes back through the dispatcher. On success the feature page gets its callbacks
 * and is shown, and showFeature prepares each page just before it appears. Pages report back
 * through callbacks and signals and share the window's prompt. The client must be in place before
 * a page uses it and is freed before the pages are.
 */
#include "uploader/ui/FrmMain.h"

#include "common/Helpers.h"
#include "common/KeyValueUtility.h"
#include "common/Shell.h"
#include "common/Tr.h"
#include "uicommon/QtDispatcher.h"
#include "uicommon/Widgets.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraUpload.h"
#include "uploader/ui/FrmFeatures.h"
#include "uploader/ui/FrmLogin.h"
#include "uploader/ui/FrmUpload.h"
#include "uploader/ui/FrmUploadPhoto.h"
#include "uploader/ui/FrmUploaded.h"
#include "uploader/ui/UiText.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStackedLayout>

namespace uploaderui {
namespace {
// The version the login request sends.
const char* const kClientVersion = "2.0";
// Settings keys for the last user name and server address, read at start and written after a
// successful login. The password is not stored.
const char* const kUserKey = "vramediauploaderkey";
const char* const kServerKey = "vramediauploaderip";
} // namespace

TfrmMain::TfrmMain(th::Prompt* prompt, QWidget* parent) : QWidget(parent), FPrompt(prompt) {
    // FPrompt is the pointer used everywhere; FOwnPrompt only owns the fallback. A prompt passed
    // in is not owned and must outlive the window. This has to be settled before FormCreate, which
    // shows errors through it and hands it to the pages.
    if (!FPrompt) {
        FOwnPrompt = std::make_unique<thui::QtPrompt>(this);
        FPrompt = FOwnPrompt.get();
    }
    setObjectName("frmMain");
    setWindowTitle(tr("Veranexa本地工具"));
    // Fixed single border, system menu and minimise box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Tahoma 8 points, grown in step with the application's font when the user made it larger.
    const qreal systemSize = QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF();
    const qreal appSize = QApplication::font().pointSizeF();
    QFont font(QStringLiteral("Tahoma"));
    // With a system font of 9 points and an application font of 12, the result is 8 * 12 / 9,
    // about 10.7 points. An equal or smaller application font gives 8, and so does a font sized in
    // pixels, whose point size reads as -1.
    font.setPointSizeF(systemSize > 0 && appSize > systemSize ? 8 * appSize / systemSize : 8);
    setFont(font);

    pages_ = new QStackedLayout(this);
    frmLogin1 = new TfrmLogin(this);
    // The first page added to a stacked layout becomes the current one, so the window opens on the
    // login.
    pages_->addWidget(frmLogin1);
    frmLogin1->SetSubtitle(tr("Veranexa本地上传工具 - 批量上传音频、视频、照片"));
    connect(frmLogin1, &TfrmLogin::loginClicked, this, [this] { frmLogin1btnLoginClick(); });
    FormCreate();
    // Sized only after FormCreate has added the other pages, as their needs count too, and centred
    // last because that depends on the final size.
    Fit();
    CenterOnScreen();
}

TfrmMain::~TfrmMain() {
    // Frees the client while the prompt and the pages still exist. Left to the order of the
    // members, FOwnPrompt would go first; the pages, being child widgets, go later in the base
    // destructor.
    FVraUpload.reset();
}

QString TfrmMain::VersionText() {
    return QFmt(QStringLiteral("v%s"), kClientVersion);
}

void TfrmMain::FormCreate() {
    FVraUpload = std::make_unique<TNwLANUploader>();
    // One failed read ends the block: if the server address cannot be read, a user name already
    // filled in stays.
    try {
        frmLogin1->SetUserName(ToQString(TNCRegistryKeyValue::GetKeyValue(kUserKey)));
        frmLogin1->SetServerAddress(ToQString(TNCRegistryKeyValue::GetKeyValue(kServerKey)));
    } catch (const std::exception& e) {
        // A broken settings store: say so and start with empty fields.
        FPrompt->Error(e.what());
    }
    frmLogin1->SetVersionText(VersionText());
    CreatePages();
}

void TfrmMain::CreatePages() {
    frmUpload = new TfrmUpload(this);
    frmUpload->prompt = FPrompt;
    // Called by the upload page at the end of a run, while its fields still hold the paths the
    // summary needs.
    frmUpload->Onuploaded = [this](TfrmUpload* sender) { ShowUploadSummary(sender); };
    frmFeature = new TfrmFeatures(this);
    frmUploaded = new TfrmUploaded(this);
    frmUploadPhoto = new TfrmUploadPhoto(this);
    frmUploadPhoto->prompt = FPrompt;
    for (QWidget* page :
         std::initializer_list<QWidget*>{frmUpload, frmFeature, frmUploaded, frmUploadPhoto})
        pages_->addWidget(page); // hidden until chosen
    connect(frmUploaded, &TfrmUploaded::closeClicked, this, &QWidget::close);
    // Goes straight back without init, since the page keeps the client and the callbacks from its
    // first visit.
    connect(frmUploaded, &TfrmUploaded::continueClicked, this,
            [this] { pages_->setCurrentWidget(frmUpload); });
}

// Any number other than 0, 1 or 2 leaves the current page as it is.
void TfrmMain::showFeature(int page) {
    QWidget* chosen = nullptr;
    switch (page) {
    case 0:
        chosen = frmFeature;
        break;
    case 1:
        // Set before init, which reads the account data from the client at once.
        frmUpload->VRAUploader = FVraUpload.get();
        frmUpload->init();
        frmUpload->onBackToFeatureList = [this] { showFeature(0); };
        chosen = frmUpload;
        break;
    case 2:
        frmUploadPhoto->init();
        frmUploadPhoto->OnBackFeatureList = [this] { showFeature(0); };
        chosen = frmUploadPhoto;
        break;
    default:
        return;
    }
    // The others are hidden.
    pages_->setCurrentWidget(chosen);
}

void TfrmMain::ShowUploadSummary(TfrmUpload* sender) {
    // A null sender means the window's own upload page.
    TfrmUpload* page = sender ? sender : frmUpload;
    int64_t size = FVraUpload->sizeuploaded(ToStdString(page->MediaRoot()));
    pages_->setCurrentWidget(frmUploaded);
    // The UTF-8 copy of the file name and the size text are temporaries; they live until the end
    // of this whole statement, so their pointers stay valid during formatting.
    frmUploaded->SetSummary(QFmt(tr("文件：%s, 成功上传了 %d 个试题 %d 个文件 共 %s "),
                                 page->TemplateFile().toUtf8().constData(),
                                 static_cast<int>(FVraUpload->importedCount()),
                                 FVraUpload->FileCounts(), FormatSize(size).c_str()));
}

void TfrmMain::Fit() {
    // Client area 1034 x 646, or more when a page's texts need it; not resizable.
    thui::FixToLayout(this, QSize(1034, 646));
}

bool TfrmMain::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    // A page's texts changed (the account lines after a login, a longer translation): the
    // window grows when they need more room.
    if (e->type() == QEvent::LayoutRequest && layout())
        Fit();
    return handled;
}

void TfrmMain::SetLoginBusy(bool busy) {
    frmLogin1->SetBusy(busy);
}

void TfrmMain::CenterOnScreen() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Uses the area without taskbars and the size with the window frame. An area of 1920 x 1040 at
    // the origin has its centre at 959, 519, so a frame of 1040 x 680 goes to 439, 179.
    QRect area = screen->availableGeometry();
    QRect frame = frameGeometry();
    move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}

void TfrmMain::frmLogin1btnLoginClick() {
    const std::string user = ToStdString(frmLogin1->UserName());
    const std::string password = ToStdString(frmLogin1->Password());
    const std::string host = ToStdString(frmLogin1->ServerAddress());
    // An empty field ends the attempt silently, before the site address or the busy state changes.
    if (user.empty() || password.empty() || host.empty())
        return;
    // In force whatever the outcome: the site links follow it.
    uploader::SetBaseURL(uploader::BaseURLFromTyped(host));
    SetLoginBusy(true);
    // Becomes null when the window is destroyed, so a result that arrives late is dropped.
    QPointer<TfrmMain> self(this);
    FVraUpload->login(user, password, [self](TNWLoginState state, const std::string& msg) {
        th::Dispatcher().RunAndWait([self, state, msg] {
            if (!self)
                return;
            TfrmMain& w = *self;
            // Lifted before any message box and for every outcome, so the user can try again after
            // a failure.
            w.SetLoginBusy(false);
            switch (state) {
            case lsSuccess:
                // Only success goes on past the switch; each other state tells the user something
                // and returns.
                break;
            case lsNeedUpgrade:
                if (w.FPrompt->Confirm(uploader::UpgradeQuestionText()))
                    ShellOpen(uploader::UpdatePackageURL());
                return;
            default:
                w.FPrompt->Info(uploader::LoginFailureText(state, msg));
                return;
            }
            w.frmFeature->onUploadMedia = [self] {
                if (self)
                    self->showFeature(1);
            };
            w.frmFeature->onUploadPhoto = [self] {
                if (self)
                    self->showFeature(2);
            };
            w.showFeature(0);
            w.CenterOnScreen();
            // Comes last, so a settings store that cannot be written costs only an error message:
            // the login stands and the feature page is already shown.
            try {
                TNCRegistryKeyValue::SetKeyValue(kUserKey, ToStdString(w.frmLogin1->UserName()),
                                                 true);
                TNCRegistryKeyValue::SetKeyValue(kServerKey,
                                                 ToStdString(w.frmLogin1->ServerAddress()), true);
            } catch (const std::exception& e) {
                w.FPrompt->Error(e.what());
            }
        });
    });
}

} // namespace uploaderui
