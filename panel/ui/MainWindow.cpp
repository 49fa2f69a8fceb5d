/*
 * Shows the state of the host's services in a window of fixed size and lets the user start or stop
 * them, open the dashboard, back up, restore and set up automatic backups. The constructor builds
 * actions, widgets and tray menu; FormCreate must follow, as it fills in addresses, states and
 * branding. A command runs from a button or menu entry through a shared action and Guarded into
 * its Execute method, which calls the panel functions. Background work reports back through hooks
 * that check whether the window still exists, or through events posted by way of PostTarget and
 * handled in event().
 */
#include "panel/ui/MainWindow.h"

#include "common/KeyValueUtility.h"
#include "common/Net.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/BackupSchedule.h"
#include "panel/core/Provisioning.h"
#include "panel/ui/AutobackupSettings.h"
#include "panel/ui/ProgressForm.h"
#include "uicommon/Strings.h"
#include "uicommon/Widgets.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace panelui {
using thui::ToQString;

// Workers post to the window from their threads; the window may be gone by then.
struct Tfrmmain::PostTarget {
    // Held both while an event is posted and while the destructor clears the pointer, so a worker
    // either finishes its post first or finds null.
    std::mutex m;
    // Null before the constructor has run and again from the destructor on; read it only with m
    // locked.
    QObject* window = nullptr;
};

namespace {
const QColor kBandColour(0, 120, 215);

// The window's design: 763 x 465, the command buttons 135 x 45 with 10 between them, the rows
// of the body at fixed distances. Texts that need more room (a large font) widen the window.
const QSize kWindowSize(763, 465);
const QSize kButtonSize(135, 45);

// The default action gives the button its caption, its enabled state and its click, so the rest of
// the code enables or disables the action and leaves the button alone.
QToolButton* ActionButton(QWidget* parent, QAction* action, const char* name) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setDefaultAction(action);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return b;
}

// Only looks like a link: a plain QLabel emits no signal for a click on its text. The caller has
// to install an event filter that reacts to the mouse.
QLabel* ContactLabel(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f = l->font();
    f.setUnderline(true);
    l->setFont(f);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}
} // namespace

// All measures are fractions of the size, so one drawing serves the 64 pixel icons and the 105
// pixel title picture. For 105 the margin m is 8.4 and the inner width w 88.2. The stem begins at
// 0.43 of w and is 0.14 wide, which centres it at 0.5 under the crossbar running from 0.2 to 0.8.
QPixmap DefaultLogo(int size) {
    QPixmap pm = thui::Canvas(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const qreal m = size * 0.08;
    p.drawRoundedRect(QRectF(m, m, size - 2 * m, size - 2 * m), size * 0.18, size * 0.18);
    p.setBrush(kBandColour);
    // A "T" over a small base line: the host that serves the exams.
    const qreal w = size - 2 * m;
    p.drawRect(QRectF(m + w * 0.2, m + w * 0.2, w * 0.6, w * 0.14));
    p.drawRect(QRectF(m + w * 0.43, m + w * 0.2, w * 0.14, w * 0.5));
    p.drawRect(QRectF(m + w * 0.25, m + w * 0.76, w * 0.5, w * 0.06));
    return pm;
}

// CustomizeWindowHint switches off the default title bar buttons, leaving those listed here:
// system menu, minimise and close, but no maximise.
Tfrmmain::Tfrmmain(th::Prompt& prompt, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      prompt_(prompt), postTarget_(std::make_shared<PostTarget>()) {
    // The target is held by shared_ptr because worker callbacks keep their own copy, which may
    // live longer than the window.
    postTarget_->window = this;
    setObjectName("frmmain");
    setAutoFillBackground(true);
    setWindowIcon(QIcon(DefaultLogo(64)));
    // This and the two functions below are public defaults. A caller that wants others has to set
    // them before FormCreate, which may already start the services and ask for the login state.
    timing = panel::TimingFromSettings();
    registerMissing = [] { RegisterStackServices(); };
    // Captures nothing of the window, since it runs on a task thread. The site gets two seconds to
    // answer.
    askLoginState = [] {
        return panel::AskSiteLoginState(panel::kWebPort, std::chrono::milliseconds(2000));
    };

    // Has to come first: the buttons and the tray menu are built from these actions.
    BuildActions();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(BuildTopBand());
    body_ = new QVBoxLayout;
    body_->setContentsMargins(30, 18, 18, 0);
    body_->setSpacing(0);
    outer->addLayout(body_);
    BuildStatusAndButtons();
    BuildAddressAndContactLabels();
    body_->addStretch(1);
    BuildTray();
    // Fixes the size before the window is centred, because the position below is worked out from
    // width() and height().
    FitWindow();

    // There may be no primary screen; the window then stays where the system puts it. At the
    // design size of 763 x 465 the top left corner lies 381 left of and 232 above the centre of
    // the available area.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void Tfrmmain::BuildActions() {
    // Actions: buttons and menu entries bound to one action share its caption and state.
    actShowInterface = new QAction(tr("&Open Dashboard"), this);
    actShowInterface->setObjectName("actShowInterface");
    actStartServices = new QAction(tr("&Start Services"), this);
    actStartServices->setObjectName("actStartServices");
    actStopServices = new QAction(tr("&Stop Service"), this);
    actStopServices->setObjectName("actStopServices");
    actBackup = new QAction(tr("&Backup Data"), this);
    actBackup->setObjectName("actBackup");
    actRestore = new QAction(tr("&Restore"), this);
    actRestore->setObjectName("actRestore");
    actAutobackupSetup = new QAction(tr("Auto backup settings"), this);
    actAutobackupSetup->setObjectName("actAutobackupSetup");
    actExit = new QAction(tr("E&xit"), this);
    actExit->setObjectName("actExit");
    // Handlers run inside Guarded because an exception must not travel out through Qt's signal
    // delivery; the user gets an error box instead.
    connect(actShowInterface, &QAction::triggered, this,
            [this] { Guarded([this] { actShowInterfaceExecute(); }); });
    connect(actStartServices, &QAction::triggered, this,
            [this] { Guarded([this] { actStartServicesExecute(); }); });
    connect(actStopServices, &QAction::triggered, this,
            [this] { Guarded([this] { actStopServicesExecute(); }); });
    connect(actBackup, &QAction::triggered, this,
            [this] { Guarded([this] { actBackupExecute(); }); });
    connect(actRestore, &QAction::triggered, this,
            [this] { Guarded([this] { actRestoreExecute(); }); });
    connect(actAutobackupSetup, &QAction::triggered, this,
            [this] { Guarded([this] { actAutobackupSetupExecute(); }); });
    // Not guarded, as the handler does nothing but close the window.
    connect(actExit, &QAction::triggered, this, [this] { actExitExecute(); });
}

QWidget* Tfrmmain::BuildTopBand() {
    // Top band: logo and product title.
    pnlTop = new QFrame(this);
    pnlTop->setObjectName("pnlTop");
    // The 105 pixel logo plus the row's margins of 1 above and below.
    pnlTop->setMinimumHeight(107);
    // Without this a child widget does not paint its palette's window colour, and the band would
    // stay invisible.
    pnlTop->setAutoFillBackground(true);
    QPalette band = pnlTop->palette();
    band.setColor(QPalette::Window, kBandColour);
    pnlTop->setPalette(band);
    img1 = new QLabel(pnlTop);
    img1->setObjectName("img1");
    img1->setFixedSize(105, 105);
    img1->setPixmap(DefaultLogo(105));
    lblApp = new QLabel(tr("Tessar Host"), pnlTop);
    lblApp->setObjectName("lblApp");
    QFont appFont = lblApp->font();
    // Set in pixels, so the title keeps its proportion to the logo whatever the screen's point
    // scaling.
    appFont.setPixelSize(48);
    appFont.setBold(true);
    lblApp->setFont(appFont);
    QPalette white = lblApp->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lblApp->setPalette(white);
    auto* row = new QHBoxLayout(pnlTop);
    row->setContentsMargins(1, 1, 9, 1);
    row->setSpacing(18);
    row->addWidget(img1);
    row->addWidget(lblApp, 1);
    return pnlTop;
}

void Tfrmmain::BuildStatusAndButtons() {
    // Status line; its design state is what the window shows outside service mode.
    lblServiceStatus = new QLabel(tr("Service is running"), this);
    lblServiceStatus->setObjectName("lblServiceStatus");
    QFont statusFont = lblServiceStatus->font();
    statusFont.setPixelSize(19);
    lblServiceStatus->setFont(statusFont);
    lblServiceStatus->setMinimumHeight(32);
    lblServiceStatus->setStyleSheet("color: #008000;");
    body_->addWidget(lblServiceStatus);
    body_->addSpacing(18);

    // Command buttons.
    btnShowInterface = ActionButton(this, actShowInterface, "btnShowInterface");
    btnHide = ActionButton(this, actStartServices, "btnHide");
    btnExit = ActionButton(this, actStopServices, "btnExit");
    btnBackup = ActionButton(this, actBackup, "btnBackup");
    pmAutobackup = new QMenu(this);
    pmAutobackup->setObjectName("pmAutobackup");
    // A separate action with the caption copied once. It passes its click on to
    // actAutobackupSetup, but later changes of that action's text or enabled state do not reach
    // it.
    QAction* autobackupEntry = pmAutobackup->addAction(actAutobackupSetup->text());
    autobackupEntry->setObjectName("Autobackupsettings1");
    connect(autobackupEntry, &QAction::triggered, actAutobackupSetup, &QAction::trigger);
    btnBackup->setMenu(pmAutobackup);
    // Splits the button: the main part runs the backup, the arrow beside it opens the menu.
    btnBackup->setPopupMode(QToolButton::MenuButtonPopup);
    Button1 = ActionButton(this, actRestore, "Button1");
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    for (QToolButton* b : {btnShowInterface, btnHide, btnExit, btnBackup, Button1}) {
        thui::FixAtLeast(b, kButtonSize);
        buttons->addWidget(b);
    }
    // Takes the spare width, so the buttons stay together at the left when the window is wider
    // than they need.
    buttons->addStretch(1);
    body_->addLayout(buttons);
    body_->addSpacing(42);
}

void Tfrmmain::BuildAddressAndContactLabels() {
    // Addresses, login hint and contact labels.
    lblIps = new QLabel(tr("Available IP:"), this);
    lblIps->setObjectName("lblIps");
    // The address labels follow, 10 pixels right of it and 30 apart (ShowIpLinks).
    ipRow_ = new QHBoxLayout;
    // Gaps are separate items in this row, so the order counts: lblIps is item 0, the gap item 1,
    // the stretch last. ShowIpLinks inserts from item 2 on; an item added before the stretch here
    // would shift its labels.
    ipRow_->setSpacing(0);
    ipRow_->addWidget(lblIps);
    ipRow_->addSpacing(10);
    ipRow_->addStretch(1);
    body_->addLayout(ipRow_);
    // Rows 50 pixels apart, however high the text.
    body_->addSpacing(std::max(0, 50 - lblIps->sizeHint().height()));

    lblLoginInfo = new QLabel(tr("Administrator Login Info: "), this);
    lblLoginInfo->setObjectName("lblLoginInfo");

    const panel::ContactInfo contact = panel::ContactFromSettings();
    // What the site said last; asked again once the window is up (RefreshLoginHint).
    lblUP = new QLabel(ToQString(panel::AdminLoginHint(std::nullopt)), this);
    lblUP->setObjectName("lblUP");
    QFont bold = lblUP->font();
    bold.setBold(true);
    lblUP->setFont(bold);
    lblUP->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The login hint stands 10 pixels right of its caption.
    auto* login = new QHBoxLayout;
    login->setSpacing(10);
    login->addWidget(lblLoginInfo);
    login->addWidget(lblUP);
    login->addStretch(1);
    body_->addLayout(login);
    body_->addSpacing(8);
    lblAutobackup = new QLabel(this);
    lblAutobackup->setObjectName("lblAutobackup");
    // The height taken here also enters the spacing below, so filling in the real text of up to
    // two lines later does not push the contact labels down.
    lblAutobackup->setText("\n"); // two lines' room from the start
    body_->addWidget(lblAutobackup);
    // Worked example: a caption 16 high and a status label 32 high leave 100 - 16 - 32 = 52. Large
    // fonts bring it down to 0.
    body_->addSpacing(
        std::max(0, 100 - lblLoginInfo->sizeHint().height() - lblAutobackup->sizeHint().height()));

    lblEmail = ContactLabel(this, "lblEmail", ToQString(contact.email));
    lblWebsite = ContactLabel(this, "lblWebsite", ToQString(contact.website));
    // Clicks on these two labels arrive in eventFilter, which tells them apart by pointer.
    lblEmail->installEventFilter(this);
    lblWebsite->installEventFilter(this);
    lnklblQQ = new QLabel(this);
    lnklblQQ->setObjectName("lnklblQQ");
    // Both values come from settings and go into markup, so characters such as a quote or an
    // ampersand have to be escaped or they would break the anchor.
    lnklblQQ->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(ToQString(contact.purchaseLink).toHtmlEscaped(),
                               ToQString(contact.purchaseCaption).toHtmlEscaped()));
    lnklblQQ->setTextFormat(Qt::RichText);
    lnklblQQ->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    lnklblQQ->hide();
    // Contact labels in columns starting 270 and 550 pixels into the body.
    auto* contacts = new QGridLayout;
    contacts->setSpacing(20);
    // With the grid's spacing of 20, the second column starts at 250 + 20 = 270 and the third at
    // 270 + 260 + 20 = 550. A longer text pushes the columns after it further right.
    contacts->setColumnMinimumWidth(0, 250);
    contacts->setColumnMinimumWidth(1, 260);
    contacts->addWidget(lblEmail, 0, 0, Qt::AlignLeft);
    contacts->addWidget(lblWebsite, 0, 1, Qt::AlignLeft);
    contacts->addWidget(lnklblQQ, 0, 2, Qt::AlignLeft);
    // The empty fourth column takes the spare width, which would otherwise be shared out among the
    // three and move them.
    contacts->setColumnStretch(3, 1);
    body_->addLayout(contacts);
    connect(lnklblQQ, &QLabel::linkActivated, this,
            [this](const QString& link) { Guarded([&] { lnklblQQLinkClick(link); }); });
}

void Tfrmmain::BuildTray() {
    // Tray icon with its menu.
    popTray = new QMenu(this);
    popTray->setObjectName("popTray");
    QAction* showEntry = popTray->addAction(actShowInterface->text());
    showEntry->setObjectName("ShowInterface1");
    connect(showEntry, &QAction::triggered, actShowInterface, &QAction::trigger);
    // The entry is an action of its own, so the enabled state is carried over by hand at each
    // change. The caption is copied once, above.
    connect(actShowInterface, &QAction::changed, showEntry,
            [showEntry, this] { showEntry->setEnabled(actShowInterface->isEnabled()); });
    QAction* exitEntry = popTray->addAction(actExit->text());
    exitEntry->setObjectName("Exit1");
    connect(exitEntry, &QAction::triggered, actExit, &QAction::trigger);
    // Created but not shown here; FormCreate shows it if the system has a tray.
    TrayIcon1 = new QSystemTrayIcon(QIcon(DefaultLogo(64)), this);
    TrayIcon1->setObjectName("TrayIcon1");
    TrayIcon1->setContextMenu(popTray);
    TrayIcon1->setToolTip(QApplication::applicationName());
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::DoubleClick)
                    TrayIcon1DblClick();
            });
}

// The lock waits for a post that is under way. Posts after it find null, and Qt itself drops
// events still queued for an object being destroyed.
Tfrmmain::~Tfrmmain() {
    std::lock_guard lock(postTarget_->m);
    postTarget_->window = nullptr;
}

void Tfrmmain::FormCreate(bool startServices) {
    // Both stay disabled unless the check below finds installed services, so a panel outside
    // service mode offers neither command.
    actStopServices->setEnabled(false);
    actStartServices->setEnabled(false);
    FIP = FirstLocalIP();
    ShowIpLinks();
    // An error in this step is shown and the remaining steps still run; the same goes for the
    // other guarded steps below.
    Guarded([this] {
        // Also a stack that the system's service manager keeps (provisioned by root, driven
        // here by another account): its services exist there.
        if (TNCRegistryKeyValue::GetKeyValue("tshasservice") == "1" ||
            (th::ServiceControl().StartsAtBoot() &&
             ServiceState(panel::kStackServiceNames[0]) != th::kServiceDoesNotExist)) {
            // Enabled before the query on purpose of order: if reading the states fails, both
            // commands remain usable; if it succeeds, the refresh sets them to match.
            actStopServices->setEnabled(true);
            actStartServices->setEnabled(true);
            RefreshServiceStatus();
        }
    });
    // Without a tray the window simply stays visible.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        TrayIcon1->show();
    setWindowTitle(QApplication::applicationName());
    if (startServices) {
        // Only whether the pointer is null matters, and that is turned into a bool before the task
        // begins, so a local object is enough.
        TNCStartService sender;
        Guarded([&] { actStartServicesExecute(&sender); });
    }
    Guarded([this] { ApplyBranding(panel::LoadBrandInfo()); });
    RefreshLoginHint();
    Guarded([this] { RefreshAutobackupStatus(); });
    // Repeated because address labels, status texts and branding have changed the space needed
    // since the constructor fixed the size.
    FitWindow();
}

// Loads the settings anew on each call and words the text relative to the current time, so calling
// it again is all it takes to bring the label up to date.
void Tfrmmain::RefreshAutobackupStatus() {
    lblAutobackup->setText(ToQString(
        panel::AutobackupStatusText(panel::LoadAutobackupSettings(), std::time(nullptr))));
}

void Tfrmmain::RefreshLoginHint() {
    // At most one question is under way. A call made meanwhile is dropped, not queued; an empty
    // askLoginState turns the hint's refresh off.
    if (loginHintAsking_ || !askLoginState)
        return;
    loginHintAsking_ = true;
    // The worker gets copies and shared state, never the window, which may be destroyed while the
    // site is being asked.
    auto ask = askLoginState;
    // Written by the worker and read in the completion step. If asking throws, it stays empty and
    // the hint is the one for an unknown state.
    auto answer = std::make_shared<std::optional<panel::SiteLoginState>>();
    QPointer<Tfrmmain> self(this);
    TNWTaskThread::exeTask(
        [ask, answer](TNWTaskThread&) { *answer = ask(); },
        [self, answer](std::exception_ptr) {
            if (!self)
                return;
            // Cleared before the label is set, so an error there cannot block later questions.
            // This step touches widgets and therefore belongs on the UI thread.
            self->loginHintAsking_ = false;
            self->Guarded([&] { self->lblUP->setText(ToQString(panel::AdminLoginHint(*answer))); });
        });
}

void Tfrmmain::FitWindow() {
    // Not resizable; the design size unless the texts need more.
    thui::FixToLayout(this, kWindowSize);
}

// Catches std::exception and what derives from it; anything else passes through. The caller goes
// on after the error box, so steps that depend on each other belong in one call. Since fn runs
// before this returns, it may capture locals by reference.
void Tfrmmain::Guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        prompt_.Error(e.what());
    }
}

// Adds labels without removing earlier ones, so a second call would show the addresses twice.
void Tfrmmain::ShowIpLinks() {
    std::vector<std::string> ips;
    GetLocalIPList(ips);
    // After lblIps and its 10-pixel gap, before the stretch.
    int at = 2;
    if (ips.empty()) {
        auto* l = new QLabel(tr("No available IP found"), this);
        l->setObjectName("lblNoIp");
        ipRow_->insertWidget(at, l);
        ipLabels.push_back(l);
        return;
    }
    for (const std::string& ip : ips) {
        auto* l = new QLabel(this);
        l->setObjectName(ToQString("lnkIp_" + ip));
        l->setTextFormat(Qt::RichText);
        l->setText(ToQString(panel::IpLinkAnchor(ip)));
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // Keeps the label from opening the link itself; IpLinkClick first has to see whether the
        // stack runs.
        l->setOpenExternalLinks(false);
        l->setToolTip(ToQString(panel::IpLinkHint(ip)));
        // For two addresses: the first label goes in at 2, the gap at 3, the second label at 4.
        // The stretch moves along and stays last.
        if (!ipLabels.empty())
            ipRow_->insertSpacing(at++, 30);
        ipRow_->insertWidget(at++, l);
        connect(l, &QLabel::linkActivated, this,
                [this](const QString& link) { Guarded([&] { IpLinkClick(link); }); });
        ipLabels.push_back(l);
    }
}

// Turns the queried service states into a view and applies it to the actions, from which buttons
// and tray entry follow. Restore is not touched by it.
void Tfrmmain::RefreshServiceStatus() {
    const panel::ServiceStatusView v = panel::RefreshServiceStatus(panel::QueryStackStates());
    actStartServices->setEnabled(v.startEnabled);
    actStopServices->setEnabled(v.stopEnabled);
    actShowInterface->setEnabled(v.showInterfaceEnabled);
    actBackup->setEnabled(v.backupEnabled);
    lblServiceStatus->setText(ToQString(v.text));
    // The site can answer only while the stack runs, so a start is a good moment to ask again.
    if (v.running)
        RefreshLoginHint();
    // The number is written as six hexadecimal digits with leading zeros: 0x008000 becomes
    // #008000, where unpadded output would give #8000.
    lblServiceStatus->setStyleSheet(
        QStringLiteral("color: #%1;").arg(v.color, 6, 16, QLatin1Char('0')));
}

// Needs FIP, which is empty until FormCreate has set it.
void Tfrmmain::actShowInterfaceExecute() {
    OpenInBrowser(panel::OpenDashboardLink(FIP));
}

void Tfrmmain::OpenInBrowser(const std::string& url) {
    if (th::CanOpenOnDesktop())
        return ShellOpen(url);
    // Run by root without a desktop user behind it: no browser starts, so the address is shown.
    prompt_.ShowAddress(tr("No browser can be started for the administrator account (root). "
                           "Open this address in a browser:")
                            .toStdString(),
                        url);
}

void Tfrmmain::IpLinkClick(const QString& link) {
    const std::string url = link.toStdString();
    // The enabled state of the dashboard action stands for "the stack runs"; it is as fresh as the
    // last RefreshServiceStatus.
    if (actShowInterface->isEnabled()) {
        OpenInBrowser(url);
        return;
    }
    if (!prompt_.Confirm(
            tr("Tessar Host Service haven't started, would you like to start it first? ")
                .toStdString()))
        return;
    // Runs here on the UI thread: no progress form, no registration, no waiting for the
    // start-pending state.
    const bool started = panel::StartServices();
    // The nested loop lets painting and posted events go on while clicks and keys are held back. A
    // value of 0 skips the pause.
    if (linkStartDelayMs > 0) {
        QEventLoop pause;
        QTimer::singleShot(linkStartDelayMs, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Refreshed after a failed start too, as some services may have come up; the browser opens
    // only after success.
    RefreshServiceStatus();
    if (started)
        OpenInBrowser(url);
}

// The form is made at first need, belongs to the window and is reused afterwards. Until then
// FProgress is null, which other methods check.
void Tfrmmain::EnsureProgress() {
    if (!FProgress)
        FProgress = new TfrmProgress(this);
}

// A null sender means the user gave the command. The hooks hold a QPointer instead of this, so
// those called after the window is gone do nothing.
void Tfrmmain::actStartServicesExecute(const TNCStartService* sender) {
    const bool needOpenDashboard = sender != nullptr;
    QPointer<Tfrmmain> self(this);
    panel::StartTaskHooks hooks;
    hooks.registerMissing = registerMissing;
    hooks.openDashboard = [self] {
        if (self)
            self->actShowInterfaceExecute();
    };
    hooks.refreshStatus = [self] {
        if (self)
            self->RefreshServiceStatus();
    };
    hooks.showError = [self](const std::string& text) {
        if (!self)
            return;
        // What follows the first blank line (ports in use, log lines) goes behind "details";
        // asked through the prompt like every other question, so tests answer it too.
        const size_t split = text.find("\n\n");
        // Without a blank line the whole text is the message. "A\n\nB" splits at 1: "A" becomes
        // the message and, two characters further, "B" the details.
        if (split == std::string::npos)
            self->prompt_.Error(text);
        else
            self->prompt_.ErrorWithDetails(text.substr(0, split), text.substr(split + 2));
    };
    hooks.closeProgress = [self] {
        if (self && self->FProgress)
            self->FProgress->CloseProgress(true);
    };
    // The form has to exist before the task starts, or an early closeProgress would find nothing
    // to close.
    EnsureProgress();
    panel::StartServicesTask(needOpenDashboard, timing, std::move(hooks));
    FProgress->ShowModal();
}

void Tfrmmain::actStopServicesExecute() {
    // The callbacks take their own copy of the target, so they can run after the window has been
    // destroyed.
    auto target = postTarget_;
    auto post = [target](QEvent::Type type) {
        // Locked across both check and post, so the destructor cannot run in between. Qt takes
        // ownership of the posted event.
        std::lock_guard lock(target->m);
        if (target->window)
            QCoreApplication::postEvent(target->window, new QEvent(type));
    };
    panel::StopServicesWorker(
        timing, [post] { post(WM_SHOWPROGRESS); }, [post] { post(WM_PROGRESSDONE); });
}

void Tfrmmain::actBackupExecute() {
    // The command is an optional function filled in elsewhere; an empty one leads to the message
    // below. Restore works the same way.
    if (auto& backup = panel::PanelCommands().backup)
        backup(*this, prompt_);
    else
        prompt_.Info(tr("Backup is not available in this build.").toStdString());
}

void Tfrmmain::actRestoreExecute() {
    if (auto& restore = panel::PanelCommands().restore)
        restore(*this, prompt_);
    else
        prompt_.Info(tr("Restore is not available in this build.").toStdString());
}

void Tfrmmain::actAutobackupSetupExecute() {
    TFrmAutobackupSettings dialog(prompt_, this);
    // Without a load command the dialog keeps the values it was built with.
    if (auto& load = panel::PanelCommands().autobackupLoad)
        dialog.SetValues(load());
    dialog.SetScheduler(panel::platform::AvailableScheduler());
    // Cancelling, or having no save command, leaves the stored settings and the status line as
    // they are.
    if (dialog.exec() == QDialog::Accepted && panel::PanelCommands().autobackupSaved) {
        // Refreshed also when scheduling failed (the error box follows from Guarded).
        struct Refresh {
            // The destructor runs on normal exit and also while an exception unwinds, so the
            // status line is renewed before Guarded shows the error.
            Tfrmmain* w;
            ~Refresh() { w->RefreshAutobackupStatus(); }
        } refresh{this};
        panel::PanelCommands().autobackupSaved(dialog.Values());
    }
}

void Tfrmmain::actExitExecute() {
    close();
}

void Tfrmmain::TrayIcon1DblClick() {
    // Brings the window back if it is minimised; raising and activating then put it in front.
    // Gaining activation also refreshes the hints through changeEvent.
    showNormal();
    raise();
    activateWindow();
}

void Tfrmmain::lblEmailClick() {
    // Copied first, so the address is on the clipboard even if no mail program can be opened.
    QGuiApplication::clipboard()->setText(lblEmail->text());
    ShellOpenWebAddress("mailto:" + lblEmail->text().toStdString());
}

void Tfrmmain::lblWebsiteClick() {
    // Takes the label's current text, which ApplyBranding may have replaced.
    QGuiApplication::clipboard()->setText(lblWebsite->text());
    ShellOpenWebAddress(lblWebsite->text().toStdString());
}

void Tfrmmain::lnklblQQLinkClick(const QString& link) {
    ShellOpenWebAddress(link.toStdString());
}

void Tfrmmain::ApplyBranding(const panel::TBrandInfo& brand) {
    // The title decides about all texts: with an empty one the product's own contacts stay and a
    // brand website is ignored. The logo is handled independently below.
    if (!brand.title.empty()) {
        lblApp->setText(ToQString(brand.title));
        setWindowTitle(ToQString(brand.title));
        lnklblQQ->hide();
        lblEmail->hide();
        lblWebsite->setText(ToQString(brand.website));
    }
    if (brand.logo.empty())
        return;
    const std::string path = th::ProgramFolder() + brand.logo;
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent and
    // the default logo stays.
    if (!std::filesystem::exists(path, ec))
        return;
    // Read through QImageReader because it can say why a picture failed to load, which the message
    // quotes.
    QImageReader reader(ToQString(path));
    QImage picture = reader.read();
    if (picture.isNull()) {
        prompt_.Ask(th::Prompt::Kind::Information,
                    tr("Cannot load the logo %1: %2")
                        .arg(ToQString(path), reader.errorString())
                        .toStdString(),
                    th::Prompt::Buttons::Ok);
        return;
    }
    // img1 has a fixed size of 105 x 105, so a picture that is not square is stretched to fit.
    img1->setScaledContents(true);
    img1->setPixmap(QPixmap::fromImage(picture));
}

void Tfrmmain::ShowAutobackupResult(bool ok, const std::string& message) {
    Guarded([this] { RefreshAutobackupStatus(); });
    const QString text = ToQString(message);
    // A success without a visible tray icon shows no message; only the status line changes.
    if (TrayIcon1->isVisible()) {
        TrayIcon1->showMessage(QApplication::applicationName(), text,
                               ok ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    } else if (!ok) {
        auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(), text,
                                    QMessageBox::Ok, this);
        // show() returns at once, so the box has to delete itself when the user closes it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show(); // not modal: the panel keeps working
    }
}

void Tfrmmain::PostShowProgress() {
    Post(WM_SHOWPROGRESS);
}

void Tfrmmain::PostProgressDone() {
    Post(WM_PROGRESSDONE);
}

// Reaches the target through the window, so call it only while the window exists. Code that may
// outlive it holds its own copy, as actStopServicesExecute does.
void Tfrmmain::Post(QEvent::Type type) {
    std::lock_guard lock(postTarget_->m);
    if (postTarget_->window)
        QCoreApplication::postEvent(postTarget_->window, new QEvent(type));
}

// Changes the form directly and so belongs on the UI thread. Without a form the call is ignored,
// and with marquee set the percentage is not used.
void Tfrmmain::SetProgress(const std::string& label, int percent, bool marquee) {
    if (!FProgress)
        return;
    FProgress->SetText(ToQString(label));
    FProgress->SetMarquee(marquee);
    if (!marquee)
        FProgress->SetPercent(percent);
}

bool Tfrmmain::event(QEvent* e) {
    if (e->type() == WM_SHOWPROGRESS) {
        EnsureProgress();
        FProgress->ShowModal();
        return true;
    }
    if (e->type() == WM_PROGRESSDONE) {
        if (FProgress) {
            FProgress->CloseProgress();
            // The form is kept for the next run, so its last progress text gives way to the title.
            FProgress->SetText(FProgress->windowTitle());
            Guarded([this] { RefreshServiceStatus(); });
        }
        return true;
    }
    return QWidget::event(e);
}

bool Tfrmmain::eventFilter(QObject* watched, QEvent* e) {
    // Reacts to the release of whichever mouse button; returning true keeps the label from
    // handling the event as well.
    if (e->type() == QEvent::MouseButtonRelease) {
        if (watched == lblEmail) {
            Guarded([this] { lblEmailClick(); });
            return true;
        }
        if (watched == lblWebsite) {
            Guarded([this] { lblWebsiteClick(); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void Tfrmmain::changeEvent(QEvent* e) {
    // Back at the window, maybe after changing the password in the dashboard.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) {
        RefreshLoginHint();
        // A scheduled backup may have run meanwhile.
        Guarded([this] { RefreshAutobackupStatus(); });
    }
    QWidget::changeEvent(e);
}

void Tfrmmain::closeEvent(QCloseEvent* e) {
    // The services keep running; only the panel ends.
    TrayIcon1->hide();
    e->accept();
}

} // namespace panelui
