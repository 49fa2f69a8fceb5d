// Backup of the exam site's data: a dump of the database and the user files in one archive.
#pragma once

#include "common/Tasks.h"
#include "panel/core/BackupArchive.h"
#include "panel/core/PanelCommands.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace panel {

enum class TNwBackupStep { bsDatabase, bsPackage };
using TNwBackupProgress = std::function<void(TNwBackupStep step, double percent)>;

// The standard name of a backup made at t (local time):
// "Backup-of-tessarhost-yyyymmddhhnnss.tshbackup".
std::string BackupFileName(std::time_t t);

// Held by every backup and restore while it works, so that an automatic backup never runs
// into a restore and the other way round.
std::mutex& BackupRestoreLock();

// One backup into SaveTo. Set the properties, then Start (runs on its own thread, which frees
// the object) or Execute (runs here, for the headless command and the automatic backup).
class TBackupThread {
public:
    std::string SaveTo;
    // The main window, which gets the two progress events; may be null (no window).
    ProgressHost* MainHanlde = nullptr;
    // Exactly one of these two is called at the end: OnBackuped after the archive is in
    // place, OnFailed with the message to show when any step failed (nothing was written
    // then, and an existing file of that name is as it was).
    std::function<void()> OnBackuped;
    std::function<void(const std::string& message)> OnFailed;
    TNwBackupProgress OnProgress; // may be empty

    // Shortest time between two package reports (the first and the last always go out).
    int ProgressIntervalMs = 50;

    // Runs the backup on a new thread that deletes this object when it ends.
    void Start();
    // Runs the backup on the calling thread; true when the archive is in place.
    bool Execute();

private:
    void Run();
    void Report(TNwBackupStep step, double percent);
};

// The files that go into a backup, in archive order: the dump as "backup.sql", resources/.ver
// as ".ver" when it exists, then every regular file under resources/userdata as
// "userdata\<path with forward slashes>". Throws std::runtime_error when the folder cannot be
// listed.
std::vector<ArchiveSource> BackupSources(const std::string& programFolder,
                                         const std::string& dumpFile);

// Puts the finished file tmp in place of target so that an existing target is replaced whole
// or not at all. tmp is gone afterwards on success. Throws std::runtime_error.
void ReplaceFileAtomically(const std::string& tmp, const std::string& target);

// The window's backup command (UI thread): the save dialog, then the worker with the progress
// display, the completion question and the error box.
void BackupCommand(ProgressHost& host, th::Prompt& prompt);

} // namespace panel
