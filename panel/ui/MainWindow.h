// The control panel's main window: stack status, start and stop, dashboard links, branding,
// tray icon, and the commands of the backup module.
#pragma once

#include "common/Tasks.h"
#include "panel/core/LoginHint.h"
#include "panel/core/PanelCommands.h"
#include "panel/core/PanelLinks.h"
#include "panel/core/ServiceLifecycle.h"

#include <QEvent>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QToolButton;
class QVBoxLayout;

namespace panelui {

class TfrmProgress;

// The two queued events workers post to the window (numbers of the window messages they
// stand for, above QEvent::User).
inline constexpr QEvent::Type WM_SHOWPROGRESS = static_cast<QEvent::Type>(QEvent::User + 0x04A0);
inline constexpr QEvent::Type WM_PROGRESSDONE = static_cast<QEvent::Type>(QEvent::User + 0x04A1);

// Passed as the sender of the start command: the start was automatic (startservices), so
// the dashboard opens when the stack runs.
class TNCStartService {};

class Tfrmmain : public QWidget, public panel::ProgressHost {
    Q_OBJECT
public:
    explicit Tfrmmain(th::Prompt& prompt, QWidget* parent = nullptr);
    ~Tfrmmain() override;

    // The creation steps: status, links, tray, optional automatic start, branding.
    void FormCreate(bool startServices);

    // The first local address, used by the Open Dashboard command.
    std::string FIP;

    // Registers the missing stack services before a start (the provisioning step).
    std::function<void()> registerMissing;
    panel::LifecycleTiming timing;
    // Pause between a start from an address link and the status refresh.
    int linkStartDelayMs = 400;
    // Asks the site whether its administrator still has the initial password (on a task
    // thread; time-limited). Tests put in their own.
    std::function<std::optional<panel::SiteLoginState>()> askLoginState;

    void actShowInterfaceExecute();
    // Opens a dashboard address, or shows it where no browser can be started (root).
    void OpenInBrowser(const std::string& url);
    void actStartServicesExecute(const TNCStartService* sender = nullptr);
    void actStopServicesExecute();
    void actBackupExecute();
    void actRestoreExecute();
    void actAutobackupSetupExecute();
    void actExitExecute();
    void IpLinkClick(const QString& link);
    void lblEmailClick();
    void lblWebsiteClick();
    void lnklblQQLinkClick(const QString& link);
    void TrayIcon1DblClick();

    void ShowIpLinks();
    void RefreshServiceStatus();
    // Asks the site in the background and sets the login hint from its answer.
    void RefreshLoginHint();
    // When the next automatic backup runs and how the last one ended.
    void RefreshAutobackupStatus();
    void ApplyBranding(const panel::TBrandInfo& brand);

    // ProgressHost
    void PostShowProgress() override;
    void PostProgressDone() override;
    bool ProgressFormExists() const override { return FProgress != nullptr; }
    void SetProgress(const std::string& label, int percent, bool marquee) override;

    // The automatic backup's outcome: a tray message, or a box for a failure without a tray.
    void ShowAutobackupResult(bool ok, const std::string& message);

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    // Widgets, found by tests through their object names. The names the form has always
    // used are kept; a comment says what the obscure ones are.
    QFrame* pnlTop;
    QLabel* img1; // the logo
    QLabel* lblApp;
    QLabel* lblServiceStatus;
    QToolButton* btnShowInterface;
    QToolButton* btnHide;   // "Start Services"
    QToolButton* btnExit;   // "Stop Service"
    QToolButton* btnBackup; // with the automatic-backup menu
    QToolButton* Button1;   // "Restore"
    QLabel* lblIps;
    QLabel* lblLoginInfo;
    QLabel* lblUP; // the administrator's user name and password
    QLabel* lblAutobackup;
    QLabel* lblEmail;
    QLabel* lblWebsite;
    QLabel* lnklblQQ; // the instant-messaging contact link (hidden)
    QSystemTrayIcon* TrayIcon1;
    QMenu* popTray;
    QMenu* pmAutobackup;

    QAction* actShowInterface;
    QAction* actStartServices;
    QAction* actStopServices;
    QAction* actBackup;
    QAction* actRestore;
    QAction* actAutobackupSetup;
    QAction* actExit;

    // The address labels ShowIpLinks made (link labels, or the one "No available IP" label).
    std::vector<QLabel*> ipLabels;
    TfrmProgress* FProgress = nullptr;
    QVBoxLayout* body_ = nullptr;  // the rows under the top band
    QHBoxLayout* ipRow_ = nullptr; // lblIps and the address labels

    struct PostTarget;
    // The constructor's parts, top to bottom.
    void BuildActions();
    QWidget* BuildTopBand();
    void BuildStatusAndButtons();
    void BuildAddressAndContactLabels();
    void BuildTray();
    // Fixes the window's size: the design size, or more when the texts need it.
    void FitWindow();
    void Post(QEvent::Type type);
    void EnsureProgress();
    // Runs a handler; an error it raises is shown in an error box.
    void Guarded(const std::function<void()>& fn);

    th::Prompt& prompt_;
    std::shared_ptr<PostTarget> postTarget_;
    bool loginHintAsking_ = false;
};

// The default title picture (also the tray and window icon).
QPixmap DefaultLogo(int size);

} // namespace panelui
