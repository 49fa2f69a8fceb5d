// The control panel's window and dialogs, driven through their widgets on the offscreen
// platform; questions answered by a scripted prompt, services by the fake manager.
#include "common/KeyValueUtility.h"
#include "common/Net.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "panel/core/PanelCommands.h"
#include "panel/core/Provisioning.h"
#include "panel/ui/AutobackupSettings.h"
#include "panel/ui/MainWindow.h"
#include "panel/ui/ProgressForm.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/FakeSystemd.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/UiFind.h"
#include "uicommon/QtDispatcher.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using panelui::Tfrmmain;
using testsupport::FakeServiceControl;

namespace {
using testsupport::Child;
using testsupport::ModalAs;

// Null until the window has made its form, which it does on first need; ProgressEventsInOrder
// relies on that difference.
panelui::TfrmProgress* Progress(const QWidget& w) {
    return testsupport::Optional<panelui::TfrmProgress>(w, "frmProgress");
}

// The address labels in the order they were made (the one "No available IP" label, or links).
QList<QLabel*> IpLabels(const QWidget& w) {
    // The first alternative matches any name that begins with lnkIp_, the second just the whole
    // name lblNoIp.
    return w.findChildren<QLabel*>(QRegularExpression("^(lnkIp_|lblNoIp$)"));
}
// The order counts: StatesAtCreation pairs its numbers with these names by index, so {4, 4, 1, 4}
// gives tshredis the 1.
const std::vector<std::string> kAll = {"tshservice", "tshdata", "tshredis", "vrabackend"};
// The names are joined by a comma without a space, and Redis comes before Http although kAll lists
// tshservice ahead of tshredis. The comparison is exact, so both details count.
const char* kFailure = "Tessar Host Redis Services,Tessar Host Http Services have failed to "
                       "start, please check whether have enough memory or space, and try again.";
// Ends right after "firstuse=", so that each test appends the digit it expects: 1 for the first
// opening of the dashboard, 0 for later ones and for the address links.
const char* kLinkPrefix = "index.php?option=com_exams&task=dashboard.opn&token="
                          "c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=";

// SetUp makes no window. A test first arranges services, settings, addresses or config.ini and
// then calls Create(), because much of what it checks is decided while the window is created.
class PanelWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("TESSARHOST_SCHEDULER", "none", 1); // never the machine's crontab or timers
        // Failure details read the services' logs: never those of a stack on this machine.
        setenv("TESSARHOST_SERVICES_DIR", (dir / "services").c_str(), 1);
        // The temporary folder itself is the program folder, so the branding tests put config.ini
        // and the logos directly into it.
        th::SetProgramFolder(dir.path());
        th::SetDispatcher(&dispatcher);
        // The lambda reads the member when it is called, so a test can change or clear the
        // addresses up to the moment it creates the window.
        th::SetLocalAddressSource([this] { return addresses; });
        // The handler records targets instead of opening them. It takes the same mutex as
        // Opened(), so the list can be read while another thread adds to it.
        th::SetShellOpenHandler([this](const std::string& target) {
            std::lock_guard lock(m);
            opened.push_back(target);
        });
        // The tests may run as root: a desktop is there unless a test says otherwise.
        th::SetCanOpenOnDesktopHandler([this] { return desktop; });
        // The commands are process-wide. Emptying them here and in TearDown keeps the lambdas of
        // one test, which refer to its local variables, from being called in another.
        panel::PanelCommands() = {};
    }
    // The window is destroyed and the workers are waited for while the hooks still stand. After
    // that the handlers that capture this object are removed, and the dispatcher is unset before
    // the member it points to goes away.
    void TearDown() override {
        window.reset();
        TNWTaskThread::WaitAll();
        panel::PanelCommands() = {};
        th::SetShellOpenHandler({});
        th::SetCanOpenOnDesktopHandler({});
        th::SetLocalAddressSource({});
        th::SetDispatcher(nullptr);
        th::SetProgramFolder("");
        unsetenv("TESSARHOST_SERVICES_DIR");
        unsetenv("TESSARHOST_SCHEDULER");
    }

    // Has to come before Create(), because the window decides at creation whether it is in service
    // mode.
    void ServiceMode() { TNCRegistryKeyValue::SetKeyValue("tshasservice", "1", true); }
    void AddAll(uint32_t state) {
        for (const auto& n : kAll)
            fake.Add(n, state);
    }
    // The timings are set between construction and FormCreate, since FormCreate(true) already
    // starts services and would otherwise use the default ones. A second call builds the new
    // window before the assignment destroys the old one, so a test that needs the old one gone
    // resets it first.
    Tfrmmain& Create(bool startServices = false) {
        window = std::make_unique<Tfrmmain>(prompt);
        window->timing.pollInterval = std::chrono::milliseconds(2);
        window->timing.startPendingLimit = std::chrono::milliseconds(2000);
        window->timing.stopLimit = std::chrono::milliseconds(2000);
        window->linkStartDelayMs = 1;
        window->askLoginState = [this] { return loginState; };
        window->FormCreate(startServices);
        return *window;
    }
    // Read at the time of the question, so a test can clear it before or after Create().
    bool desktop = true;
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> Opened() {
        std::lock_guard lock(m);
        return opened;
    }
    // Counts start requests, refused ones included: with tshredis set to fail, starting the four
    // services still gives 4.
    size_t Starts() {
        size_t n = 0;
        for (const auto& c : fake.Calls())
            n += c.op == "Start";
        return n;
    }
    static std::string Colour(QLabel* l) { return l->styleSheet().toStdString(); }

    // The four flags stand for the Start, Stop, Open Dashboard and Backup actions, in this order.
    // The text has to match exactly, while the colour need only occur somewhere in the style
    // sheet.
    struct Expect {
        bool start, stop, show, backup;
        const char* text;
        const char* colour;
    };
    // Only reads the widgets and asks for no refresh. It therefore also shows when the window
    // still displays an older state than the services have.
    void ExpectState(const Expect& e) {
        Tfrmmain& w = *window;
        EXPECT_EQ(Child<QAction>(w, "actStartServices")->isEnabled(), e.start);
        EXPECT_EQ(Child<QAction>(w, "actStopServices")->isEnabled(), e.stop);
        EXPECT_EQ(Child<QAction>(w, "actShowInterface")->isEnabled(), e.show);
        EXPECT_EQ(Child<QAction>(w, "actBackup")->isEnabled(), e.backup);
        // Buttons follow their actions; restore and the settings are never disabled.
        EXPECT_EQ(Child<QToolButton>(w, "btnHide")->isEnabled(), e.start);
        // Here btnExit belongs to the stop action and btnHide, above, to the start action,
        // whatever their names suggest. LayoutAndCaptions checks the captions that go with them.
        EXPECT_EQ(Child<QToolButton>(w, "btnExit")->isEnabled(), e.stop);
        EXPECT_EQ(Child<QToolButton>(w, "btnShowInterface")->isEnabled(), e.show);
        EXPECT_EQ(Child<QToolButton>(w, "btnBackup")->isEnabled(), e.backup);
        EXPECT_TRUE(Child<QAction>(w, "actRestore")->isEnabled());
        EXPECT_TRUE(Child<QAction>(w, "actAutobackupSetup")->isEnabled());
        EXPECT_EQ(Child<QLabel>(w, "lblServiceStatus")->text().toStdString(), e.text);
        EXPECT_NE(Colour(Child<QLabel>(w, "lblServiceStatus")).find(e.colour), std::string::npos)
            << Colour(Child<QLabel>(w, "lblServiceStatus"));
    }
    // The wording tells the modes apart: "Services is running" belongs to service mode, "Service
    // is running" to the state outside it in StatesAtCreation. ExpectState compares the whole
    // text, so the two must not be merged.
    static constexpr Expect kRunning{false, true, true, true, "Services is running", "#008000"};
    static constexpr Expect kStopped{true,     false, false, false, "Service is not running",
                                     "#ff0000"};

    testsupport::TempDir dir;
    FakeServiceControl fake;
    // The window is constructed with this object and hands the same one to the backup commands, so
    // it has to live longer than the window.
    testsupport::ScriptedPrompt prompt{th::Prompt::Answer::Yes};
    thui::QtDispatcher dispatcher;
    std::vector<std::string> addresses{"192.168.1.20", "10.0.0.5"};
    std::mutex m;
    std::vector<std::string> opened;
    std::unique_ptr<Tfrmmain> window;
    std::optional<panel::SiteLoginState> loginState; // the site does not answer
};

TEST_F(PanelWindow, LayoutAndCaptions) {
    Tfrmmain& w = Create();
    EXPECT_EQ(w.size(), QSize(763, 465));
    EXPECT_EQ(w.windowTitle(), QApplication::applicationName());
    EXPECT_EQ(Child<QFrame>(w, "pnlTop")->geometry(), QRect(0, 0, 763, 107));
    EXPECT_EQ(Child<QFrame>(w, "pnlTop")->palette().color(QPalette::Window), QColor(0, 120, 215));
    EXPECT_EQ(Child<QLabel>(w, "img1")->size(), QSize(105, 105));
    EXPECT_EQ(Child<QLabel>(w, "lblApp")->text(), "Tessar Host");
    EXPECT_EQ(Child<QLabel>(w, "lblApp")->font().pixelSize(), 48);
    EXPECT_TRUE(Child<QLabel>(w, "lblApp")->font().bold());
    EXPECT_EQ(Child<QLabel>(w, "lblServiceStatus")->font().pixelSize(), 19);
    const std::pair<QToolButton*, const char*> buttons[] = {
        {Child<QToolButton>(w, "btnShowInterface"), "&Open Dashboard"},
        {Child<QToolButton>(w, "btnHide"), "&Start Services"},
        {Child<QToolButton>(w, "btnExit"), "&Stop Service"},
        {Child<QToolButton>(w, "btnBackup"), "&Backup Data"},
        {Child<QToolButton>(w, "Button1"), "&Restore"},
    };
    // The caption is read from the default action, which also proves that the button is bound to
    // an action and does not merely carry a text of its own.
    for (const auto& [button, caption] : buttons)
        EXPECT_EQ(button->defaultAction()->text(), caption);
    EXPECT_EQ(Child<QAction>(w, "actAutobackupSetup")->text(), "Auto backup settings");
    EXPECT_EQ(Child<QAction>(w, "actExit")->text(), "E&xit");
    // Asserted rather than expected, because the next check goes through the menu pointer.
    ASSERT_NE(Child<QToolButton>(w, "btnBackup")->menu(), nullptr);
    EXPECT_EQ(Child<QToolButton>(w, "btnBackup")->menu()->actions().at(0)->text(),
              "Auto backup settings");
    ASSERT_EQ(Child<QMenu>(w, "popTray")->actions().size(), 2);
    EXPECT_EQ(Child<QMenu>(w, "popTray")->actions().at(0)->objectName(), "ShowInterface1");
    EXPECT_EQ(Child<QMenu>(w, "popTray")->actions().at(1)->objectName(), "Exit1");
    // The login hint stands 10 pixels right of its caption.
    EXPECT_EQ(Child<QLabel>(w, "lblUP")->x(),
              Child<QLabel>(w, "lblLoginInfo")->geometry().right() + 1 + 10);
    EXPECT_TRUE(Child<QLabel>(w, "lblUP")->font().bold());
    EXPECT_TRUE(Child<QLabel>(w, "lblEmail")->font().underline());
    EXPECT_TRUE(Child<QLabel>(w, "lnklblQQ")->isHidden());
}

TEST_F(PanelWindow, StatesAtCreation) {
    struct Case {
        const char* what;
        bool serviceMode;
        std::array<uint32_t, 4> states;
        Expect expect;
    } cases[] = {
        {"all four running", true, {4, 4, 4, 4}, kRunning},
        {"tshredis stopped", true, {4, 4, 1, 4}, kStopped},
        {"vrabackend not registered", true, {4, 4, 4, 1060}, kStopped},
        // Outside service mode start and stop stay disabled, the rest keeps its design state.
        {"not service mode",
         false,
         {1, 1, 1, 1},
         {false, false, true, true, "Service is running", "#008000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one settings store. Without the deletion, service mode would carry over
        // from the third case into the last one, which needs it off.
        TNCRegistryKeyValue::DeleteKey("tshasservice");
        if (c.serviceMode)
            ServiceMode();
        // A service that does not exist is produced by adding it as stopped and deleting it again.
        // In the third case this leaves vrabackend unregistered, and one missing service is enough
        // for the stopped state.
        for (size_t i = 0; i < kAll.size(); ++i) {
            fake.Add(kAll[i],
                     c.states[i] == th::kServiceDoesNotExist ? th::kServiceStopped : c.states[i]);
            if (c.states[i] == th::kServiceDoesNotExist)
                fake.Delete(kAll[i]);
        }
        Create();
        ExpectState(c.expect);
    }
    // Checked after the last case: creating four windows with startServices false must not have
    // sent a single start request.
    EXPECT_EQ(Starts(), 0u);
}

TEST_F(PanelWindow, StartWithFailuresShowsTheErrorAndClosesTheProgress) {
    ServiceMode();
    AddAll(th::kServiceStopped);
    fake.Script("tshservice").failStart = true;
    fake.Script("tshredis").failStart = true;
    Tfrmmain& w = Create();
    Child<QAction>(w, "actStartServices")
        ->trigger(); // returns when the modal progress form has closed
    // The form stays in existence after it is closed, so it is found here but is no longer
    // visible.
    ASSERT_NE(Progress(w), nullptr);
    EXPECT_FALSE(Progress(w)->isVisible());
    ASSERT_EQ(prompt.Questions().size(), 1u);
    // Details (a port some other program holds, log lines) follow a blank line; what they say
    // depends on the machine.
    const std::string shown = prompt.Questions()[0].text;
    // Compares the part before the first blank line. When no details follow, find() gives npos and
    // substr() takes the whole text, so both forms pass.
    EXPECT_EQ(shown.substr(0, shown.find("\n\n")), kFailure);
    EXPECT_EQ(prompt.Questions()[0].kind, th::Prompt::Kind::Error);
    // The prompt has to be called on the UI thread, wherever the failure was found.
    EXPECT_TRUE(prompt.Questions()[0].onUiThread);
    ExpectState(kStopped); // not refreshed, still what creation found
}

TEST_F(PanelWindow, StartRegistersMissingAndRunsTheStack) {
    ServiceMode();
    for (const char* n : {"tshservice", "tshdata", "tshredis"})
        fake.Add(n, th::kServiceStopped);
    // The service reports "pending" for ten queries. At one poll every 2 ms that is roughly 20 ms,
    // far below the 2000 ms limit, so the start must wait and then succeed.
    fake.Script("tshdata").startPendingQueries = 10;
    Tfrmmain& w = Create();
    int registrations = 0;
    // Takes the place of the window's own registration step. It adds the fourth service, and the
    // expected count of four starts shows that registration comes before the start requests.
    w.registerMissing = [&] {
        ++registrations;
        ServiceCreate("vrabackend", "Tessar Host backend task service", "\"/x/bin/winsvs\"");
    };
    Child<QAction>(w, "actStartServices")->trigger();
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(Starts(), 4u);
    EXPECT_TRUE(prompt.Questions().empty());
    EXPECT_TRUE(Opened().empty()); // a manual start opens no dashboard
    ExpectState(kRunning);
}

TEST_F(PanelWindow, StuckStartGivesUpAndClosesTheProgress) {
    ServiceMode();
    AddAll(th::kServiceStopped);
    // With INT_MAX pending queries the service practically never leaves the pending state, so the
    // time limit has to end the wait.
    fake.Script("vrabackend").startPendingQueries = INT_MAX;
    Tfrmmain& w = Create();
    // Shortened after Create(), which sets 2000 ms; otherwise the test would spend the full two
    // seconds waiting.
    w.timing.startPendingLimit = std::chrono::milliseconds(50);
    Child<QAction>(w, "actStartServices")->trigger();
    EXPECT_FALSE(Progress(w)->isVisible());
    ASSERT_EQ(prompt.Texts().size(), 1u);
    // A result of 0 from rfind with position 0 means "begins with". Details may follow the
    // sentence, so the whole text is not compared.
    EXPECT_EQ(prompt.Texts()[0].rfind("Tessar Host backend task service have failed to start", 0),
              0u);
}

TEST_F(PanelWindow, AutomaticStartWithAllRunningOpensDashboardOnly) {
    ServiceMode();
    AddAll(th::kServiceRunning);
    Create(true);
    EXPECT_EQ(Starts(), 0u);
    ASSERT_EQ(Opened().size(), 1u);
    // The link uses the first address of the list and firstuse=1, as the settings folder is new
    // for this test.
    EXPECT_EQ(Opened()[0], std::string("http://192.168.1.20:5858/") + kLinkPrefix + "1");
    ExpectState(kRunning);
    // The automatic start makes the form even when there is nothing to start, and has closed it by
    // the time creation returns.
    EXPECT_FALSE(Progress(*window)->isVisible());
}

TEST_F(PanelWindow, AutomaticStartOutsideServiceModeMovesToServiceStates) {
    AddAll(th::kServiceStopped);
    Create(true);
    // The start goes ahead without service mode. Afterwards the window shows the service-mode
    // state with Stop enabled, whereas creation without a start leaves Stop disabled.
    EXPECT_EQ(Starts(), 4u);
    ExpectState(kRunning);
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue("tshasservice"), ""); // not written
}

// The stack as systemd units (root provisioned them; this window's account has no stack of
// its own and no service mode stored): the window finds them, and its start and stop go to
// the manager allowing it to ask for authorisation; a refusal shows as a failed start.
TEST_F(PanelWindow, DrivesTheSystemsUnits) {
    testsupport::FakeSystemd systemd;
    th::SetServiceControl(nullptr);
    // The program names differ from the service names in kAll. With exec the shell turns into the
    // sleep process, so a started unit keeps one process running for up to 60 seconds.
    for (const char* program : {"tessarhostservice", "tessarhostdata", "tshredis", "winsvs"}) {
        const std::string path = dir / "bin/" + program;
        fs::create_directories(dir / "bin");
        std::ofstream(path) << "#!/bin/sh\nexec sleep 60\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    RegisterStackServices();
    // Running as soon as systemd says so: these stand-ins listen on no port.
    for (const auto& n : kAll) {
        // Cuts the unit file off at its own extra section. The text is read completely before the
        // output stream truncates the file, and a unit without that section is written back
        // unchanged.
        const std::string unit = systemd.UnitDir() + n + ".service";
        std::string text = testsupport::ReadFile(unit);
        std::ofstream(unit) << text.substr(0, text.find("\n[X-TessarHost]"));
    }
    Tfrmmain& w = Create();
    ExpectState(kStopped);

    // The manager now refuses requests. The reason has to appear in the error, and the window has
    // to stay in the stopped state, from which the same action is tried again below.
    systemd.Deny(true);
    Child<QAction>(w, "actStartServices")->trigger();
    ASSERT_EQ(prompt.Questions().size(), 1u);
    EXPECT_NE(prompt.Questions()[0].text.find("have failed to start"), std::string::npos);
    EXPECT_NE(prompt.Questions()[0].text.find("The service manager refused to start it: Access "
                                              "denied"),
              std::string::npos)
        << prompt.Questions()[0].text;
    ExpectState(kStopped);

    systemd.Deny(false);
    Child<QAction>(w, "actStartServices")->trigger();
    ExpectState(kRunning);
    Child<QAction>(w, "actStopServices")->trigger();
    // Stopping runs on a worker and trigger() returns at once, so the test pumps events until the
    // label changes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Child<QLabel>(w, "lblServiceStatus")->text() == "Service is not running"; }));
    // The worker has to be finished before the list of authorisations is read, or late entries
    // could be missing.
    TNWTaskThread::WaitAll();
    const std::string auth = systemd.Authorisations();
    for (const auto& n : kAll)
        EXPECT_NE(auth.find("StopUnit " + std::string(n) + ".service interactive=1"),
                  std::string::npos)
            << auth;
    // Covers the start requests as well: no request in the list may have gone out without leave to
    // ask the user.
    EXPECT_EQ(auth.find("interactive=0"), std::string::npos) << auth;
    window.reset();
    RemoveStackServices();
}

TEST_F(PanelWindow, StopShowsProgressThenRefreshes) {
    ServiceMode();
    AddAll(th::kServiceRunning);
    // Twenty pending answers at 2 ms each keep the stop going for about 40 ms, long enough for the
    // 1 ms timer to find the form on screen.
    fake.Script("tshdata").stopPendingQueries = 20;
    Tfrmmain& w = Create();
    // The progress form's modal loop runs inside the wait; a timer looks in from there.
    bool sawProgress = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Once true, the flag stays true, since the form is closed again before the test can look
        // at the result.
        sawProgress = sawProgress || (Progress(w) && Progress(w)->isVisible());
    });
    watch.start(1);
    Child<QAction>(w, "actStopServices")
        ->trigger(); // returns at once; the worker posts the two events
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Child<QLabel>(w, "lblServiceStatus")->text() == "Service is not running"; }));
    TNWTaskThread::WaitAll();
    EXPECT_TRUE(sawProgress);
    EXPECT_FALSE(Progress(w)->isVisible());
    ExpectState(kStopped);
    // Asks the service manager itself, so the check does not rest on what the window displays.
    for (const auto& n : kAll)
        EXPECT_EQ(ServiceState(n), th::kServiceStopped) << n;
}

TEST_F(PanelWindow, ProgressEventsInOrder) {
    ServiceMode();
    AddAll(th::kServiceRunning);
    Tfrmmain& w = Create();
    // A done event before any progress form exists does nothing.
    fake.SetState("tshredis", th::kServiceStopped);
    // The event queue takes ownership of a posted event and deletes it, which is why nothing else
    // frees it here.
    QCoreApplication::postEvent(&w, new QEvent(panelui::WM_PROGRESSDONE));
    QCoreApplication::processEvents();
    EXPECT_EQ(Progress(w), nullptr);
    // One service was stopped behind the window's back. That the window still shows the running
    // state proves that the early event caused no refresh.
    ExpectState(kRunning);

    // Work that ends before the modal loop began: the done event is handled inside it.
    w.PostShowProgress();
    // Both events are queued before events are processed. Handling the first enters the modal
    // loop, and that loop has to deliver the second, which closes the form and refreshes the
    // state; otherwise processEvents() would not come back.
    w.PostProgressDone();
    QCoreApplication::processEvents();
    ASSERT_NE(Progress(w), nullptr);
    EXPECT_FALSE(Progress(w)->isVisible());
    EXPECT_EQ(Child<QLabel>(*Progress(w), "lbl1")->text(), "Processing, Please wait");
    ExpectState(kStopped);

    // The progress host writes into the form.
    w.SetProgress("Packaging", 40, false);
    EXPECT_EQ(Child<QLabel>(*Progress(w), "lbl1")->text(), "Packaging");
    EXPECT_EQ(Child<QProgressBar>(*Progress(w), "pb1")->maximum(), 100);
    EXPECT_EQ(Child<QProgressBar>(*Progress(w), "pb1")->value(), 40);
    // The last argument asks for the busy display, which Qt shows when minimum and maximum are
    // both 0. The 10 passed along then has no range to be shown in.
    w.SetProgress("Backuping Database", 10, true);
    EXPECT_EQ(Child<QProgressBar>(*Progress(w), "pb1")->maximum(), 0);
}

TEST_F(PanelWindow, ProgressForm) {
    Tfrmmain& w = Create();
    // Posting the pair is the short way to get a form: it is made on show, and the done event ends
    // its modal loop at once.
    w.PostShowProgress();
    w.PostProgressDone();
    QCoreApplication::processEvents();
    panelui::TfrmProgress* p = Progress(w);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size(), QSize(585, 113));
    EXPECT_EQ(p->windowTitle(), "Processing, Please wait");
    EXPECT_EQ(p->parent(), &w);
    // Without the close button in the title bar the user cannot dismiss the form that way while
    // work is going on.
    EXPECT_FALSE(p->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(Child<QProgressBar>(*p, "pb1")->maximum(), 0); // marquee
}

TEST_F(PanelWindow, AddressLinks) {
    Tfrmmain& w = Create();
    ASSERT_EQ(IpLabels(w).size(), 2);
    QLabel* first = IpLabels(w)[0];
    QLabel* second = IpLabels(w)[1];
    EXPECT_EQ(first->text().toStdString(), std::string("<a href=\"http://192.168.1.20:5858/") +
                                               kLinkPrefix + "0\">192.168.1.20</a>");
    // The first link starts 10 pixels after the end of the caption; the second follows 30 pixels
    // after the first, on the same line.
    EXPECT_EQ(first->x(),
              Child<QLabel>(w, "lblIps")->x() + Child<QLabel>(w, "lblIps")->width() + 10);
    EXPECT_EQ(first->y(), Child<QLabel>(w, "lblIps")->y());
    EXPECT_EQ(second->y(), Child<QLabel>(w, "lblIps")->y());
    EXPECT_EQ(second->x(), first->x() + first->width() + 30);
    // Compares just the beginning of the tool tip, as more text may follow. The line break inside
    // it is "\n\r", in that order.
    EXPECT_EQ(second->toolTip().toStdString().rfind(
                  "Click to using IP 10.0.0.5 to open the dashboard, for some IP may be only "
                  "available in internal,\n\r if you want to access by the outside",
                  0),
              0u);

    // Outside service mode Open Dashboard is enabled: a click opens the link at once.
    QTest::mouseClick(second, Qt::LeftButton, {}, second->rect().center());
    ASSERT_EQ(Opened().size(), 1u);
    EXPECT_EQ(Opened()[0], std::string("http://10.0.0.5:5858/") + kLinkPrefix + "0");
    EXPECT_TRUE(prompt.Questions().empty());
}

TEST_F(PanelWindow, NoAddress) {
    // Cleared before Create(), because the labels are made during creation.
    addresses.clear();
    Tfrmmain& w = Create();
    ASSERT_EQ(IpLabels(w).size(), 1);
    EXPECT_EQ(IpLabels(w)[0]->text(), "No available IP found");
    EXPECT_EQ(IpLabels(w)[0]->pos(),
              QPoint(Child<QLabel>(w, "lblIps")->x() + Child<QLabel>(w, "lblIps")->width() + 10,
                     Child<QLabel>(w, "lblIps")->y()));
    // With an empty list the window falls back to the loopback address, so that it still has one
    // for its links.
    EXPECT_EQ(w.FIP, "127.0.0.1");
}

// Run by root without a desktop user behind it no browser starts: the address is shown instead,
// for Open Dashboard and for the address links alike; never nothing.
TEST_F(PanelWindow, WithoutADesktopTheAddressIsShown) {
    desktop = false;
    Tfrmmain& w = Create();
    const std::string text = "No browser can be started for the administrator account (root). "
                             "Open this address in a browser:\n\n";
    Child<QAction>(w, "actShowInterface")->trigger();
    const std::string link = std::string("http://10.0.0.5:5858/") + kLinkPrefix + "0";
    w.IpLinkClick(QString::fromStdString(link));
    EXPECT_TRUE(Opened().empty());
    ASSERT_EQ(prompt.Texts().size(), 2u);
    // The first message is checked for its beginning and for the link prefix, which leaves host
    // and first-use digit open. The second has to match to the last character, as the link was
    // handed in by the test.
    EXPECT_EQ(prompt.Texts()[0].rfind(text + "http://", 0), 0u) << prompt.Texts()[0];
    EXPECT_NE(prompt.Texts()[0].find(kLinkPrefix), std::string::npos);
    EXPECT_EQ(prompt.Texts()[1], text + link);
}

TEST_F(PanelWindow, AddressLinkWhileStackIsStopped) {
    ServiceMode();
    AddAll(th::kServiceStopped);
    Tfrmmain& w = Create();
    const std::string link = std::string("http://10.0.0.5:5858/") + kLinkPrefix + "0";
    const std::string question =
        "Tessar Host Service haven't started, would you like to start it first? ";

    prompt.answers = {th::Prompt::Answer::No};
    w.IpLinkClick(QString::fromStdString(link));
    // Answering No leaves everything as it was: one question, no start request and nothing opened.
    EXPECT_EQ(prompt.Texts(), std::vector<std::string>{question});
    EXPECT_EQ(Starts(), 0u);
    EXPECT_TRUE(Opened().empty());

    // Yes with a refused request: started, refreshed, link not opened.
    fake.Script("tshredis").failStart = true;
    prompt.answers = {th::Prompt::Answer::Yes};
    w.IpLinkClick(QString::fromStdString(link));
    // All four are requested even though tshredis refuses; the refusal does not cut the round
    // short. One service that is not running keeps the window in the stopped state and the link
    // closed.
    EXPECT_EQ(Starts(), 4u);
    EXPECT_TRUE(Opened().empty());
    ExpectState(kStopped);

    // Yes with every request accepted: the link opens.
    fake.Script("tshredis").failStart = false;
    prompt.answers = {th::Prompt::Answer::Yes};
    w.IpLinkClick(QString::fromStdString(link));
    // The list has gathered targets since the test began. A single entry therefore also confirms
    // that the two earlier rounds opened nothing.
    EXPECT_EQ(Opened(), std::vector<std::string>{link});
    ExpectState(kRunning);
}

TEST_F(PanelWindow, OpenDashboardMarksFirstUseOnce) {
    Tfrmmain& w = Create();
    // The settings start out empty, so the first opening carries firstuse=1. It leaves its mark in
    // the "tessarhost" setting, and the second opening carries 0.
    Child<QAction>(w, "actShowInterface")->trigger();
    Child<QAction>(w, "actShowInterface")->trigger();
    const std::string base = "http://192.168.1.20:5858/";
    EXPECT_EQ(Opened(),
              (std::vector<std::string>{base + kLinkPrefix + "1", base + kLinkPrefix + "0"}));
    EXPECT_EQ(TNCRegistryKeyValue::GetKeyValue("tessarhost"), "kelta");
}

TEST_F(PanelWindow, ContactLabelsCopyThenOpen) {
    Tfrmmain& w = Create();
    const QString email = Child<QLabel>(w, "lblEmail")->text();
    // An empty label would make the clipboard comparison meaningless and the expected link a bare
    // "mailto:", so the test stops here in that case.
    ASSERT_FALSE(email.isEmpty());
    QTest::mouseClick(Child<QLabel>(w, "lblEmail"), Qt::LeftButton);
    // Has to be checked before the next click, which replaces the clipboard content with the
    // website.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), email);
    QTest::mouseClick(Child<QLabel>(w, "lblWebsite"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Child<QLabel>(w, "lblWebsite")->text());
    EXPECT_EQ(Opened(),
              (std::vector<std::string>{"mailto:" + email.toStdString(),
                                        Child<QLabel>(w, "lblWebsite")->text().toStdString()}));
}

TEST_F(PanelWindow, ContactValuesAreSettings) {
    // Both settings are written before the window is created, as the labels take their text from
    // them at that point.
    TNCRegistryKeyValue::SetKeyValue("supportemail", "help@exams.test", true);
    TNCRegistryKeyValue::SetKeyValue("adminlogininfo", "root, secret", true);
    Tfrmmain& w = Create();
    EXPECT_EQ(Child<QLabel>(w, "lblEmail")->text(), "help@exams.test");
    EXPECT_EQ(Child<QLabel>(w, "lblUP")->text(), "root, secret");
}

// The initial password is shown only while the site still has it; what the site said last
// holds while it does not answer.
TEST_F(PanelWindow, LoginHintFollowsTheSite) {
    struct Step {
        std::optional<panel::SiteLoginState> site;
        const char* hint;
    } steps[] = {
        {std::nullopt, "admin, admin"},
        {panel::SiteLoginState{"admin", true}, "admin, admin"},
        {panel::SiteLoginState{"admin", false}, "admin, password changed"},
        {std::nullopt, "admin, password changed"},
        // A restored older backup can bring the initial password back.
        {panel::SiteLoginState{"admin", true}, "admin, admin"},
    };
    // The steps depend on their order, because the settings live on from one window to the next.
    // In the fourth step the site gives no answer, and "password changed" can only come from what
    // the third step stored.
    for (const auto& step : steps) {
        loginState = step.site;
        Tfrmmain& w = Create();
        QLabel* hint = Child<QLabel>(w, "lblUP");
        // The site is asked in the background, so the label may change some time after Create()
        // has returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return hint->text() == step.hint; }, 5000))
            << hint->text().toStdString() << " instead of " << step.hint;
        // A worker may still call askLoginState, which reads loginState. It has to end before the
        // window goes and before the next step assigns a new value.
        TNWTaskThread::WaitAll();
        window.reset();
    }
}

TEST_F(PanelWindow, BrandingFromConfigIni) {
    // Section and key are found regardless of case: here they are written [brandinfo] and TITLE,
    // in BrandingLogo [BrandInfo] and title. The comment line and the spaces around the equals
    // sign must not disturb the value.
    std::ofstream(dir / "config.ini") << "; branding\n[brandinfo]\nTITLE = Exams\n";
    const QString appTitle = QApplication::applicationName();
    Tfrmmain& w = Create();
    EXPECT_EQ(Child<QLabel>(w, "lblApp")->text(), "Exams");
    EXPECT_EQ(w.windowTitle(), "Exams");
    // With a brand title and no contact details in the file, the built-in ones disappear instead
    // of standing next to another product's name.
    EXPECT_TRUE(Child<QLabel>(w, "lblEmail")->isHidden());
    EXPECT_TRUE(Child<QLabel>(w, "lnklblQQ")->isHidden());
    EXPECT_EQ(Child<QLabel>(w, "lblWebsite")->text(), "");
    EXPECT_EQ(QApplication::applicationName(), appTitle); // task bar and tray keep theirs
}

TEST_F(PanelWindow, BrandingLogo) {
    struct Case {
        const char* what;
        std::string logo;
        bool message;
        bool replaced;
    } cases[] = {
        {"missing file", "nothere.png", false, false},
        {"not a picture", "logo.png", true, false},
        {"a picture", "good.png", false, true},
    };
    // Has the name of a picture but holds text, so it is found and then fails to load. That case
    // must produce a message naming the file, while a missing file is passed over silently.
    std::ofstream(dir / "logo.png") << "this is text";
    // The unusual size of 20 by 20 lets the test recognise this picture in the label and tell it
    // from the built-in one.
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(dir / "good.png")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening the stream truncates the file, so each case sees its own logo line alone.
        std::ofstream(dir / "config.ini") << "[BrandInfo]\ntitle=Exams\nlogo=" << c.logo << "\n";
        prompt.Clear();
        Tfrmmain& w = Create();
        EXPECT_EQ(prompt.Questions().size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_NE(prompt.Texts()[0].find("logo.png"), std::string::npos) << prompt.Texts()[0];
        }
        EXPECT_EQ(Child<QLabel>(w, "img1")->hasScaledContents(), c.replaced);
        QImage shown = Child<QLabel>(w, "img1")->pixmap().toImage();
        EXPECT_EQ(shown.size() == QSize(20, 20), c.replaced);
    }
}

TEST_F(PanelWindow, BackupAndRestoreCallTheirModules) {
    Tfrmmain& w = Create();
    // SetUp emptied the commands, so at this point no module is attached, and the action has to
    // say so instead of calling an empty function.
    Child<QAction>(w, "actBackup")->trigger();
    EXPECT_EQ(prompt.Texts(), std::vector<std::string>{"Backup is not available in this build."});

    int backups = 0, restores = 0;
    panel::PanelCommands().backup = [&](panel::ProgressHost& host, th::Prompt& p) {
        ++backups;
        // The window itself acts as the progress host. The cast to the base type makes both sides
        // pointers to the same kind of object before they are compared.
        EXPECT_EQ(&host, static_cast<panel::ProgressHost*>(&w));
        EXPECT_EQ(&p, &prompt);
        // The form does not exist yet when the command is called; showing it is left to the
        // module.
        EXPECT_FALSE(host.ProgressFormExists());
    };
    panel::PanelCommands().restore = [&](panel::ProgressHost&, th::Prompt&) { ++restores; };
    Child<QAction>(w, "actBackup")->trigger();
    Child<QAction>(w, "actRestore")->trigger();
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(restores, 1);
}

TEST_F(PanelWindow, ClosingLeavesServicesRunning) {
    ServiceMode();
    AddAll(th::kServiceRunning);
    Tfrmmain& w = Create();
    w.show();
    // Drops the calls made during creation, so that the loop below looks at what leaving the
    // program sends.
    fake.ClearCalls();
    Child<QAction>(w, "actExit")->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(Child<QSystemTrayIcon>(w, "TrayIcon1")->isVisible());
    for (const auto& c : fake.Calls())
        EXPECT_NE(c.op, "Stop");
}

TEST_F(PanelWindow, AutobackupSettingsFromTheBackupMenu) {
    Tfrmmain& w = Create();
    std::vector<panel::AutobackupSettings> saved;
    panel::PanelCommands().autobackupSaved = [&](const panel::AutobackupSettings& s) {
        saved.push_back(s);
    };
    prompt.folders = {std::string("/srv/backups")};
    // Queued before the menu entry is triggered, because that call blocks in the dialog's modal
    // loop until the save action closes it.
    QTimer::singleShot(0, [] {
        auto* d = ModalAs<panelui::TFrmAutobackupSettings>();
        if (!d)
            return;
        Child<QCheckBox>(*d, "chkEnableAutobackup")->setChecked(true);
        Child<QTimeEdit>(*d, "dtp1")->setTime(QTime(2, 30));
        Child<QAction>(*d, "actBrowser")->trigger();
        Child<QAction>(*d, "actSave")->trigger();
    });
    Child<QToolButton>(w, "btnBackup")->menu()->actions().at(0)->trigger();
    // Saving has to report exactly once. The assertion also guards the accesses to saved[0] below.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].enabled);
    EXPECT_EQ(saved[0].hour, 2);
    EXPECT_EQ(saved[0].minute, 30);
    EXPECT_EQ(saved[0].folder, "/srv/backups");
}

// Uses the same fixture under a test name of its own. These tests build the dialog directly and
// never call Create(), so the window pointer stays null and its reset in TearDown does nothing.
class AutobackupDialog : public PanelWindow {};

TEST_F(AutobackupDialog, LayoutAndInitialState) {
    panelui::TFrmAutobackupSettings d(prompt);
    EXPECT_EQ(d.size(), QSize(485, 271));
    EXPECT_EQ(d.windowTitle(), "FrmAutobackupSettings");
    EXPECT_EQ(d.parent(), nullptr);
    EXPECT_EQ(Child<QCheckBox>(d, "chkEnableAutobackup")->text(), "Enable Auto Backup");
    EXPECT_FALSE(Child<QCheckBox>(d, "chkEnableAutobackup")->isChecked());
    EXPECT_FALSE(Child<QTimeEdit>(d, "dtp1")->isEnabled());
    EXPECT_FALSE(Child<QLineEdit>(d, "btndtSaveTo")->isEnabled());
    EXPECT_TRUE(Child<QLineEdit>(d, "btndtSaveTo")->text().isEmpty());
    EXPECT_EQ(Child<QAction>(d, "actSave")->text(), "&Save");
    EXPECT_EQ(Child<QAction>(d, "actCancel")->text(), "&Cancel");
    EXPECT_EQ(Child<QAction>(d, "actBrowser")->text(), "Browser");
    auto* info = d.findChild<QLabel*>("lblInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->text(), "Auto backup requires this program  running in the back, DO NOT close");
    auto* heading = d.findChild<QLabel*>("lblHeading");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Auto backup settings");
    EXPECT_EQ(heading->font().family(), "Tahoma");
    EXPECT_EQ(heading->font().pixelSize(), 16);
    // Save stands at the far right, Cancel left of it (placed once the dialog is shown).
    d.show();
    auto* save = d.findChild<QToolButton*>("btnSave");
    auto* cancel = d.findChild<QToolButton*>("btnCancel");
    ASSERT_TRUE(save && cancel);
    EXPECT_LT(cancel->x(), save->x());
    // Maps the point just past the button's right edge into dialog coordinates, as the button may
    // sit inside another widget. At the width of 485 the edge has to lie at 479, which leaves a
    // margin of 6.
    EXPECT_EQ(save->mapTo(&d, QPoint(save->width(), 0)).x(), d.width() - 6);
}

TEST_F(AutobackupDialog, CheckBoxDrivesTheInputsLive) {
    panelui::TFrmAutobackupSettings d(prompt);
    d.show();
    // Clicks 4 pixels from the left, on the box itself. A check box reacts only on its box and
    // text, and the centre of a wide widget can lie beyond both.
    QTest::mouseClick(Child<QCheckBox>(d, "chkEnableAutobackup"), Qt::LeftButton, {},
                      QPoint(4, Child<QCheckBox>(d, "chkEnableAutobackup")->height() / 2));
    EXPECT_TRUE(Child<QCheckBox>(d, "chkEnableAutobackup")->isChecked());
    EXPECT_TRUE(Child<QTimeEdit>(d, "dtp1")->isEnabled());
    EXPECT_TRUE(Child<QLineEdit>(d, "btndtSaveTo")->isEnabled());
    // Clears the box from code rather than by mouse: the inputs have to follow the state, however
    // it was changed.
    Child<QCheckBox>(d, "chkEnableAutobackup")->setChecked(false);
    EXPECT_FALSE(Child<QTimeEdit>(d, "dtp1")->isEnabled());
    EXPECT_FALSE(Child<QLineEdit>(d, "btndtSaveTo")->isEnabled());
}

TEST_F(AutobackupDialog, FolderPicker) {
    panelui::TFrmAutobackupSettings d(prompt);
    Child<QCheckBox>(d, "chkEnableAutobackup")->setChecked(true);
    // The two entries answer two picker calls in turn: a chosen folder, then an empty value for a
    // cancelled picker.
    prompt.folders = {std::string("/srv/one"), std::nullopt};
    Child<QAction>(d, "actBrowser")->trigger();
    EXPECT_EQ(Child<QLineEdit>(d, "btndtSaveTo")->text(), "/srv/one");
    Child<QAction>(d, "actBrowser")->trigger(); // cancelled: the text stays
    EXPECT_EQ(Child<QLineEdit>(d, "btndtSaveTo")->text(), "/srv/one");
    EXPECT_EQ(prompt.PickerCalls().size(), 2u);
}

TEST_F(AutobackupDialog, SaveAndCancelClose) {
    const std::pair<const char*, int> cases[] = {{"save", QDialog::Accepted},
                                                 {"cancel", QDialog::Rejected}};
    for (const auto& [which, result] : cases) {
        SCOPED_TRACE(which);
        panelui::TFrmAutobackupSettings d(prompt);
        // The dialog is the timer's context object, so the callback is dropped if the dialog is
        // gone first. The name is copied into the lambda and does not depend on the loop variable.
        QTimer::singleShot(0, &d, [&d, which = std::string(which)] {
            (which == "save" ? Child<QAction>(d, "actSave") : Child<QAction>(d, "actCancel"))
                ->trigger();
        });
        // Blocks until the queued action closes the dialog; the return value then tells Save from
        // Cancel.
        EXPECT_EQ(d.exec(), result);
        EXPECT_FALSE(d.isVisible());
    }
}

} // namespace
