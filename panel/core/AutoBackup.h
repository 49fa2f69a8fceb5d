// Automatic backups: the settings of the dialog kept in the settings store, and a scheduler
// that makes a backup at the set time of day while the panel runs, keeping the newest few.
#pragma once

#include "panel/core/PanelCommands.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace panel {

// Names in the settings store.
inline constexpr const char* kAutobackupEnabledKey = "autobackupenabled"; // "1" or "0"
inline constexpr const char* kAutobackupTimeKey = "autobackuptime";       // "HH:MM"
inline constexpr const char* kAutobackupFolderKey = "autobackupfolder";
inline constexpr const char* kAutobackupKeepKey = "autobackupkeep"; // how many to keep
inline constexpr int kAutobackupKeepDefault = 7;

// The stored values; off, 00:00 and no folder when nothing (or nothing readable) is stored.
AutobackupSettings LoadAutobackupSettings();
// Throws what the settings store throws.
void SaveAutobackupSettings(const AutobackupSettings& settings);
// How many automatic backups a folder keeps: the setting, at least 1.
int AutobackupKeepCount();

// The first time after now at hour:minute local time (today or tomorrow).
std::time_t NextAutobackupTime(int hour, int minute, std::time_t now);

// Deletes all but the newest keep backups with the standard name
// ("Backup-of-tessarhost-<14 digits>.tshbackup", newest by the time in the name) in folder.
// Other files are never touched. Returns the names deleted.
std::vector<std::string> PruneAutobackups(const std::string& folder, int keep);

// One automatic backup into folder under the standard name, then the pruning. message: where
// the file went, or what failed. cancelled: asked while packaging; true stops the backup.
bool RunAutobackup(const std::string& folder, int keep, std::string& message,
                   const std::function<bool()>& cancelled = {});

// Runs the automatic backup at the set time while it exists. Each result goes to notify (on
// the scheduler's thread); a failure does not stop the next day's backup.
class AutoBackupScheduler {
public:
    using Notify = std::function<void(bool ok, const std::string& message)>;
    struct Options {
        std::function<std::time_t()> now = [] { return std::time(nullptr); };
        // Longest single wait: the clock is looked at again at least this often, so that
        // clock changes and sleep of the machine do not shift the backup far.
        std::chrono::milliseconds maxWait{60000};
        // Told each time the next backup has been planned (nullopt: off); for tests.
        std::function<void(std::optional<std::time_t>)> onPlanned;
    };
    explicit AutoBackupScheduler(Notify notify);
    AutoBackupScheduler(Notify notify, Options options);
    // Stops the thread; a backup that is packaging is cancelled (it leaves nothing behind).
    ~AutoBackupScheduler();
    AutoBackupScheduler(const AutoBackupScheduler&) = delete;
    AutoBackupScheduler& operator=(const AutoBackupScheduler&) = delete;

    // The settings changed: read them again and plan anew.
    void Reschedule();
    // When the next backup is due; nullopt while automatic backup is off.
    std::optional<std::time_t> NextRun() const;

private:
    void Loop();
    void Planned(std::unique_lock<std::mutex>& lock);
    Notify notify_;
    Options options_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool changed_ = false;
    std::optional<std::time_t> next_;
    std::thread thread_;
};

// The backup module of the running panel: fills the window's backup, restore and
// automatic-backup commands and runs the automatic backup until it is destroyed.
class BackupModule {
public:
    // registerServices registers the stack's services for a restore; notify gets each
    // automatic backup's result (on the scheduler's thread).
    BackupModule(std::function<void()> registerServices, AutoBackupScheduler::Notify notify);
    ~BackupModule(); // empties the commands again
    BackupModule(const BackupModule&) = delete;
    BackupModule& operator=(const BackupModule&) = delete;

private:
    AutoBackupScheduler scheduler_;
};

} // namespace panel
