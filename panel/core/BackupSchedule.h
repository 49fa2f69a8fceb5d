// The automatic backup without the window: the system's scheduler runs
// "tessarhost -backup FOLDER -keep N" at the set time of day (platform part:
// <platform>/BackupSchedule.cpp; on Linux a systemd timer, else the user's crontab), and the
// run leaves its result where the window reads it.
#pragma once

#include "panel/core/PanelCommands.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace panel {

// Names in the settings store.
inline constexpr const char* kAutobackupSchedulerKey = "autobackupscheduler"; // what holds it
inline constexpr const char* kAutobackupLastKey = "autobackuplast";           // "time\tok\tmessage"

struct ScheduleOutcome {
    std::string scheduler; // "systemd", "cron", or "" when none holds it (the window's own runs)
    std::string line;      // what was done, for the window and -autobackup to show
    bool ok = true;        // false: the scheduler refused; the line says why
};
// Puts the schedule of settings in place (enabled, with a folder), or removes it. The
// program run is programPath. Remembers which scheduler holds it.
ScheduleOutcome ApplyAutobackupSchedule(const AutobackupSettings& settings, int keep,
                                        const std::string& programPath);
// The scheduler that holds the automatic backup now ("" when none: the window runs it).
std::string AutobackupScheduler();

// The command line the scheduler runs, as arguments.
std::vector<std::string> ScheduledBackupArguments(const std::string& programPath,
                                                  const std::string& folder, int keep);

// How the last automatic backup ended (written by the run itself).
struct AutobackupResult {
    std::time_t when = 0;
    bool ok = false;
    std::string message;
};
void RecordAutobackupResult(const AutobackupResult& result);
std::optional<AutobackupResult> LastAutobackupResult();

// The window's line: when the next one runs and how the last one ended. now for tests.
std::string AutobackupStatusText(const AutobackupSettings& settings, std::time_t now);

// "tessarhost -backup FOLDER [-keep N]": one automatic backup into FOLDER under the standard
// name, the newest N kept, its result recorded. 0 when it is in place, else 1.
int RunFolderBackup(const std::string& folder, int keep, std::ostream& out, std::ostream& err);

// "tessarhost -autobackup WHAT...": run (the scheduler's call: into the stored folder, keeping
// the stored count), off, or HH:MM FOLDER [KEEP] (stored, then scheduled). values: the
// arguments after the switch. 0 on success, 2 for a malformed line, else 1.
int RunAutobackupSwitch(const std::vector<std::string>& values, const std::string& programPath,
                        std::ostream& out, std::ostream& err);

// Platform parts (linux/BackupSchedule.cpp).
namespace platform {
// The scheduler a schedule would go to now: "systemd", "cron", or "" (none).
std::string AvailableScheduler();
// Installs or removes the schedule; "" scheduler when there is none to use.
ScheduleOutcome InstallSchedule(const AutobackupSettings& settings,
                                const std::vector<std::string>& arguments);
ScheduleOutcome RemoveSchedule(const std::string& scheduler);
} // namespace platform

} // namespace panel
