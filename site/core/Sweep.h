// What the site keeps over time. Stored files are never removed when their rows change: the
// change marks them (removed_files), and a sweep removes them later, only while no backup or
// restore holds the panel's lock and only when no row names them, so that a backup's dump finds
// every file it names. The sweep also ends imports and photo visits left alone, forgets
// reservations of transfers that never ended, and removes files that no row names after a crash.
#pragma once

#include "site/core/ClientTasks.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace site {

// Marks a stored file (its path below userdata) for the sweep, in the caller's transaction.
void MarkRemoved(DbConnection& c, const std::string& stored);

struct Discarded {
    int64_t files = 0; // files no question uses, now marked
    int64_t bytes = 0; // no longer charged to the teacher
};

// Ends one import in its own transaction: its rows go, the files no question uses are marked
// and their bytes given back. owner: only that user's import. idleSeconds: only when it has
// been left alone that long. nullopt when there was no such import.
std::optional<Discarded> DiscardImport(Database& db, const std::string& token,
                                       std::optional<int64_t> owner,
                                       std::optional<int64_t> idleSeconds = std::nullopt);

// The imports not yet completed: of one user, or of everybody. Each: token, teacher, questions,
// files arrived, bytes charged, created, last activity, seconds until it ends.
nlohmann::json UnfinishedImports(DbConnection& c, std::optional<int64_t> owner,
                                 int64_t lifetimeSeconds);

// The panel's backup and restore lock (an flock on a file in state/). Opened once, before the
// backend gives up root (the folder is root's), and taken only for the moments in which the
// sweep removes files.
// The lock's file: the setting, else the panel's place in the program folder.
std::string BackupLockPath(const SiteConfig& config);

class BackupLock {
public:
    explicit BackupLock(const std::string& path); // a failure to open is kept, not thrown
    ~BackupLock();
    BackupLock(const BackupLock&) = delete;
    BackupLock& operator=(const BackupLock&) = delete;

    class Hold {
    public:
        explicit Hold(int fd) : fd_(fd) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        int fd_;
    };
    // Without waiting; nullptr (and why) when a backup or restore holds it or it cannot be had.
    std::unique_ptr<Hold> TryTake(std::string& why);

private:
    std::string path_;
    std::string openError_;
    int fd_ = -1;
};

struct SweepOptions {
    // A file no row names yet may be one whose record is being committed; younger ones stay.
    int64_t orphanGraceSeconds = 3600;
};

struct SweepReport {
    int64_t importsExpired = 0;
    int64_t photosExpired = 0; // photos sent on a visit that was never confirmed
    int64_t bytesFreed = 0;
    int64_t reservationsDropped = 0;
    int64_t filesRemoved = 0; // marked ones
    int64_t orphansRemoved = 0;
    int64_t partsRemoved = 0;
    std::string filesSkipped; // why no file was removed this time (a backup runs), else empty
    bool Quiet() const;
    std::string Text() const;
};

// One sweep. Throws on a failure of the database.
SweepReport Sweep(SiteContext& ctx, BackupLock& lock, const SweepOptions& options = {});

// At the backend's start no transfer of it runs: every .upload-*.part file under userdata goes
// and so does every reservation. Returns the number of files removed.
int64_t ForgetTransfers(SiteContext& ctx);

// Runs fn at once and then every intervalSeconds on a thread of its own until destroyed.
class Sweeper {
public:
    Sweeper(std::function<void()> fn, int intervalSeconds);
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

private:
    std::function<void()> fn_;
    int interval_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace site
