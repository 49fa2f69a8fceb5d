// The automatic backup's schedule on Linux: a systemd timer where systemd runs (system units
// for root, the user's own manager otherwise), else a marked block in the user's crontab.
#include "panel/core/BackupSchedule.h"

#include "common/Files.h"
#include "common/Paths.h"
#include "common/Process.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "common/linux/ServiceBackends.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace panel {
namespace {
constexpr const char* kCtx = "Backup";
constexpr const char* kService = "tessarhost-backup.service";
constexpr const char* kTimer = "tessarhost-backup.timer";
constexpr const char* kBegin = "# BEGIN tessarhost automatic backup (kept by tessarhost: change it "
                               "in its Auto backup settings)";
constexpr const char* kEnd = "# END tessarhost automatic backup";

// TESSARHOST_SCHEDULER ("systemd", "cron", "none") chooses; else systemd where it runs.
std::string SchedulerToUse() {
    if (const char* v = std::getenv("TESSARHOST_SCHEDULER"); v && *v)
        return v;
    std::error_code ec;
    if (std::getenv("TESSARHOST_SYSTEMD_BUS") ||
        std::filesystem::is_directory("/run/systemd/system", ec))
        return "systemd";
    return th::FindOnPath("crontab").empty() ? "none" : "cron";
}

bool UserUnits() {
    return ::geteuid() != 0;
}

std::string HourMinute(const AutobackupSettings& s) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", s.hour, s.minute);
    return text;
}

std::string AccountName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : std::to_string(::geteuid());
}

ScheduleOutcome Outcome(const std::string& scheduler, const std::string& line, bool ok) {
    ScheduleOutcome o;
    o.scheduler = scheduler;
    o.line = line;
    o.ok = ok;
    return o;
}

// --- systemd ---

ScheduleOutcome InstallTimer(const AutobackupSettings& s, const std::vector<std::string>& args) {
    std::string exec;
    for (const auto& a : args)
        exec += (exec.empty() ? "" : " ") + th::SystemdQuote(a, true);
    std::string service = "# Written by tessarhost (Auto backup settings); do not edit.\n"
                          "[Unit]\nDescription=Tessar Host automatic backup\n\n"
                          "[Service]\nType=oneshot\n"
                          "ExecStart=" +
                          exec +
                          "\n"
                          // A backup must not slow the exams down.
                          "Nice=10\nIOSchedulingClass=idle\n";
    std::string timer = "# Written by tessarhost (Auto backup settings); do not edit.\n"
                        "[Unit]\nDescription=Tessar Host automatic backup at " +
                        HourMinute(s) + "\n\n[Timer]\nOnCalendar=*-*-* " + HourMinute(s) +
                        ":00\n"
                        // A computer that was off at the time backs up when it comes back.
                        "Persistent=true\nUnit=" +
                        kService + "\n\n[Install]\nWantedBy=timers.target\n";
    const bool user = UserUnits();
    if (!th::InstallOwnUnits(user, {{kService, service}, {kTimer, timer}}, kTimer))
        return Outcome("",
                       th::Tr(kCtx, "Automatic backup: the systemd timer could not be set up; "
                                    "it runs while this window is open"),
                       false);
    return Outcome(
        "systemd",
        th::Format(th::Tr(kCtx, "Automatic backup: daily at %s by the systemd timer %s").c_str(),
                   HourMinute(s).c_str(), (th::SystemdUnitDir(user) + kTimer).c_str()),
        true);
}

// --- crontab ---

// The crontab as it is ("" when there is none); false when crontab cannot be run.
bool ReadCrontab(std::string& text) {
    th::ProcessSpec spec;
    spec.argv = {"crontab", "-l"};
    spec.output = th::ProcessSpec::Output::Separate;
    try {
        th::ProcessResult r = th::RunProcess(spec);
        text = r.exitCode == 0 ? r.output : std::string(); // "no crontab for ..." otherwise
        return true;
    } catch (const th::ProcessError&) {
        return false;
    }
}

std::string WithoutBlock(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line == kBegin)
            inBlock = true;
        else if (line == kEnd && inBlock)
            inBlock = false;
        else if (!inBlock)
            out += line + "\n";
    }
    return out;
}

bool WriteCrontab(const std::string& text, std::string& why) {
    char path[] = "/tmp/tessarhost-crontab-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        why = "cannot make a temporary file";
        return false;
    }
    ::close(fd);
    bool ok = false;
    try {
        th::WriteFileAtomically(path, text, 0600);
        th::ProcessSpec spec;
        spec.argv = {"crontab", "-"};
        spec.stdinFile = path;
        th::ProcessResult r = th::RunProcess(spec);
        ok = r.exitCode == 0;
        if (!ok)
            why = th::Trim(r.output);
    } catch (const std::exception& e) {
        why = e.what();
    }
    ::unlink(path);
    return ok;
}

// Single quotes for the shell cron hands the line to; "%" would end the command for cron.
std::string CronWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '%')
            out += "\\%";
        else
            out += c;
    }
    return out + "'";
}

ScheduleOutcome InstallCron(const AutobackupSettings& s, const std::vector<std::string>& args) {
    std::string current;
    if (!ReadCrontab(current))
        return Outcome("",
                       th::Tr(kCtx, "Automatic backup: crontab cannot be run; it runs while "
                                    "this window is open"),
                       false);
    // The line names only this program: the folder and the count are read from the settings,
    // so nothing the user typed ever reaches the shell that cron starts.
    const std::string& program = args.front();
    if (th::HasControlChar(program))
        return Outcome("", "Automatic backup: the program's path holds a line break", false);
    std::string text = WithoutBlock(current);
    text += std::string(kBegin) + "\n" + std::to_string(s.minute) + " " + std::to_string(s.hour) +
            " * * * " + CronWord(program) + " -autobackup run\n" + kEnd + "\n";
    std::string why;
    if (!WriteCrontab(text, why))
        return Outcome("", "Automatic backup: crontab refused the schedule (" + why + ")", false);
    return Outcome(
        "cron",
        th::Format(th::Tr(kCtx, "Automatic backup: daily at %s from the crontab of %s").c_str(),
                   HourMinute(s).c_str(), AccountName().c_str()),
        true);
}

ScheduleOutcome RemoveCron() {
    std::string current, why;
    if (!ReadCrontab(current))
        return Outcome("cron", "Automatic backup: crontab cannot be run to remove the schedule",
                       false);
    const std::string rest = WithoutBlock(current);
    if (rest != current && !WriteCrontab(rest, why))
        return Outcome("cron", "Automatic backup: crontab refused the change (" + why + ")", false);
    return Outcome("", th::Tr(kCtx, "Automatic backup: off"), true);
}

} // namespace

namespace platform {

std::string AvailableScheduler() {
    const std::string use = SchedulerToUse();
    return use == "systemd" || use == "cron" ? use : std::string();
}

ScheduleOutcome InstallSchedule(const AutobackupSettings& settings,
                                const std::vector<std::string>& arguments) {
    const std::string use = SchedulerToUse();
    if (use == "systemd")
        return InstallTimer(settings, arguments);
    if (use == "cron")
        return InstallCron(settings, arguments);
    return Outcome("",
                   th::Tr(kCtx, "Automatic backup: neither systemd nor crontab is there; it "
                                "runs while this window is open"),
                   true);
}

ScheduleOutcome RemoveSchedule(const std::string& scheduler) {
    if (scheduler == "systemd") {
        if (!th::RemoveOwnUnits(UserUnits(), {kTimer, kService}, kTimer))
            return Outcome("systemd", "Automatic backup: the systemd timer could not be removed",
                           false);
        return Outcome("", th::Tr(kCtx, "Automatic backup: off"), true);
    }
    if (scheduler == "cron")
        return RemoveCron();
    return Outcome("", th::Tr(kCtx, "Automatic backup: off"), true);
}

} // namespace platform
} // namespace panel
