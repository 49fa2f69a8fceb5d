// The control panel's command line: its switches, the mode they choose, and the
// installation and removal sequences.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace panel {

// An argument that begins with "-" or "/" is a switch; its name is the rest, compared without
// regard to case. Other arguments are kept, in order, for switches that take one.
class CommandLine {
public:
    CommandLine(int argc, const char* const* argv); // argv[0] is the program
    explicit CommandLine(const std::vector<std::string>& args);
    bool Has(std::string_view name) const;
    const std::vector<std::string>& Arguments() const { return arguments_; }
    bool Empty() const { return count_ == 0; }
    // The switches that are not in SwitchTable(), as given ("--backup", "/bogus"). The
    // argument after -backup or -restore is that switch's value, never a switch of its own,
    // so "-backup /tmp/x.tshbackup" has none.
    const std::vector<std::string>& UnknownSwitches() const { return unknown_; }

private:
    std::set<std::string> switches_; // lower case
    std::vector<std::string> arguments_;
    std::vector<std::string> unknown_;
    size_t count_ = 0;
};

// An unknown switch (a mistyped "--backup FILE" would otherwise start or reach the window
// and report success): prints which and the usage to err and gives exit status 2; nullopt
// when every switch is known.
std::optional<int> RejectUnknownSwitches(const CommandLine& commandLine, std::ostream& err);

// What a start does. The first row of the mode table whose switch is present decides;
// without one the interactive panel starts.
enum class Mode {
    Help,         // print the usage text
    Version,      // print the version
    Provisioning, // install and/or uninstall, no window, no single-instance lock
    Interactive,  // the panel window (a second instance opens the dashboard instead)
    Backup,       // -backup FILE: write a backup without a window
    Restore,      // -restore FILE: restore a backup without a window
    Autobackup,   // -autobackup run | off | HH:MM FOLDER [KEEP]: the scheduled backup
};
struct ModeRow {
    const char* switchName;
    Mode mode;
};
const std::vector<ModeRow>& ModeTable();
Mode SelectMode(const CommandLine& commandLine);

// The switches -help lists, in order.
struct SwitchHelp {
    const char* name;
    const char* text;
};
const std::vector<SwitchHelp>& SwitchTable();
std::string UsageText();

// The provisioning steps and settings the sequences use. RealSteps() gives the real ones;
// tests put in recorders.
struct ProvisioningSteps {
    std::function<void(const std::string& programPath)> addFirewallRule;
    // Removes what addFirewallRule added (remembered in the settings); optional.
    std::function<void(const std::string& programPath)> removeFirewallRule;
    std::function<void()> prepareHttpdConf;
    std::function<void()> prepareDataIni;
    std::function<void()> preparePasswords; // optional: the database's and the cache's
    std::function<void()> disableErrorReportingDialog;
    std::function<void()> enableErrorReportingDialog;
    std::function<void()> registerStackServices;
    std::function<void()> removeStackServices;
    // After the removal: let the stopped services go (up to 2000 ms).
    std::function<void()> waitAfterRemoval;
    std::function<std::string(const std::string& key)> getSetting; // "" when missing
    std::function<void(const std::string& key, const std::string& value)> setSetting;
    std::function<std::string()> programFolder; // with its trailing '/'
    // Start at boot where systemd runs (with svs) and its removal; optional.
    std::function<void()> installBootUnit;
    std::function<void()> removeBootUnit;
    // The stack's ports out of the ephemeral range and back; optional.
    std::function<void()> reservePorts;
    std::function<void()> releasePorts;
    // The automatic backup's timer or crontab block (it would run a program that is gone);
    // optional.
    std::function<void()> removeAutobackupSchedule;
    // Gets one line per step done or skipped; optional.
    std::function<void(const std::string& line)> report;
};
// The real steps; each reports its lines to report (may be empty).
ProvisioningSteps RealSteps(std::function<void(const std::string& line)> report = {});

// The settings key whose value "1" says the stack was registered as services.
inline constexpr const char* kServiceModeKey = "tshasservice";
// What -install added to the firewall, so that -uninstall removes exactly that.
inline constexpr const char* kFirewallKey = "tshfirewall";

// install: firewall rule for bin/winsvs, httpd.conf, data.ini, error-reporting dialog off,
// and with svs the services and "tshasservice" = "1". A step that throws ends it.
void RunInstallSequence(const CommandLine& commandLine, const ProvisioningSteps& steps);
// uninstall: the firewall rule -install added removed, error-reporting dialog on; in service
// mode the services are removed and the wait follows.
void RunRemovalSequence(const ProvisioningSteps& steps);
// The command-line mode: the installation sequence with install, then the removal sequence
// with uninstall. 0 on success; when a step throws, its message goes to err and to
// errorMessage (when given) and the result is 1.
int RunProvisioning(const CommandLine& commandLine, const ProvisioningSteps& steps,
                    std::ostream& err, std::string* errorMessage = nullptr);

// The interactive start.
struct InteractiveHooks {
    // Takes the per-user single-instance lock (held until the process ends); true when
    // another panel holds it.
    std::function<bool()> anotherInstanceRunning;
    std::function<std::string()> firstLocalIP;
    std::function<void(const std::string& url)> openLink;
    std::function<int(bool startServices)> runWindow;
};
InteractiveHooks RealInteractiveHooks(std::function<int(bool startServices)> runWindow);
// A second start opens the dashboard (first local address, port 5858, firstuse 0) and
// returns 0; the first runs the window.
int RunInteractive(const CommandLine& commandLine, const InteractiveHooks& hooks);

} // namespace panel
