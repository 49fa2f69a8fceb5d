/*
 * Sorts the program's arguments into switches, their values and unknown switches, picks the mode
 * they ask for, and runs provisioning or the interactive start. SwitchTable feeds both the parser
 * and the usage text, so a new row there is at once accepted and listed. The install and removal
 * sequences work through the callbacks of ProvisioningSteps, which RealSteps binds to the system
 * and the settings store. What an installation notes in that store, the firewall rule and service
 * mode, decides what a later removal undoes.
 */
#include "panel/core/CommandLine.h"

#include "common/KeyValueUtility.h"
#include "common/Net.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "common/SingleInstance.h"
#include "common/Text.h"
#include "panel/core/BackupSchedule.h"
#include "panel/core/BootUnit.h"
#include "panel/core/DashboardLink.h"
#include "panel/core/Provisioning.h"

#include <chrono>
#include <exception>
#include <memory>
#include <ostream>
#include <thread>

namespace panel {
namespace {

// Removing a running service ends once it has stopped; give the stops this long.
constexpr auto kRemovalWait = std::chrono::milliseconds(2000);
constexpr auto kRemovalPoll = std::chrono::milliseconds(100);

// Checks every stack service each 100 ms, so about 20 rounds fit into the 2000 ms. The deadline is
// tested after a full pass, which gives at least one check. Running out of time is not reported:
// the caller goes on either way. The steady clock keeps a change of the system time from
// stretching or cutting the wait.
void WaitForRemoval() {
    auto deadline = std::chrono::steady_clock::now() + kRemovalWait;
    for (;;) {
        bool allGone = true;
        for (const auto& service : StackServices(th::ProgramFolder()))
            if (ServiceState(service.name) != th::kServiceDoesNotExist)
                allGone = false;
        if (allGone || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(kRemovalPoll);
    }
}

} // namespace

// Drops argv[0] and hands the rest to the other constructor, so the count behind Empty() does not
// include the program's name.
CommandLine::CommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    *this = CommandLine(args);
}

// One pass in which a switch may consume the arguments after it by moving i on. So "-backup /data
// -keep 5" yields the switches backup and keep and the arguments "/data" and "5". Without that
// step "/data" would count as an unknown switch, since a leading slash marks one.
CommandLine::CommandLine(const std::vector<std::string>& args) : count_(args.size()) {
    std::set<std::string> known;
    for (const auto& s : SwitchTable()) {
        std::string_view name = s.name;
        // Cuts the value's placeholder off the help name: "backup FILE" becomes "backup". A name
        // without a space stays whole, because find then gives npos.
        known.insert(std::string(name.substr(0, name.find(' '))));
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument is kept as a plain one, and testing for it first protects the look at
        // a[0]. A lone "-" passes as a switch with an empty name and ends up among the unknown
        // ones.
        if (a.empty() || (a[0] != '-' && a[0] != '/')) {
            arguments_.push_back(a);
            continue;
        }
        std::string name = th::Lower(std::string_view(a).substr(1));
        // Stored before the check, so Has() also answers true for an unknown switch.
        switches_.insert(name);
        if (!known.count(name)) {
            unknown_.push_back(a);
            continue;
        }
        // The file of -backup and -restore (and -keep's count), whatever it begins with.
        if ((name == "backup" || name == "restore" || name == "keep") && i + 1 < args.size())
            arguments_.push_back(args[++i]);
        // -autobackup run | off | HH:MM FOLDER [KEEP]
        if (name == "autobackup" && i + 1 < args.size()) {
            // Lower case serves the comparison alone; the argument is kept as typed. After a time,
            // the next argument is taken as the folder whatever it begins with, but the count must
            // be all digits. "-autobackup 02:30 /srv/b 7" therefore gives three arguments, while
            // in "-autobackup 02:30 /srv/b -svs" the last one is still read as a switch.
            const std::string what = th::Lower(args[++i]);
            arguments_.push_back(args[i]);
            if (what != "run" && what != "off" && i + 1 < args.size()) {
                arguments_.push_back(args[++i]);
                if (i + 1 < args.size() && !args[i + 1].empty() &&
                    args[i + 1].find_first_not_of("0123456789") == std::string::npos)
                    arguments_.push_back(args[++i]);
            }
        }
    }
}

std::optional<int> RejectUnknownSwitches(const CommandLine& commandLine, std::ostream& err) {
    if (commandLine.UnknownSwitches().empty())
        return std::nullopt;
    // Names each unknown switch as typed, before the usage text, so one run shows all the
    // mistakes.
    for (const auto& s : commandLine.UnknownSwitches())
        err << "tessarhost: unknown switch " << s << "\n";
    err << UsageText();
    return 2;
}

bool CommandLine::Has(std::string_view name) const {
    return switches_.count(th::Lower(name)) != 0;
}

// The order of the rows is the precedence: "-install -help" prints the help and installs nothing.
// install and uninstall share a mode because RunProvisioning handles both in one run. -status,
// -start and -stop have no row, so SelectMode answers Interactive for them and RunHeadlessSwitches
// has to get its turn before the window.
const std::vector<ModeRow>& ModeTable() {
    static const std::vector<ModeRow> table = {
        {"help", Mode::Help},
        {"version", Mode::Version},
        {"install", Mode::Provisioning},
        {"uninstall", Mode::Provisioning},
        {"backup", Mode::Backup},
        {"restore", Mode::Restore},
        {"autobackup", Mode::Autobackup},
    };
    return table;
}

Mode SelectMode(const CommandLine& commandLine) {
    for (const auto& row : ModeTable())
        if (commandLine.Has(row.switchName))
            return row.mode;
    return Mode::Interactive;
}

const std::vector<SwitchHelp>& SwitchTable() {
    static const std::vector<SwitchHelp> table = {
        {"install",
         "prepare the stack's configuration, open the firewall for ports 5858 and 15858"},
        {"svs", "with -install: also register the stack's four services"},
        {"uninstall", "remove the firewall rule -install added and the stack's services"},
        {"startservices", "interactive start: start the stack at once, then open the dashboard"},
        {"status", "print each service's state; exit status 0 when all four run, else 3"},
        {"start", "without a window: register what is missing, start the stack and wait"},
        {"stop", "without a window: stop the stack and wait until it has stopped"},
        {"backup FILE", "write a backup of the database and the user files to FILE, no window;"
                        " a FOLDER gets one under the standard name, the newest kept (-keep)"},
        {"keep N", "with -backup FOLDER: keep the newest N backups there (default: the setting)"},
        {"autobackup HH:MM FOLDER [N]",
         "back up daily at HH:MM into FOLDER, keeping N, by the system's scheduler; "
         "-autobackup off stops it"},
        {"restore FILE", "restore the backup FILE into the database and the user files, no window"},
        {"version", "print the version"},
        {"help", "print this text"},
    };
    return table;
}

std::string UsageText() {
    std::string text = "Usage: tessarhost [switches]\n"
                       "Switches begin with - or /, in any case and order. Without -install or "
                       "-uninstall the control panel window starts.\n";
    for (const auto& s : SwitchTable()) {
        // The texts start in column 18, counted from 0. "  -restore FILE" has 15 characters and is
        // padded by three; "  -autobackup HH:MM FOLDER [N]" has 30, so its text moves to the next
        // line, indented by 18.
        std::string name = std::string("  -") + s.name;
        if (name.size() < 18)
            name.resize(18, ' ');
        else
            name += "\n" + std::string(18, ' ');
        text += name + s.text + "\n";
    }
    return text;
}

// The callbacks hold their own copy of report, so they may outlive this call, but whatever report
// itself refers to must live as long as they do. An empty report or an empty line is dropped in
// say, which lets a step return "" when it has nothing to tell.
ProvisioningSteps RealSteps(std::function<void(const std::string& line)> report) {
    ProvisioningSteps s;
    auto say = [report](const std::string& lines) {
        if (report && !lines.empty())
            report(lines);
    };
    s.report = report;
    s.addFirewallRule = [say](const std::string& path) {
        FirewallChange change = AddFirewallRule(path);
        say(change.line);
        // A rule that was there before is not ours to remove; one added earlier stays noted.
        if (!change.added.empty())
            TNCRegistryKeyValue::SetKeyValue(kFirewallKey, change.added, true);
    };
    s.removeFirewallRule = [say](const std::string& path) {
        // The note of what was added is read first, as the removal needs it, and deleted after the
        // removal has returned. If the removal throws, the note stays for another attempt.
        const std::string added = th::SettingOr(kFirewallKey, std::string());
        say(RemoveFirewallRule(path, added));
        if (!added.empty())
            TNCRegistryKeyValue::DeleteKey(kFirewallKey);
    };
    s.prepareHttpdConf = [say] { say(PrepareHttpdConf()); };
    s.prepareDataIni = [say] { say(PrepareDataIni()); };
    s.preparePasswords = [say] {
        say(PrepareDatabasePassword());
        say(PrepareCachePassword());
    };
    s.disableErrorReportingDialog = [say] { say(DisableErrorReportingDialog()); };
    s.reservePorts = [say] { say(ReserveStackPorts()); };
    s.releasePorts = [say] { say(ReleaseStackPorts()); };
    s.removeAutobackupSchedule = [say] {
        // The scheduler's name is fetched before the removal because the message names it. With no
        // scheduler holding a backup the step ends without a line.
        const std::string scheduler = AutobackupScheduler();
        if (scheduler.empty())
            return;
        ScheduleOutcome o = ApplyAutobackupSchedule({}, 1, th::ProgramFolder() + "tessarhost");
        say(o.ok ? "Automatic backup: the " + scheduler + " schedule was removed" : o.line);
    };
    s.enableErrorReportingDialog = [say] { say(EnableErrorReportingDialog()); };
    s.registerStackServices = [say] { say(RegisterStackServices()); };
    s.removeStackServices = [say] { say(RemoveStackServices()); };
    s.waitAfterRemoval = [] { WaitForRemoval(); };
    s.getSetting = [](const std::string& key) { return TNCRegistryKeyValue::GetKeyValue(key); };
    s.setSetting = [](const std::string& key, const std::string& value) {
        TNCRegistryKeyValue::SetKeyValue(key, value, true);
    };
    s.programFolder = [] { return th::ProgramFolder(); };
    s.installBootUnit = [say] {
        const BootUnitOptions o = DefaultBootUnitOptions();
        if (th::ServiceControl().StartsAtBoot()) {
            // The services' own units start at boot; the unit that ran -start at boot (a
            // stack provisioned before) goes.
            const bool had = RetireBootUnit();
            say(std::string("Start at boot: the services' units are enabled for "
                            "multi-user.target") +
                (had ? "; removed " + o.unitDir + kBootUnitName + ", no longer needed" : ""));
        } else if (!o.systemdRunning)
            say("Start at boot: systemd is not running (skipped)");
        else if (InstallBootUnit(o))
            say("Start at boot: enabled " + o.unitDir + kBootUnitName);
        else
            say("Start at boot: " + o.unitDir + kBootUnitName +
                " could not be installed (a line break in a path, or no rights)");
    };
    s.removeBootUnit = [say] {
        const BootUnitOptions o = DefaultBootUnitOptions();
        RemoveBootUnit(o);
        say(o.systemdRunning ? "Start at boot: removed " + o.unitDir + kBootUnitName
                             : "Start at boot: systemd is not running (skipped)");
    };
    return s;
}

// Steps tested before the call may be left empty. The others must be set: calling an empty
// std::function throws std::bad_function_call, which RunProvisioning would report as a failed
// step.
void RunInstallSequence(const CommandLine& commandLine, const ProvisioningSteps& steps) {
    steps.addFirewallRule(StackProgramPath(steps.programFolder(), "winsvs"));
    steps.prepareHttpdConf();
    steps.prepareDataIni();
    if (steps.preparePasswords)
        steps.preparePasswords();
    steps.disableErrorReportingDialog();
    if (steps.reservePorts)
        steps.reservePorts();
    if (commandLine.Has("svs")) {
        steps.registerStackServices();
        // Written after the registration has returned, so a registration that throws does not
        // switch on service mode. RunRemovalSequence relies on this value.
        steps.setSetting(kServiceModeKey, "1");
        if (steps.report)
            steps.report("Service mode: stored");
        if (steps.installBootUnit)
            steps.installBootUnit();
    } else if (steps.report) {
        steps.report("Services: not registered (no -svs)");
    }
}

void RunRemovalSequence(const ProvisioningSteps& steps) {
    if (steps.removeFirewallRule)
        steps.removeFirewallRule(StackProgramPath(steps.programFolder(), "winsvs"));
    steps.enableErrorReportingDialog();
    if (steps.releasePorts)
        steps.releasePorts();
    if (steps.removeAutobackupSchedule)
        steps.removeAutobackupSchedule();
    // Services that -install -svs did not register are left alone. The boot unit goes before the
    // services it would start, and the wait comes last because a running service disappears only
    // once it has stopped.
    if (steps.getSetting(kServiceModeKey) == "1") {
        if (steps.removeBootUnit)
            steps.removeBootUnit();
        steps.removeStackServices();
        steps.waitAfterRemoval();
    } else if (steps.report) {
        steps.report("Services: not registered by -install -svs, left alone (skipped)");
    }
}

// With both switches the installation runs first, and a throw there skips the removal too. Steps
// already done are not rolled back. An exception with an empty text gets a general message, so
// that neither err nor errorMessage ends up blank.
int RunProvisioning(const CommandLine& commandLine, const ProvisioningSteps& steps,
                    std::ostream& err, std::string* errorMessage) {
    try {
        if (commandLine.Has("install"))
            RunInstallSequence(commandLine, steps);
        if (commandLine.Has("uninstall"))
            RunRemovalSequence(steps);
        return 0;
    } catch (const std::exception& e) {
        std::string message = e.what();
        if (message.empty())
            message = "The installation step failed.";
        err << "tessarhost: " << message << std::endl;
        if (errorMessage)
            *errorMessage = message;
        return 1;
    }
}

InteractiveHooks RealInteractiveHooks(std::function<int(bool startServices)> runWindow) {
    InteractiveHooks h;
    h.anotherInstanceRunning = [] {
        // Kept for the life of the process: the lock goes with it, also after a crash.
        static std::unique_ptr<th::SingleInstance> instance;
        // Releases the lock of an earlier call first. make_unique builds the new object before the
        // assignment destroys the old one, so without the reset this process could meet its own
        // lock and take itself for another panel.
        instance.reset();
        instance = std::make_unique<th::SingleInstance>("tessarhost");
        return instance->AlreadyExists();
    };
    h.firstLocalIP = [] { return FirstLocalIP(); };
    h.openLink = [](const std::string& url) { ShellOpen(url); };
    h.runWindow = std::move(runWindow);
    return h;
}

int RunInteractive(const CommandLine& commandLine, const InteractiveHooks& hooks) {
    // This call also takes the lock, so it has to come before the window is run. On a second
    // start, startservices has no effect.
    if (hooks.anotherInstanceRunning()) {
        hooks.openLink(DashboardLink(hooks.firstLocalIP(), 0));
        return 0;
    }
    return hooks.runWindow(commandLine.Has("startservices"));
}

} // namespace panel
