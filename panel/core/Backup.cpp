/*
 * Makes a backup archive from a database dump, the .ver file and the user files, and puts it in
 * place of the chosen target by a rename. Execute takes the lock shared by backups and restores;
 * under it Run cleans up, dumps, lists the sources, checks the space, writes the archive and swaps
 * it in. Failures travel as exceptions to Execute, which turns them into the text for OnFailed.
 * BackupCommand connects a worker to the window: the worker runs on its own thread, and its
 * callbacks reach the UI through the dispatcher. Properties are set before Start, because the
 * worker deletes itself when it ends.
 */
#include "panel/core/Backup.h"

#include "common/Files.h"
#include "common/Paths.h"
#include "common/Process.h"
#include "common/Shell.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "panel/core/BackupPlatform.h"
#include "panel/core/Provisioning.h"
#include "panel/core/Restore.h"
#include "panel/core/StateFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace panel {
namespace {

constexpr const char* kCtx = "Backup";
constexpr const char* kDatabaseName = "tessarhost";

// A temporary folder that goes with everything in it when the scope ends.
struct TempFolder {
    // May also name a single file, which remove_all deletes just as well. Empty means nothing is
    // to be deleted; Run clears it once the archive has moved to its target.
    std::string path;
    ~TempFolder() {
        // With an error code remove_all does not throw for a file it cannot delete, which matters
        // in a destructor that may run while another exception is under way.
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

// Dumps the database into dumpFile with the stack's dump tool. Only the tool's standard
// output is the dump; its standard error is the message shown when it fails.
void DumpDatabaseOnce(const std::string& dumpFile) {
    th::ProcessSpec spec;
    spec.argv = {th::ProgramFolder() + "bin/mysqldump", "--user=root",
                 "--port=" + std::to_string(kDatabasePort), kDatabaseName};
    spec.stdoutFile = dumpFile;
    spec.output = th::ProcessSpec::Output::Separate;
    std::unique_ptr<th::ChildProcess> child;
    try {
        child = th::ChildProcess::Start(spec);
    } catch (const th::ProcessError& e) {
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot start the database dump tool: %s").c_str(), e.what()));
    }
    int code = child->Wait();
    if (code != 0) {
        // The tool's own words are preferred; the exit code is shown when it wrote nothing to its
        // standard error.
        std::string msg = th::Trim(child->ErrorText());
        if (msg.empty())
            msg = th::Format(th::Tr(kCtx, "it ended with exit code %d").c_str(), code);
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "The database could not be dumped: %s").c_str(), msg.c_str()));
    }
}

// The backend brings the schema up to date in the background after it starts, so a dump
// right after a start can meet a table made after its snapshot began (error 1412, "please
// retry transaction"): that one is tried again a few times.
void DumpDatabase(const std::string& dumpFile) {
    // Five tries with a pause of one second after each of the first four; the fifth failure goes
    // to the caller as it is.
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            DumpDatabaseOnce(dumpFile);
            return;
        } catch (const std::runtime_error& e) {
            // The tool's standard error is part of the exception text built by DumpDatabaseOnce,
            // and the error is recognised by searching that text. Rewording the tool's part there
            // would end the retries. Other failures are passed on at once.
            if (attempt == kTries || std::string(e.what()).find("Error 1412") == std::string::npos)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// A file name as it can be shown: bytes that are not printable UTF-8 as \xNN.
std::string ShownName(const std::string& name) {
    // Judged for the whole name: one invalid sequence makes the loop escape every byte from 0x80
    // up, while in valid UTF-8 those bytes pass unchanged. Control characters are escaped either
    // way, so a line feed in a name becomes \x0A and cannot break the list in the message.
    const bool utf8 = IsUtf8(name);
    std::string out;
    for (char ch : name) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and
        // count as a control character.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// The file service writes a transfer into ".upload-<hex>.part" and renames it when complete.
bool IsTransferPart(const std::string& name) {
    // Prefix and suffix take 8 + 5 = 13 characters, so more than 13 asks for at least one between
    // them and keeps size() - 5 from wrapping below zero. ".upload-a.part" has 14 and matches;
    // what stands in the middle is not checked.
    return name.rfind(".upload-", 0) == 0 && name.size() > 13 &&
           name.compare(name.size() - 5, 5, ".part") == 0;
}

// Runs a callback and logs what it throws, so that a faulty callback neither changes the result of
// a backup that has already ended nor lets an exception escape from the worker's thread.
void SafeCall(const char* what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("Backup: ") + what + " raised: " + e.what());
    } catch (...) {
        th::DebugOutput(std::string("Backup: ") + what + " raised");
    }
}

} // namespace

std::string BackupFileName(std::time_t t) {
    std::tm tm = LocalTime(t);
    char buf[32];
    // The largest unit comes first, so names compare in the order of their times, except in the
    // hour that local time repeats when clocks are set back.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return th::Format("Backup-of-tessarhost-%s.tshbackup", buf);
}

std::string BackupLockPath(const std::string& programFolder) {
    return StateFolder(programFolder) + ".backup-restore.lock";
}

// Hashes the bytes of the path as given: "/srv/a" and "/srv/a/" give different tags, so callers
// must spell the folder the same way each time or leftovers will not be found.
std::string FolderTag(const std::string& programFolder) {
    uint64_t h = 14695981039346656037ull; // FNV-1a: the same tag in every process and build
    for (unsigned char c : programFolder) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    // Zero-padded to 16 hex digits, which with the terminator fills the 17 bytes.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Deletes by name alone, without asking whether anything is in use. That is why the lock must be
// held: otherwise the dump of a backup still running for this folder would be deleted under it.
void RemoveLeftovers(const std::string& programFolder) {
    auto sweep = [](const fs::path& folder, const std::vector<std::string>& prefixes) {
        std::error_code ec;
        // A folder that is missing or cannot be read sets ec and ends the sweep quietly.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (const auto& prefix : prefixes) {
                if (name.rfind(prefix, 0) != 0)
                    continue;
                // Kept apart from ec, which controls the loop: one entry that cannot be deleted is
                // logged and the sweep goes on.
                std::error_code rec;
                fs::remove_all(it->path(), rec);
                if (rec)
                    th::DebugOutput("Cannot remove " + it->path().string() + ": " + rec.message());
            }
        }
    };
    const std::string tag = FolderTag(programFolder);
    try {
        // The tag limits the sweep to this program folder's work folders, as other installations
        // may use the same temporary folder.
        sweep(th::PrivateTempDir(), {"backup-" + tag + "-", "restore-" + tag + "-"});
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("Cannot clean the temporary folder: ") + e.what());
    }
    sweep(fs::path(programFolder) / "resources",
          {".userdata.restore-", ".userdata.old-", "..ver.part-"});
    sweep(StateFolder(programFolder), {".restore-safety.part-"});
    // What older versions wrote into the program folder itself.
    sweep(programFolder, {".restore-safety.part-", ".backup-restore.lock"});
    // User files on another disk behind a link are staged beside their target.
    std::error_code ec;
    const fs::path userdata = fs::path(programFolder) / "resources" / "userdata";
    if (fs::is_symlink(userdata, ec)) {
        // Follows the link to its real end: with userdata pointing to /data/site/files, the folder
        // swept is /data/site. A dangling link sets ec and is skipped.
        fs::path target = fs::canonical(userdata, ec);
        if (!ec)
            sweep(target.parent_path(), {".userdata.restore-", ".userdata.old-"});
    }
}

std::optional<uint64_t> FreeSpace(const std::string& path) {
    std::error_code ec;
    fs::space_info si = fs::space(path, ec);
    // The library marks a value it cannot determine with -1; taken as a number, that would look
    // like endless space.
    if (ec || si.available == static_cast<std::uintmax_t>(-1))
        return std::nullopt;
    return si.available;
}

std::unique_ptr<FileLock> LockBackupRestore(std::string& message) {
    FileLock::Outcome outcome = FileLock::Outcome::Failed;
    std::string error;
    try {
        // The lock file lies in the state folder, so the folder has to be there before the lock is
        // tried.
        EnsureStateFolder(th::ProgramFolder());
    } catch (const std::exception& e) {
        message = th::Format(
            th::Tr(kCtx, "The backup and restore lock cannot be taken: %s").c_str(), e.what());
        return nullptr;
    }
    // The lock is tied to the returned pointer, which the caller must keep alive for as long as it
    // works.
    auto lock = FileLock::TryLock(BackupLockPath(th::ProgramFolder()), outcome, error);
    if (lock)
        return lock;
    message =
        outcome == FileLock::Outcome::Busy
            ? th::Tr(kCtx, "A backup or restore of this program folder is already running; "
                           "nothing was changed. Try again when it has finished.")
            : th::Format(th::Tr(kCtx, "The backup and restore lock cannot be taken: %s").c_str(),
                         error.c_str());
    return nullptr;
}

std::string BackupLeftOut::Message() const {
    std::string out;
    if (links)
        out = th::Format(th::Tr(kCtx, "%zu symbolic link(s) in the user files were left out of "
                                      "the backup; links are never followed.")
                             .c_str(),
                         links);
    if (!files.empty()) {
        if (!out.empty())
            out += "\n";
        out += th::Format(
            th::Tr(kCtx, "%zu file(s) could not be kept and were left out of the backup:").c_str(),
            files.size());
        // Keeps the message box to a readable size: with 23 files the first 20 are listed,
        // followed by "... and 3 more".
        constexpr size_t kShown = 20;
        for (size_t i = 0; i < files.size() && i < kShown; ++i)
            out += "\n  " + files[i];
        if (files.size() > kShown)
            out += th::Format(th::Tr(kCtx, "\n  ... and %zu more").c_str(), files.size() - kShown);
    }
    return out;
}

std::vector<ArchiveSource> BackupSources(const std::string& programFolder,
                                         const std::string& dumpFile, BackupLeftOut* leftOut) {
    // The dump has to stay the first element: LeaveOutVanished skips exactly that one.
    std::vector<ArchiveSource> sources{{"backup.sql", dumpFile}};
    fs::path resources = fs::path(programFolder) / "resources";
    std::error_code ec;
    if (fs::is_regular_file(resources / ".ver", ec))
        sources.push_back({".ver", (resources / ".ver").string()});
    fs::path userdata = resources / "userdata";
    // Without user files the backup is still complete with what was collected so far. is_directory
    // follows links, so a userdata folder that is itself a link to another disk is walked as well.
    if (!fs::is_directory(userdata, ec))
        return sources;
    BackupLeftOut ignored;
    BackupLeftOut& out = leftOut ? *leftOut : ignored;
    std::vector<std::pair<std::string, std::string>> files; // rel, entry name
    try {
        // The iterator does not descend into links to folders; a link is never read, since
        // one planted by the web server's account could pull in any file root can read.
        for (auto it = fs::recursive_directory_iterator(userdata); it != fs::end(it); ++it) {
            // symlink_status describes the link itself; status would report the type of its target
            // and the link check below would never match.
            fs::file_type type = it->symlink_status().type();
            if (type == fs::file_type::directory)
                continue;
            std::string rel = it->path().lexically_relative(userdata).generic_string();
            if (type == fs::file_type::symlink) {
                ++out.links;
                continue;
            }
            if (IsTransferPart(it->path().filename().string()))
                continue; // the site's file of a transfer under way: never a user file yet
            if (type != fs::file_type::regular) {
                out.files.push_back(ShownName(rel) + " (" + th::Tr(kCtx, "not a regular file") +
                                    ")");
                continue;
            }
            std::string why;
            // A name is refused here, with the reason in why, so that the administrator learns of
            // it now and not at the restore.
            std::optional<std::string> entry = UserFileEntryName(rel, why);
            if (!entry) {
                out.files.push_back(ShownName(rel) + " (" + th::Tr(kCtx, why.c_str()) + ")");
                continue;
            }
            files.emplace_back(rel, *entry);
        }
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot list the user files: %s").c_str(), e.what()));
    }
    // Directory order differs between file systems; sorting by relative path gives the same
    // archive order for the same files. The left-out list keeps the listing order.
    std::sort(files.begin(), files.end());
    for (const auto& [rel, entry] : files)
        sources.push_back({entry, (userdata / rel).string()});
    return sources;
}

// sources must hold at least the dump. The count tells Run whether writing again makes sense: 0
// means the failure had another cause.
size_t LeaveOutVanished(std::vector<ArchiveSource>& sources, BackupLeftOut& leftOut) {
    size_t gone = 0;
    // The dump (first) is the backup's own file: its loss is no user file gone.
    for (auto it = sources.begin() + 1; it != sources.end();) {
        std::error_code ec;
        // exists also returns false when the file cannot be examined, and then sets ec. Such a
        // file stays in the list, so that a read problem fails the backup and is not passed off as
        // a removed file.
        if (!fs::exists(it->path, ec) && !ec) {
            leftOut.files.push_back(ShownName(it->entryName) + " (" +
                                    th::Tr(kCtx, "removed while the backup ran") + ")");
            // erase returns the element after the removed one, so the iterator must not be
            // advanced here too.
            it = sources.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    return gone;
}

void ReplaceFileAtomically(const std::string& tmp, const std::string& target) {
    auto fail = [&](const std::error_code& ec) {
        return std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot save the backup to %s: %s").c_str(), target.c_str(),
                       ec.message().c_str()));
    };
    // The contents must reach the disk before the rename; otherwise a power failure could leave
    // the target's name on an incomplete file, with the old backup already gone.
    try {
        th::SyncFile(tmp);
    } catch (const std::system_error& e) {
        throw fail(e.code());
    }
    fs::path parent = fs::path(target).parent_path();
    // A bare file name has no parent part; it means the current folder.
    if (parent.empty())
        parent = ".";
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) {
        // The rename is a change to the folder, so the folder is synced as well to make it last.
        th::SyncFolder(parent.string());
        return;
    }
    // Only the cross-device error can be solved by copying. For others the target is untouched and
    // tmp stays for the caller to remove.
    if (ec != std::errc::cross_device_link)
        throw fail(ec);
    // Another file system: copy beside the target, then rename over it.
    std::string side;
    try {
        side = th::MakeTempFile(parent.string(),
                                "." + fs::path(target).filename().string() + ".part-");
    } catch (const std::system_error& e) {
        throw fail(e.code());
    }
    // The copy must be allowed to overwrite, because MakeTempFile has already created side.
    bool ok = fs::copy_file(tmp, side, fs::copy_options::overwrite_existing, ec);
    if (ok) {
        try {
            th::SyncFile(side);
        } catch (const std::system_error& e) {
            // SyncFile reports by exception; its code is moved into ec so that the one failure
            // branch below serves copy, sync and rename alike.
            ec = e.code();
            ok = false;
        }
    }
    if (ok) {
        fs::rename(side, target, ec);
        ok = !ec;
    }
    if (!ok) {
        // A separate code, so that removing side does not overwrite the cause in ec that is about
        // to be reported.
        std::error_code ignored;
        fs::remove(side, ignored);
        throw fail(ec);
    }
    th::SyncFolder(parent.string());
    // The backup is in place by now, so a tmp that cannot be removed is not treated as a failure.
    fs::remove(tmp, ec);
}

void TBackupThread::Report(TNwBackupStep step, double percent) {
    if (OnProgress)
        OnProgress(step, std::clamp(percent, 0.0, 100.0));
}

namespace {
// Counts 1048576 bytes as one MB: 1572864 bytes are shown as "1.5 MB".
std::string SizeText(uint64_t bytes) {
    return th::Format("%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

std::runtime_error NoSpace(const std::string& where, uint64_t needed, uint64_t free) {
    return std::runtime_error(th::Format(
        th::Tr(kCtx, "There is no space left on the device for %s: the backup needs about %s, "
                     "%s are free.")
            .c_str(),
        where.c_str(), SizeText(needed).c_str(), SizeText(free).c_str()));
}
} // namespace

// Expects the backup and restore lock to be held, as Execute does. Any step may throw; the two
// TempFolder guards then remove the unfinished archive and the dump.
void TBackupThread::Run() {
    const std::string folder = th::ProgramFolder();
    RemoveLeftovers(folder);
    RecoverInterruptedRestore(); // never back up a half loaded database
    Report(TNwBackupStep::bsDatabase, 10);

    // The archive is built beside its target, so that putting it in place is a rename on one
    // file system and the temporary folder only holds the dump. Making it first also checks
    // the target folder before the database is dumped.
    const fs::path target(SaveTo);
    fs::path parent = target.parent_path();
    if (parent.empty())
        parent = ".";
    // Derived from the target's name, so that the sweep below matches only parts of this very
    // file. It has to run before MakeTempFile, or it would delete the new part too.
    const std::string partPrefix = "." + target.filename().string() + ".part-";
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(partPrefix, 0) == 0) {
            std::error_code rec;
            fs::remove(it->path(), rec); // left by a killed backup to the same file
        }
    TempFolder part;
    try {
        part.path = th::MakeTempFile(parent.string(), partPrefix);
    } catch (const std::system_error& e) {
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot save the backup to %s: %s").c_str(), SaveTo.c_str(),
                       e.code().message().c_str()));
    }

    // The name must begin as RemoveLeftovers expects it, so that the next run finds the folder if
    // this process is killed.
    TempFolder tmp{th::MakeTempDir("backup-" + FolderTag(folder) + "-")};
    std::string dump = th::MakeTempFile(tmp.path, "dump-");
    DumpDatabase(dump);
    Report(TNwBackupStep::bsDatabase, 80);

    Report(TNwBackupStep::bsPackage, 20);
    BackupLeftOut leftOut;
    std::vector<ArchiveSource> sources = BackupSources(folder, dump, &leftOut);
    LeftOutMessage = leftOut.Message();
    // Deflate rarely grows data; the sizes plus the headers are what the archive may need.
    uint64_t needed = 0;
    // Running sums with one element more than sources: sizes 100, 50 and 30 give 0, 100, 150, 180.
    // The last element is the total.
    std::vector<uint64_t> before; // bytes of the sources ahead of each
    auto measure = [&] {
        needed = 0;
        before.assign(sources.size() + 1, 0);
        for (size_t i = 0; i < sources.size(); ++i) {
            // A ZIP entry carries its name twice, in the local header and in the central
            // directory; 128 covers the fixed parts of both. With one thousandth added for data
            // that does not shrink, a file of 1000000 bytes with a 20-byte name counts as 128 + 40
            // + 1000000 + 1000 = 1001168.
            needed += 128 + 2 * sources[i].entryName.size();
            std::error_code sec;
            uint64_t size = fs::file_size(sources[i].path, sec);
            // On failure file_size returns the largest possible value, which would wreck both
            // sums. The file counts as empty here, and the writing decides what becomes of it.
            if (sec)
                size = 0;
            needed += size + size / 1000;
            before[i + 1] = before[i] + size;
        }
    };
    measure();
    // When the free space cannot be told, the check is skipped and a full disk shows up as ENOSPC
    // while writing.
    if (auto free = FreeSpace(parent.string()); free && *free < needed)
        throw NoSpace(parent.string(), needed, *free);

    using Clock = std::chrono::steady_clock;
    // Lies far enough back for the first report to pass the interval test.
    auto last = Clock::now() - std::chrono::hours(1);
    const auto interval = std::chrono::milliseconds(ProgressIntervalMs);
    // The site removes user files only while no backup holds the lock, so a file of the list
    // that is gone was never recorded (a transfer whose record failed): the archive is written
    // again without it, a few times at most.
    for (int attempt = 0;; ++attempt) {
        try {
            WriteZipArchive(part.path, sources, [&](size_t index, uint64_t done, uint64_t total) {
                // index and done refer to the source being read, hence before[index] + done for
                // the overall count: with the sums 0, 100, 150, 180, 20 bytes into the second
                // source make 120 of 180. The end of the last source is reported whatever the
                // interval.
                bool final = index + 1 == sources.size() && done >= total;
                auto now = Clock::now();
                if (!final && now - last < interval)
                    return;
                last = now;
                Report(TNwBackupStep::bsPackage,
                       total ? static_cast<double>(done) * 100.0 / static_cast<double>(total)
                             : 100.0);
                if (OnBytes) // a file that grew meanwhile does not take the count past the total
                    OnBytes(std::min(before[index] + done, before.back()), before.back());
            });
            break;
        } catch (const ArchiveError& e) {
            if (e.Errno() == ENOSPC)
                throw NoSpace(parent.string(), needed, FreeSpace(parent.string()).value_or(0));
            // Attempts 0 to 2 may be followed by another, so the archive is written four times at
            // most. If no file has vanished, a new attempt would meet the same error, and the
            // backup fails.
            size_t gone = attempt < 3 ? LeaveOutVanished(sources, leftOut) : 0;
            if (gone == 0)
                throw std::runtime_error(th::Format(
                    th::Tr(kCtx, "The backup could not be written: %s").c_str(), e.what()));
            LeftOutMessage = leftOut.Message();
            // Removing sources shifts the indexes, so the sums must be rebuilt before the next
            // attempt or before[index] would belong to another file.
            measure();
        }
    }
    fs::remove(dump, ec);
    ReplaceFileAtomically(part.path, SaveTo);
    // The part file now bears the target's name, so the guard has nothing left to delete. If the
    // replacement throws, the path is still set and the guard removes the part.
    part.path.clear();
}

bool TBackupThread::Execute() {
    // Remembers that the progress display was asked for, so that it is closed again after failures
    // too, including a lock that is busy.
    bool shown = false;
    std::string error;
    try {
        if (MainHanlde) {
            MainHanlde->PostShowProgress();
            shown = true;
        }
        std::string busy;
        // Lives inside the try block, so it is released before the callbacks below run; a
        // completion question left open does not hold up other backups or restores.
        auto lock = LockBackupRestore(busy);
        if (!lock)
            throw std::runtime_error(busy);
        Run();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = th::Tr(kCtx, "The backup failed for an unknown reason");
    }
    if (shown)
        SafeCall("the progress event", [&] { MainHanlde->PostProgressDone(); });
    // Empty text stands for success, so whatever is thrown above has to carry a message.
    if (error.empty()) {
        if (OnBackuped)
            SafeCall("OnBackuped", OnBackuped);
        // The archive is in place, so the result is true even if OnBackuped threw.
        return true;
    }
    if (OnFailed)
        SafeCall("OnFailed", [&] { OnFailed(error); });
    else
        th::DebugOutput("Backup failed: " + error);
    return false;
}

// The object must have been created with new, and the caller must not touch it after this call: it
// may already be gone.
void TBackupThread::Start() {
    try {
        TNWTaskThread::exeTask(
            [this](TNWTaskThread&) {
                // Ownership is taken first, so the object is freed however Execute ends.
                std::unique_ptr<TBackupThread> self(this);
                self->Execute();
            },
            TNWTaskThread::TNWSyncTask());
    } catch (const std::exception& e) {
        // exeTask threw, so no thread is taken to own the object: it is reported on and freed
        // here, on the caller's thread.
        std::unique_ptr<TBackupThread> self(this);
        if (OnFailed)
            SafeCall("OnFailed", [&] { OnFailed(e.what()); });
    }
}

std::optional<std::string> AskBackupFile(th::Prompt& prompt) {
    auto chosen = prompt.SaveFileName(th::Tr(kCtx, "Please select backuped file will be store to"),
                                      th::Tr(kCtx, "Backup Zip File(*.tshbackup)|*.tshbackup"),
                                      BackupFileName(std::time(nullptr)));
    if (!chosen || chosen->empty())
        return std::nullopt;
    std::string path = *chosen;
    // Only a name without any extension is completed: "mydata" becomes "mydata.tshbackup", while
    // "mydata.zip" stays as typed.
    if (fs::path(path).extension().empty())
        path += ".tshbackup"; // the dialog's default extension
    return path;
}

// Returns while the backup is still running. The callbacks hold host and prompt by reference, so
// both must outlive the worker.
void BackupCommand(ProgressHost& host, th::Prompt& prompt) {
    const auto chosen = AskBackupFile(prompt);
    if (!chosen)
        return;
    const std::string path = *chosen;
    auto* worker = new TBackupThread;
    worker->SaveTo = path;
    worker->MainHanlde = &host;
    worker->OnProgress = [&host](TNwBackupStep step, double percent) {
        // The worker waits until the UI thread has run the inner function, which is why that one
        // may capture step and percent by reference.
        th::Dispatcher().RunAndWait([&] {
            if (!host.ProgressFormExists())
                return; // made before the form was created
            int p = static_cast<int>(std::lround(percent));
            if (step == TNwBackupStep::bsDatabase)
                host.SetProgress(th::Tr(kCtx, "Backuping Database"), p, true);
            else
                host.SetProgress(th::Tr(kCtx, "Packaging"), p, false);
        });
    };
    // path is copied because BackupCommand has returned by the time this runs. The plain worker
    // pointer is still valid, since Execute makes the call before the thread frees the object.
    worker->OnBackuped = [&prompt, path, worker] {
        std::string text =
            th::Tr(kCtx, "Backup data successfully, Will you want to view the file?");
        if (!worker->LeftOutMessage.empty())
            text = worker->LeftOutMessage + "\n\n" + text;
        th::Dispatcher().RunAndWait([&] {
            if (prompt.Ask(th::Prompt::Kind::Information, text, th::Prompt::Buttons::YesNo) ==
                th::Prompt::Answer::Yes)
                ShellOpen(fs::path(path).parent_path().string()); // the folder holding it
        });
    };
    worker->OnFailed = [&prompt](const std::string& message) {
        th::Dispatcher().RunAndWait([&] { prompt.Error(message); });
    };
    worker->Start();
}

} // namespace panel
