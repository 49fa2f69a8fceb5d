/*
 * Makes timed backups into a folder, from stored settings to pruning of old archives, and connects
 * them with the panel's backup commands. A single background thread plans the next run, sleeps,
 * runs the backup, records and reports the outcome, then plans again. Saving from the window
 * stores the settings first and then wakes that thread, which reads them back from the store;
 * nothing is handed over directly. The mutex guards the stop flag, the change flag and the planned
 * time, and is released around backups and callbacks.
 */
#include "panel/core/AutoBackup.h"

#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/SystemInfo.h"
#include "common/Tr.h"
#include "panel/core/AuthorisedCommands.h"
#include "panel/core/Backup.h"
#include "panel/core/BackupPlatform.h"
#include "panel/core/BackupSchedule.h"
#include "panel/core/Restore.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace panel {
namespace {

constexpr const char* kCtx = "Backup";

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("The automatic backup was cancelled") {}
};

} // namespace

// A failure while reading discards what was already read and returns a default-constructed struct,
// so callers never get a half-filled mix and never see the exception.
AutobackupSettings LoadAutobackupSettings() {
    AutobackupSettings s;
    try {
        s.enabled = th::SettingOr(kAutobackupEnabledKey, std::string("0")) == "1";
        std::string time = th::SettingOr(kAutobackupTimeKey, std::string("00:00"));
        int h = 0, m = 0;
        char end = 0;
        // The extra %c catches trailing text: "02:30" converts two items and is taken, "02:30x"
        // converts three and is ignored. An ignored or out-of-range time such as "24:00" leaves
        // the struct's own hour and minute in place.
        if (std::sscanf(time.c_str(), "%d:%d%c", &h, &m, &end) == 2 && h >= 0 && h < 24 && m >= 0 &&
            m < 60) {
            s.hour = h;
            s.minute = m;
        }
        s.folder = th::SettingOr(kAutobackupFolderKey, std::string());
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("Automatic backup settings: ") + e.what());
        return AutobackupSettings{};
    }
    return s;
}

void SaveAutobackupSettings(const AutobackupSettings& s) {
    // Clamping bounds the text to five characters plus the terminator, so it fits, and keeps it
    // readable by LoadAutobackupSettings: hour 25, minute 7 is stored as "23:07".
    char time[8];
    std::snprintf(time, sizeof time, "%02d:%02d", std::clamp(s.hour, 0, 23),
                  std::clamp(s.minute, 0, 59));
    TNCRegistryKeyValue::SetKeyValue(kAutobackupEnabledKey, s.enabled ? "1" : "0");
    TNCRegistryKeyValue::SetKeyValue(kAutobackupTimeKey, std::string(time));
    TNCRegistryKeyValue::SetKeyValue(kAutobackupFolderKey, s.folder);
}

int AutobackupKeepCount() {
    long long n = kAutobackupKeepDefault;
    try {
        n = th::SettingOr(kAutobackupKeepKey, static_cast<long long>(kAutobackupKeepDefault));
    } catch (const std::exception&) {
    }
    // Clamped while still a long long, so a huge stored number cannot wrap when narrowed to int; 0
    // or a negative number becomes 1.
    return static_cast<int>(std::clamp(n, 1LL, 100000LL));
}

// Gives the first local hour:minute strictly after now. At exactly 02:30:00 on 31 January, asking
// for 02:30 rejects day 0 because it equals now; day 1 sets day 32, which mktime normalises to 1
// February. The strict comparison matters to Loop, which passes the time just run and must not get
// it back.
std::time_t NextAutobackupTime(int hour, int minute, std::time_t now) {
    std::tm tm = LocalTime(now);
    for (int day = 0; day < 3; ++day) {
        std::tm t = tm;
        t.tm_mday += day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = 0;
        // Lets mktime work out daylight saving for the candidate's own date; the flag copied from
        // now could be an hour off after a change.
        t.tm_isdst = -1;
        std::time_t candidate = std::mktime(&t);
        if (candidate > now)
            return candidate;
    }
    return now + 86400;
}

// Keeps the newest archives and returns the names it removed. Only regular files whose whole name
// matches the pattern count, so other files in the folder are left alone. With keep 3 and five
// archives, the newest-first list loses entries 3 and 4, the two oldest; a keep below 1 still
// spares the newest.
std::vector<std::string> PruneAutobackups(const std::string& folder, int keep) {
    static const std::regex kName(R"(Backup-of-tessarhost-\d{14}\.tshbackup)");
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (std::regex_match(name, kName) && it->is_regular_file())
            names.push_back(name);
    }
    // The time in the name sorts as text.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::vector<std::string> removed;
    for (size_t i = static_cast<size_t>(std::max(keep, 1)); i < names.size(); ++i) {
        // A file that is already gone gives false without an error, so it is neither listed nor
        // logged.
        if (fs::remove(fs::path(folder) / names[i], ec))
            removed.push_back(names[i]);
        else if (ec)
            th::DebugOutput("Automatic backup: cannot remove " + names[i] + ": " + ec.message());
    }
    return removed;
}

bool RunAutobackup(const std::string& folder, int keep, std::string& message,
                   const std::function<bool()>& cancelled) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
        message = th::Format(
            th::Tr(kCtx, "The automatic backup failed: the folder %s does not exist").c_str(),
            folder.c_str());
        return false;
    }
    TBackupThread worker;
    worker.SaveTo = (fs::path(folder) / BackupFileName(std::time(nullptr))).string();
    // Cancelling is polled only when the worker reports progress, so a stop takes effect at the
    // next report, by an exception thrown out of the callback.
    if (cancelled)
        worker.OnProgress = [&](TNwBackupStep, double) {
            if (cancelled())
                throw Cancelled();
        };
    worker.OnFailed = [&](const std::string& m) {
        message = th::Format(th::Tr(kCtx, "The automatic backup failed: %s").c_str(), m.c_str());
    };
    if (!worker.Execute())
        return false;
    message =
        th::Format(th::Tr(kCtx, "Automatic backup saved to %s").c_str(), worker.SaveTo.c_str());
    if (!worker.LeftOutMessage.empty())
        message += "\n" + worker.LeftOutMessage;
    // Reached only after a successful backup, so a run of failures does not eat into the older
    // archives.
    PruneAutobackups(folder, keep);
    return true;
}

AutoBackupScheduler::AutoBackupScheduler(Notify notify)
    : AutoBackupScheduler(std::move(notify), Options{}) {}

AutoBackupScheduler::AutoBackupScheduler(Notify notify, Options options)
    : notify_(std::move(notify)), options_(std::move(options)) {
    // Started in the body, once notify_ and options_ are set, because Loop uses both at once.
    thread_ = std::thread([this] { Loop(); });
}

// Waits for the thread, including a backup in progress until it notices the stop. It must not run
// on the scheduler's own thread, for instance from inside notify, since a thread cannot join
// itself.
AutoBackupScheduler::~AutoBackupScheduler() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void AutoBackupScheduler::Reschedule() {
    {
        std::lock_guard lock(m_);
        changed_ = true;
    }
    cv_.notify_all();
}

std::optional<std::time_t> AutoBackupScheduler::NextRun() const {
    std::lock_guard lock(m_);
    return next_;
}

// Expects the lock held and returns with it held, but drops it during the callback so that
// onPlanned may call NextRun or Reschedule without deadlock. State can change meanwhile, which is
// why Loop goes back to its top after each call.
void AutoBackupScheduler::Planned(std::unique_lock<std::mutex>& lock) {
    if (!options_.onPlanned)
        return;
    std::optional<std::time_t> next = next_;
    lock.unlock();
    try {
        options_.onPlanned(next);
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("Automatic backup: onPlanned raised: ") + e.what());
    }
    lock.lock();
}

void AutoBackupScheduler::Loop() {
    std::unique_lock lock(m_);
    AutobackupSettings settings;
    bool loaded = false;
    while (!stop_) {
        if (!loaded || changed_) {
            // Cleared before loading, so a Reschedule that arrives during the load sets it again
            // and causes another load instead of being lost.
            changed_ = false;
            lock.unlock();
            settings = LoadAutobackupSettings();
            std::time_t now = options_.now();
            lock.lock();
            loaded = true;
            next_.reset();
            // Held by the system's scheduler, it runs without the window: not here as well.
            if (settings.enabled && !settings.folder.empty() && AutobackupScheduler().empty())
                next_ = NextAutobackupTime(settings.hour, settings.minute, now);
            Planned(lock);
            continue;
        }
        if (!next_) {
            cv_.wait(lock, [&] { return stop_ || changed_; });
            continue;
        }
        std::time_t now = options_.now();
        // A time passed while the machine slept is still run, late. Several missed days give one
        // run, since the next is planned from the current time.
        if (now >= *next_) {
            const std::time_t due = *next_;
            // The cancel check below takes the same mutex, so holding it here would deadlock.
            lock.unlock();
            std::string message;
            bool ok = false;
            try {
                ok = RunAutobackup(settings.folder, AutobackupKeepCount(), message, [this] {
                    std::lock_guard l(m_);
                    return stop_;
                });
            } catch (const std::exception& e) {
                // An exception leaving the thread function would end the whole process, so it
                // becomes the message of a failed run.
                message = e.what();
            }
            try {
                RecordAutobackupResult({std::time(nullptr), ok, message});
            } catch (const std::exception& e) {
                th::DebugOutput(std::string("Automatic backup: ") + e.what());
            }
            bool stopping;
            {
                std::lock_guard l(m_);
                stopping = stop_;
            }
            // Skipped while stopping: the destructor is then waiting in join, and a notify that
            // needed that thread would hang both.
            if (!stopping && notify_) {
                try {
                    notify_(ok, message);
                } catch (const std::exception& e) {
                    th::DebugOutput(std::string("Automatic backup: notify raised: ") + e.what());
                }
            }
            lock.lock();
            if (next_ && *next_ == due) { // not replanned meanwhile
                // The later of the two times guards against a clock set back during the run. If a
                // 02:30 run ends at 02:10 by the new clock, planning from 02:10 would repeat 02:30
                // today; planning from due gives tomorrow.
                next_ = NextAutobackupTime(settings.hour, settings.minute,
                                           std::max(due, options_.now()));
                Planned(lock);
            }
            continue;
        }
        // The sleep is capped at maxWait and the clock is read again afterwards, so a changed
        // system clock is noticed within that span rather than after the full wait computed from
        // the old time.
        auto wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(*next_ - now),
                                                        options_.maxWait);
        cv_.wait_for(lock, wait, [&] { return stop_ || changed_; });
    }
}

BackupModule::BackupModule(std::function<void()> registerServices,
                           AutoBackupScheduler::Notify notify)
    : scheduler_(std::move(notify)) {
    PanelCommandSet& commands = PanelCommands();
    // A stack the system keeps, seen from an account that is not root: through polkit.
    commands.backup = [](ProgressHost& host, th::Prompt& prompt) {
        if (BackupNeedsAuthorisation())
            AuthorisedBackupCommand(host, prompt);
        else
            BackupCommand(host, prompt);
    };
    commands.restore = [registerServices](ProgressHost& host, th::Prompt& prompt) {
        if (BackupNeedsAuthorisation())
            AuthorisedRestoreCommand(host, prompt);
        else
            RestoreCommand(host, prompt, registerServices);
    };
    commands.autobackupLoad = [] { return LoadAutobackupSettings(); };
    // The order matters: Loop reads the stored settings and asks whether the system's scheduler
    // holds the job, so both must be settled before Reschedule wakes it. A failed schedule is
    // raised only after that, with the settings already saved and the thread told to replan.
    commands.autobackupSaved = [this](const AutobackupSettings& settings) {
        // This account cannot back the system's stack up on its own, so no timer of its own.
        if (settings.enabled && BackupNeedsAuthorisation())
            throw std::runtime_error(
                th::Tr(kCtx, "Automatic backups of the server that root set up are set up by root, "
                             "for example: sudo tessarhost -autobackup 02:30 /srv/backups"));
        SaveAutobackupSettings(settings); // a store that cannot be written raises to the window
        const ScheduleOutcome o = ApplyAutobackupSchedule(settings, AutobackupKeepCount(),
                                                          th::ProgramFolder() + "tessarhost");
        scheduler_.Reschedule();
        if (!o.ok)
            throw std::runtime_error(o.line);
    };
}

// The save command captures this, so the commands are cleared before the scheduler member is
// destroyed; a later call would otherwise reach a dead object.
BackupModule::~BackupModule() {
    PanelCommandSet& commands = PanelCommands();
    commands.backup = nullptr;
    commands.restore = nullptr;
    commands.autobackupLoad = nullptr;
    commands.autobackupSaved = nullptr;
}

} // namespace panel
