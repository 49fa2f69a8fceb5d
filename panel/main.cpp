// tessarhost: the server control panel. The switches choose the mode (panel/core/CommandLine.h).
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Text.h"
#include "panel/core/AuthorisedCommands.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/BackupHeadless.h"
#include "panel/core/BackupSchedule.h"
#include "panel/core/CommandLine.h"
#include "panel/core/HeadlessCommands.h"
#include "panel/core/PanelVersion.h"
#include "panel/core/Provisioning.h"
#include "panel/core/ServiceLifecycle.h"
#include "panel/ui/PanelApp.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// A variable counts only when it is set and not empty. The two platform names are compared by
// prefix, so "offscreen" followed by options also matches, and such a platform gives false even
// while DISPLAY holds ":0".
bool DisplayAvailable() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    // A box on a platform without a screen would wait for a click nobody can give.
    if (const char* qpa = std::getenv("QT_QPA_PLATFORM");
        qpa && (std::strncmp(qpa, "offscreen", 9) == 0 || std::strncmp(qpa, "minimal", 7) == 0))
        return false;
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The error of a command-line mode also goes to a message box when there is a display
// (an installer that runs the panel shows it to the user).
void ShowErrorBox(int argc, char** argv, const std::string& message) {
    // This test has to come before the QApplication: Qt ends the process when it cannot connect to
    // a display, and the caller's exit code would be lost with it.
    if (!DisplayAvailable())
        return;
    // A widget needs a living QApplication. It refers to argc for its whole life, which holds here
    // because the parameter lives as long as the function.
    QApplication app(argc, argv);
    QApplication::setApplicationName("TessarHost");
    QMessageBox::critical(nullptr, "TessarHost", QString::fromStdString(message));
}

} // namespace

// Every mode returns its own exit code from the switch below, so a script can tell the outcomes
// apart. The service names are set first, before any mode can touch a service.
int main(int argc, char** argv) {
    // A desktop user's panel drives the stack root provisioned as system units.
    th::SetSystemStackServices(
        {panel::kStackServiceNames.begin(), panel::kStackServiceNames.end()});
    const panel::CommandLine commandLine(argc, argv);
    // The test is whether a code is present, not whether it is non-zero: any code given here ends
    // the run before a mode is chosen.
    if (auto rc = panel::RejectUnknownSwitches(commandLine, std::cerr))
        return *rc;
    // An exception that leaves a mode becomes one line on the error stream and exit code 1.
    try {
        switch (panel::SelectMode(commandLine)) {
        case panel::Mode::Help:
            std::cout << panel::UsageText();
            return 0;
        case panel::Mode::Version:
            std::cout << "tessarhost " << panel::Version() << "\n";
            return 0;
        case panel::Mode::Provisioning: {
            std::string message;
            // Each step's line is flushed with std::endl, so whoever watches the output sees
            // progress while a long step still runs. The message is collected separately for the
            // box.
            int rc = panel::RunProvisioning(
                commandLine,
                panel::RealSteps([](const std::string& line) { std::cout << line << std::endl; }),
                std::cerr, &message);
            // The box blocks until somebody closes it, so with a display the exit code reaches the
            // caller only after that.
            if (rc != 0)
                ShowErrorBox(argc, argv, message);
            return rc;
        }
        case panel::Mode::Autobackup: {
            std::vector<std::string> values;
            for (int i = 1; i < argc; ++i)
                if (th::EqualNoCase(argv[i] + 1, "autobackup") &&
                    (argv[i][0] == '-' || argv[i][0] == '/')) {
                    // At most three arguments after the switch are taken, whatever they look like:
                    // "-autobackup a b c d" passes on a, b and c. Fewer are passed on as they are,
                    // without a check here.
                    for (int j = i + 1; j < argc && j <= i + 3; ++j)
                        values.emplace_back(argv[j]);
                    break;
                }
            return panel::RunAutobackupSwitch(values, th::ProgramFolder() + "tessarhost", std::cout,
                                              std::cerr);
        }
        case panel::Mode::Backup:
        case panel::Mode::Restore: {
            // Both modes share this branch, so the mode is asked for again to choose the switch
            // name and the function to run.
            const bool backup = panel::SelectMode(commandLine) == panel::Mode::Backup;
            auto file = panel::SwitchValue(argc, argv, backup ? "backup" : "restore");
            if (!file) {
                std::cerr << panel::UsageText();
                return 2;
            }
            // "-": the archive through standard output or input (the authorised run of a
            // desktop user's window).
            if (*file == "-")
                return backup ? panel::RunBackupToStandardOutput(std::cerr)
                              : panel::RunRestoreFromStandardInput(std::cerr,
                                                                   [] { RegisterStackServices(); });
            std::error_code ec;
            // With the error code a path that cannot be examined counts as no folder instead of
            // throwing. A name that does not exist yet is therefore taken as the archive file to
            // write.
            if (backup && std::filesystem::is_directory(*file, ec)) {
                // Into a folder: the automatic backup's form (standard name, the newest kept).
                const auto keep = panel::SwitchValue(argc, argv, "keep");
                // Text without a leading number becomes 0 and is refused below with code 2, as
                // "-keep abc" is. The switch is read only for a backup into a folder.
                const long long n = keep ? std::atoll(keep->c_str()) : panel::AutobackupKeepCount();
                if (n < 1) {
                    std::cerr << "tessarhost: -keep takes a count of 1 or more\n";
                    return 2;
                }
                return panel::RunFolderBackup(*file, static_cast<int>(n), std::cout, std::cerr);
            }
            return backup ? panel::RunBackupCommand(*file, std::cout, std::cerr)
                          : panel::RunRestoreCommand(*file, std::cout, std::cerr,
                                                     [] { RegisterStackServices(); });
        }
        case panel::Mode::Interactive:
            // -status, -start, -stop: the service lifecycle without a window.
            if (auto rc = panel::RunHeadlessSwitches(commandLine, std::cout, std::cerr))
                return *rc;
            return panel::RunInteractive(
                commandLine, panel::RealInteractiveHooks([argc, argv](bool startServices) {
                    // The check sits inside the hook, so a missing display matters only once a
                    // window is really asked for.
                    if (!DisplayAvailable()) {
                        std::cerr << "tessarhost: there is no display to show the window on "
                                     "(DISPLAY and WAYLAND_DISPLAY are not set). Without a "
                                     "window use -status, -start, -stop, -backup FILE or "
                                     "-restore FILE; -help lists them.\n";
                        return 1;
                    }
                    return panelui::RunPanelWindow(argc, argv, startServices);
                }));
        }
    } catch (const std::exception& e) {
        std::cerr << "tessarhost: " << e.what() << std::endl;
        return 1;
    }
    // Reached only if SelectMode returns a value that has no case above.
    return 0;
}
