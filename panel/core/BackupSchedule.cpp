#include "panel/core/BackupSchedule.h"

#include "common/KeyValueUtility.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/BackupPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace panel {
namespace {
constexpr const char* kCtx = "Backup";

std::string TimeText(std::time_t t) {
    const std::tm tm = LocalTime(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}
} // namespace

std::vector<std::string> ScheduledBackupArguments(const std::string& programPath,
                                                  const std::string& folder, int keep) {
    return {programPath, "-backup", folder, "-keep", std::to_string(std::max(keep, 1))};
}

std::string AutobackupScheduler() {
    try {
        return th::SettingOr(kAutobackupSchedulerKey, std::string());
    } catch (const std::exception&) {
        return {};
    }
}

ScheduleOutcome ApplyAutobackupSchedule(const AutobackupSettings& settings, int keep,
                                        const std::string& programPath) {
    const std::string before = AutobackupScheduler();
    ScheduleOutcome out;
    if (settings.enabled && !settings.folder.empty()) {
        out = platform::InstallSchedule(
            settings, ScheduledBackupArguments(programPath, settings.folder, keep));
        // Held by another kind of scheduler before (systemd came or went): it goes there.
        if (!before.empty() && before != out.scheduler)
            platform::RemoveSchedule(before);
    } else if (!before.empty()) {
        out = platform::RemoveSchedule(before);
        if (out.ok)
            out.scheduler.clear();
    } else {
        out.line = th::Tr(kCtx, "Automatic backup: off");
    }
    TNCRegistryKeyValue::SetKeyValue(kAutobackupSchedulerKey, out.scheduler, true);
    return out;
}

void RecordAutobackupResult(const AutobackupResult& r) {
    std::string message = r.message;
    for (char& c : message)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    TNCRegistryKeyValue::SetKeyValue(kAutobackupLastKey,
                                     std::to_string(static_cast<long long>(r.when)) + "\t" +
                                         (r.ok ? "1" : "0") + "\t" + message,
                                     true);
}

std::optional<AutobackupResult> LastAutobackupResult() {
    std::string text;
    try {
        text = th::SettingOr(kAutobackupLastKey, std::string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const size_t a = text.find('\t');
    const size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
    if (b == std::string::npos)
        return std::nullopt;
    AutobackupResult r;
    char* end = nullptr;
    r.when = static_cast<std::time_t>(std::strtoll(text.c_str(), &end, 10));
    if (end != text.c_str() + a || r.when <= 0)
        return std::nullopt;
    r.ok = text.compare(a + 1, b - a - 1, "1") == 0;
    r.message = text.substr(b + 1);
    return r;
}

std::string AutobackupStatusText(const AutobackupSettings& settings, std::time_t now) {
    std::string text;
    if (!settings.enabled || settings.folder.empty()) {
        text = th::Tr(kCtx, "Automatic backup: off");
    } else {
        text =
            th::Format(th::Tr(kCtx, "Automatic backup: next at %s").c_str(),
                       TimeText(NextAutobackupTime(settings.hour, settings.minute, now)).c_str());
        if (AutobackupScheduler().empty())
            text += th::Tr(kCtx, " (while this window is open)");
    }
    if (auto last = LastAutobackupResult()) {
        std::string message = last->message;
        if (message.size() > 200)
            message = message.substr(0, 200) + "...";
        text += "\n" + th::Format((last->ok ? th::Tr(kCtx, "Last one at %s: %s")
                                            : th::Tr(kCtx, "Last one at %s FAILED: %s"))
                                      .c_str(),
                                  TimeText(last->when).c_str(), message.c_str());
    }
    return text;
}

int RunFolderBackup(const std::string& folder, int keep, std::ostream& out, std::ostream& err) {
    std::string message;
    bool ok = false;
    try {
        ok = RunAutobackup(folder, keep, message);
    } catch (const std::exception& e) {
        message = e.what();
    }
    try {
        RecordAutobackupResult({std::time(nullptr), ok, message});
    } catch (const std::exception& e) {
        err << "tessarhost: the result could not be kept for the window: " << e.what() << "\n";
    }
    (ok ? out : err) << (ok ? "" : "tessarhost: ") << message << std::endl;
    return ok ? 0 : 1;
}

int RunAutobackupSwitch(const std::vector<std::string>& values, const std::string& programPath,
                        std::ostream& out, std::ostream& err) {
    const std::string what = values.empty() ? std::string() : th::Lower(values[0]);
    if (what == "run") {
        const AutobackupSettings s = LoadAutobackupSettings();
        return RunFolderBackup(s.folder, AutobackupKeepCount(), out, err);
    }
    AutobackupSettings s = LoadAutobackupSettings();
    if (what == "off") {
        s.enabled = false;
    } else {
        int h = -1, m = -1;
        char end = 0;
        if (values.size() < 2 || values.size() > 3 ||
            std::sscanf(values[0].c_str(), "%d:%d%c", &h, &m, &end) != 2 || h < 0 || h > 23 ||
            m < 0 || m > 59) {
            err << "tessarhost: -autobackup takes run, off, or HH:MM FOLDER [KEEP]\n";
            return 2;
        }
        std::error_code ec;
        const std::string folder = std::filesystem::absolute(values[1], ec).string();
        if (ec || !std::filesystem::is_directory(folder, ec)) {
            err << "tessarhost: " << values[1] << " is not a folder\n";
            return 1;
        }
        if (values.size() == 3) {
            const long long keep = std::atoll(values[2].c_str());
            if (keep < 1) {
                err << "tessarhost: KEEP must be 1 or more\n";
                return 2;
            }
            TNCRegistryKeyValue::SetKeyValue(kAutobackupKeepKey, values[2], true);
        }
        s = {true, h, m, folder};
    }
    SaveAutobackupSettings(s);
    const ScheduleOutcome o = ApplyAutobackupSchedule(s, AutobackupKeepCount(), programPath);
    (o.ok ? out : err) << o.line << std::endl;
    return o.ok ? 0 : 1;
}

} // namespace panel
