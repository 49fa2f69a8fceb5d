// Backup of the exam site's data: a dump of the database and the user files in one archive.
#pragma once

#include "common/Tasks.h"
#include "panel/core/BackupArchive.h"
#include "panel/core/BackupPlatform.h"
#include "panel/core/PanelCommands.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panel {

enum class TNwBackupStep { bsDatabase, bsPackage };
using TNwBackupProgress = std::function<void(TNwBackupStep step, double percent)>;

// The standard name of a backup made at t (local time):
// "Backup-of-tessarhost-yyyymmddhhnnss.tshbackup".
std::string BackupFileName(std::time_t t);

// Taken by every backup, restore and automatic backup of this program folder while it works,
// across processes (the window, the headless switches, the scheduler), so that none runs into
// another. nullptr when another one holds it or the lock cannot be had; message then says
// which, for the administrator.
std::unique_ptr<FileLock> LockBackupRestore(std::string& message);
// The lock file of a program folder, in its state folder (StateFolder.h).
std::string BackupLockPath(const std::string& programFolder);

// What names a program folder's work folders in the temporary folder ("backup-<tag>-...",
// "restore-<tag>-..."), so that the next run of the same folder finds what a killed one left.
std::string FolderTag(const std::string& programFolder);
// Removes what a killed backup or restore of this program folder left behind: its work
// folders in the temporary folder and the staging and old user-file folders beside
// resources/userdata. Call with the backup and restore lock held. Errors are ignored.
void RemoveLeftovers(const std::string& programFolder);

// Free bytes for an unprivileged writer in the file system that holds path; nullopt when it
// cannot be told.
std::optional<uint64_t> FreeSpace(const std::string& path);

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
    // Bytes of the files read into the archive so far, of all it will read; may be empty.
    // Called with the package reports.
    std::function<void(uint64_t done, uint64_t total)> OnBytes;
    // Set before OnBackuped is called: what was left out of the archive (empty: nothing).
    std::string LeftOutMessage;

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

// What a backup could not keep under resources/userdata.
struct BackupLeftOut {
    size_t links = 0;               // symbolic links, never followed
    std::vector<std::string> files; // "<name as shown> (<reason>)", in listing order
    // The text for the administrator, or empty when nothing was left out.
    std::string Message() const;
};

// The files that go into a backup, in archive order: the dump as "backup.sql", resources/.ver
// as ".ver" when it exists, then every regular file under resources/userdata as
// "userdata\<path with forward slashes>". Links are never followed; links, special files and
// files whose name a restore could not bring back are left out and counted in leftOut. Files
// of transfers under way (".upload-*.part") are never part of a backup.
// Takes the user files that no longer exist out of sources (the dump, first, stays) and notes
// them in leftOut; returns how many went.
size_t LeaveOutVanished(std::vector<ArchiveSource>& sources, BackupLeftOut& leftOut);

// Throws std::runtime_error when the folder cannot be listed.
std::vector<ArchiveSource> BackupSources(const std::string& programFolder,
                                         const std::string& dumpFile,
                                         BackupLeftOut* leftOut = nullptr);

// Puts the finished file tmp in place of target so that an existing target is replaced whole
// or not at all. tmp is gone afterwards on success. Throws std::runtime_error.
void ReplaceFileAtomically(const std::string& tmp, const std::string& target);

// The window's backup command (UI thread): the save dialog, then the worker with the progress
// display, the completion question and the error box.
void BackupCommand(ProgressHost& host, th::Prompt& prompt);
// Its save dialog: the file chosen (with the default extension added), nullopt when cancelled.
std::optional<std::string> AskBackupFile(th::Prompt& prompt);

} // namespace panel
