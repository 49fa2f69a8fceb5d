/*
 * Frees stored files in two stages: database transactions end idle imports and old photo uploads
 * and put their paths into removed_files, then file passes unlink what no row names. Sweep runs
 * the stages in that order and enters the file passes only with a Hold from BackupLock; without
 * one the marks wait in their table for a later sweep. Both stages add to one SweepReport.
 * DiscardImport and ExpirePhotos lock the user's row before the rows they delete, so the two
 * cannot change one user's space_used at the same time. Sweeper is the thread that repeats a given
 * function until it is destroyed.
 */
#include "site/core/Sweep.h"

#include "site/core/SiteError.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace site {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A NULL column counts as 0; text that does not start with a number makes stoll throw.
int64_t Int(const std::optional<std::string>& v) {
    return v ? std::stoll(*v) : 0;
}

// The folders under userdata whose files the site names in its rows.
constexpr const char* kStoredFolders[] = {"media", "photos", "recordings"};

// The prefix has 8 characters and the suffix 5, so more than 13 means at least one character
// between them: ".upload-a.part" (14) is a part file, ".upload-.part" (13) is not.
bool IsPartFile(const std::string& name) {
    return name.rfind(".upload-", 0) == 0 && name.size() > 13 &&
           name.compare(name.size() - 5, 5, ".part") == 0;
}

// A stored path as our rows hold it: relative, below one of our folders, no "..".
bool PlainStoredPath(const std::string& stored) {
    fs::path p = fs::path(stored).lexically_normal();
    // Only the normal form passes, so that one file has one spelling: "media//a.jpg" becomes
    // "media/a.jpg", differs from what was stored and is refused.
    if (p.empty() || p.is_absolute() || p.generic_string() != stored)
        return false;
    bool first = true;
    for (const auto& part : p) {
        // Normalising resolves inner ".." parts but keeps leading ones, as in "../media/a.jpg", so
        // they still have to be looked for.
        if (part == ".." || part == ".")
            return false;
        if (first) {
            bool ours = false;
            for (const char* f : kStoredFolders)
                ours = ours || part == f;
            if (!ours)
                return false;
        }
        first = false;
    }
    return true;
}

// A recording's name, recordings/<attempt>/<question>-<seq>.<ext>, says which answer may name
// it; 0, 0 for other names.
std::pair<int64_t, int64_t> RecordingOwner(const std::string& stored) {
    unsigned long long attempt = 0, question = 0;
    int used = 0;
    // %n is not counted in sscanf's result and is set only once the "-" has matched.
    // "recordings/12/34-5.webm" gives 12 and 34; "recordings/12/34.webm" also converts two numbers
    // but leaves used at 0 and so has no owner.
    if (std::sscanf(stored.c_str(), "recordings/%llu/%llu-%n", &attempt, &question, &used) != 2 ||
        used == 0)
        return {0, 0};
    return {static_cast<int64_t>(attempt), static_cast<int64_t>(question)};
}

// Whether a row names the stored file: the bank's media, imports, photos, recordings of
// answers, the published papers' copies.
bool Referenced(DbConnection& c, const std::string& stored) {
    // With the owner taken from the name, the answers need a lookup for one attempt and question
    // only, not a comparison with every stored value.
    const auto [attempt, question] = RecordingOwner(stored);
    auto row = c.QueryOne("SELECT EXISTS (SELECT 1 FROM question_media WHERE stored_path = ?)"
                          " OR EXISTS (SELECT 1 FROM import_files WHERE stored_path = ?)"
                          " OR EXISTS (SELECT 1 FROM examinees WHERE photo_path = ?)"
                          " OR EXISTS (SELECT 1 FROM photo_uploads WHERE stored_path = ?)"
                          " OR EXISTS (SELECT 1 FROM paper_media WHERE stored_path = ?)"
                          " OR EXISTS (SELECT 1 FROM answers WHERE attempt_id = ?"
                          "  AND question_id = ? AND value = ?)",
                          {stored, stored, stored, stored, stored, attempt, question, stored});
    return row && Int((*row)[0]) != 0;
}

// The same sources as in Referenced, read once into a set, so that the walk over all files needs
// no query per file. A table that gains a column with stored paths must be added to both, or its
// files would be deleted.
std::set<std::string> AllReferenced(DbConnection& c) {
    std::set<std::string> out;
    for (const char* sql :
         {"SELECT stored_path FROM question_media",
          "SELECT stored_path FROM import_files WHERE stored_path IS NOT NULL",
          "SELECT photo_path FROM examinees WHERE photo_path IS NOT NULL",
          "SELECT stored_path FROM photo_uploads", "SELECT stored_path FROM paper_media",
          "SELECT value FROM answers WHERE value LIKE 'recordings/%'"})
        for (auto& row : c.Query(sql))
            if (row[0])
                out.insert(std::move(*row[0]));
    return out;
}

// Seconds since the file was last written. A stored file gets its name right after its last
// byte, and its record right after that.
int64_t AgeSeconds(const fs::path& path) {
    struct stat st {};
    // A file that cannot be examined counts as just written, which keeps it from being removed
    // under any positive grace period.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(std::time(nullptr) - st.st_mtime);
}

// Every regular file below our folders: its path below userdata and its full path.
template <typename Fn> void EachStoredFile(const std::string& userData, Fn&& fn) {
    for (const char* folder : kStoredFolders) {
        std::error_code ec;
        fs::path root = fs::path(userData) / folder;
        if (!fs::is_directory(root, ec))
            continue;
        // Links are neither followed nor removed: the site never makes them.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            // An entry that vanished or cannot be read has no regular type and is passed over. An
            // error of the iterator itself ends the walk of this folder only; the next folder is
            // still visited.
            std::error_code tec;
            if (it->symlink_status(tec).type() != fs::file_type::regular)
                continue;
            fn(it->path().lexically_relative(userData).generic_string(), it->path());
        }
    }
}

void ExpirePhotos(SiteContext& ctx, int64_t lifetime, SweepReport& report) {
    std::vector<int64_t> users;
    {
        // The connection goes back before the transactions below start; the users are only
        // candidates, and their photos are selected again under the lock.
        auto c = ctx.db.Acquire();
        for (const auto& row : c->Query("SELECT DISTINCT user_id FROM photo_uploads"
                                        " WHERE created_at < NOW() - INTERVAL ? SECOND",
                                        {lifetime}))
            users.push_back(Int(row[0]));
    }
    for (int64_t user : users) {
        ctx.db.Transaction([&](DbConnection& c) {
            // Taken before the photo rows, the same order as in DiscardImport, so that the two
            // cannot block each other by holding one lock each.
            c.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user});
            int64_t bytes = 0;
            auto rows = c.Query("SELECT id, stored_path, size FROM photo_uploads WHERE user_id = ?"
                                " AND created_at < NOW() - INTERVAL ? SECOND FOR UPDATE",
                                {user, lifetime});
            for (const auto& row : rows) {
                // The mark, the deleted row and the reduced charge commit together: after a
                // rollback the photo is still recorded, still charged and not marked.
                MarkRemoved(c, row[1].value_or(""));
                bytes += Int(row[2]);
                c.Exec("DELETE FROM photo_uploads WHERE id = ?", {Int(row[0])});
            }
            c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
                   {bytes, user});
            report.photosExpired += static_cast<int64_t>(rows.size());
            report.bytesFreed += bytes;
        });
    }
}

// Removes the marked files no row names. Runs only while the lock is held.
void RemoveMarked(SiteContext& ctx, SweepReport& report) {
    auto c = ctx.db.Acquire();
    std::set<std::string> kept; // could not be removed now: left for the next sweep
    // Each round either deletes a mark or adds its path to kept, so the loop makes progress until
    // a batch holds nothing but kept paths or is empty.
    for (;;) {
        auto marked = c->Query("SELECT stored_path FROM removed_files ORDER BY removed_at, "
                               "stored_path LIMIT 500");
        size_t handled = 0;
        for (const auto& row : marked) {
            const std::string stored = row[0].value_or("");
            if (kept.count(stored))
                continue;
            ++handled;
            // A mark is only a hint. If a row names the file again, or the path is not one of
            // ours, the file stays and just the mark is dropped.
            if (PlainStoredPath(stored) && !Referenced(*c, stored)) {
                fs::path path = fs::path(ctx.config.userDataDir) / stored;
                // The file goes before its mark. After a crash between the two the next sweep gets
                // ENOENT here, which counts as done, and clears the mark without adding to
                // filesRemoved.
                if (::unlink(path.c_str()) == 0)
                    ++report.filesRemoved;
                else if (errno != ENOENT) {
                    kept.insert(stored);
                    continue;
                }
            }
            c->Exec("DELETE FROM removed_files WHERE stored_path = ?", {stored});
        }
        if (handled == 0)
            return;
    }
}

// Files no row names: left by a crash between a file's arrival and its record, or between a
// record's change and the removal of older versions.
void RemoveOrphans(SiteContext& ctx, const SweepOptions& options, SweepReport& report) {
    // The set is read before the walk, so a file recorded during the walk is missing from it; the
    // age check below is what keeps such a file.
    std::set<std::string> referenced;
    {
        auto c = ctx.db.Acquire();
        referenced = AllReferenced(*c);
    }
    EachStoredFile(ctx.config.userDataDir, [&](const std::string& rel, const fs::path& path) {
        std::string name = path.filename().string();
        bool part = IsPartFile(name);
        if (!part && (name.empty() || name.front() == '.'))
            return; // not a name the site gives
        if (!part && referenced.count(rel))
            return;
        // A transfer writes its part file all the time; one that stopped long ago is dead.
        if (AgeSeconds(path) < options.orphanGraceSeconds)
            return;
        if (::unlink(path.c_str()) == 0)
            ++(part ? report.partsRemoved : report.orphansRemoved);
    });
}

} // namespace

void MarkRemoved(DbConnection& c, const std::string& stored) {
    // Callers pass an empty string for a NULL path, and that leaves no mark. IGNORE lets a path
    // that is already marked pass without an error.
    if (!stored.empty())
        c.Exec("INSERT IGNORE INTO removed_files (stored_path) VALUES (?)", {stored});
}

std::optional<Discarded> DiscardImport(Database& db, const std::string& token,
                                       std::optional<int64_t> owner,
                                       std::optional<int64_t> idleSeconds) {
    return db.Transaction([&](DbConnection& c) -> std::optional<Discarded> {
        // Read without a lock, only to learn whose row to lock; what matters for the decision is
        // checked again once that lock is held.
        auto row = c.QueryOne("SELECT user_id FROM imports WHERE token = ?", {token});
        if (!row)
            return std::nullopt;
        const int64_t user = Int((*row)[0]);
        if (owner && *owner != user)
            return std::nullopt;
        // The user's row first, in the order the uploads take their locks.
        c.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user});
        std::string sql = "SELECT 1 FROM imports WHERE token = ?";
        std::vector<DbValue> params = {token};
        // Repeats the idle condition under the lock: an import found idle by Sweep may have been
        // used since, and then it must survive.
        if (idleSeconds) {
            sql += " AND last_activity < NOW() - INTERVAL ? SECOND";
            params.push_back(*idleSeconds);
        }
        if (!c.QueryOne(sql + " FOR UPDATE", params))
            return std::nullopt; // gone meanwhile, or in use again
        Discarded d;
        // Files that a question uses are left out, so they are neither marked nor given back: they
        // stay charged to the user although their import rows go.
        for (const auto& f :
             c.Query("SELECT f.stored_path, f.size FROM import_files f WHERE f.token = ?"
                     " AND f.stored_path IS NOT NULL AND NOT EXISTS (SELECT 1 FROM"
                     " question_media m WHERE m.stored_path = f.stored_path) FOR UPDATE",
                     {token})) {
            MarkRemoved(c, f[0].value_or(""));
            ++d.files;
            d.bytes += Int(f[1]);
        }
        c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
               {d.bytes, user});
        for (const char* table : {"import_files", "import_items", "import_pages"})
            c.Exec(std::string("DELETE FROM ") + table + " WHERE token = ?", {token});
        c.Exec("DELETE FROM imports WHERE token = ?", {token});
        return d;
    });
}

json UnfinishedImports(DbConnection& c, std::optional<int64_t> owner, int64_t lifetimeSeconds) {
    std::string sql =
        "SELECT i.token, u.name, i.question_count,"
        " (SELECT COUNT(*) FROM import_files f WHERE f.token = i.token"
        "  AND f.stored_path IS NOT NULL),"
        " (SELECT COALESCE(SUM(f.size), 0) FROM import_files f WHERE f.token = i.token"
        "  AND f.stored_path IS NOT NULL AND NOT EXISTS (SELECT 1 FROM question_media m"
        "  WHERE m.stored_path = f.stored_path)),"
        " i.created_at, i.last_activity,"
        " GREATEST(TIMESTAMPDIFF(SECOND, NOW(), i.last_activity + INTERVAL ? SECOND), 0)"
        " FROM imports i LEFT JOIN users u ON u.id = i.user_id WHERE i.state <> 'imported'";
    // The lifetime comes first because its placeholder stands in the select list, ahead of the
    // owner's in the WHERE clause. With a lifetime of 3600 and the last activity 600 seconds ago
    // endsIn is 3000; after 4000 seconds it is 0.
    std::vector<DbValue> params = {lifetimeSeconds};
    if (owner) {
        sql += " AND i.user_id = ?";
        params.push_back(*owner);
    }
    json list = json::array();
    for (const auto& row : c.Query(sql + " ORDER BY i.last_activity DESC LIMIT 500", params))
        list.push_back({{"token", row[0].value_or("")},
                        {"teacher", row[1].value_or("")},
                        {"questions", Int(row[2])},
                        {"files", Int(row[3])},
                        {"bytes", Int(row[4])},
                        {"created", row[5].value_or("")},
                        {"lastActivity", row[6].value_or("")},
                        {"endsIn", Int(row[7])}});
    return list;
}

std::string BackupLockPath(const SiteConfig& config) {
    return config.backupLockPath.empty() ? config.programDir + "/state/.backup-restore.lock"
                                         : config.backupLockPath;
}

BackupLock::BackupLock(const std::string& path) : path_(path) {
    // The panel makes state/ (owner only) on its first backup; a backend started before that
    // makes it the same way, so that both take the lock on the same file.
    std::error_code ec;
    fs::path folder = fs::path(path).parent_path();
    // create_directory returns true only when it made the folder, so the permissions of an
    // existing one are left alone. It makes one level; a missing parent shows up as a failure of
    // the open below.
    if (!folder.empty() && fs::create_directory(folder, ec))
        fs::permissions(folder, fs::perms::owner_all, ec);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // An flock needs no write access, so a file that already exists can still serve when creating
    // is not permitted.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS))
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0)
        openError_ = "cannot open the backup lock " + path + ": " + std::strerror(errno);
}

BackupLock::~BackupLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Hold keeps just the descriptor's number, so it must end before its BackupLock, which closes that
// descriptor.
BackupLock::Hold::~Hold() {
    ::flock(fd_, LOCK_UN);
}

std::unique_ptr<BackupLock::Hold> BackupLock::TryTake(std::string& why) {
    if (fd_ < 0) {
        why = openError_;
        return nullptr;
    }
    int rc;
    // An flock belongs to the open file: it keeps out others who opened the lock file themselves,
    // but a second TryTake on this same object would succeed, and the first Hold to end would
    // release the lock for both.
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        why = errno == EWOULDBLOCK ? "a backup or restore is running"
                                   : "cannot lock " + path_ + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<Hold>(fd_);
}

bool SweepReport::Quiet() const {
    // bytesFreed needs no test, since it grows only along with expired imports or photos. A sweep
    // that had to skip the files is not quiet.
    return importsExpired == 0 && photosExpired == 0 && reservationsDropped == 0 &&
           filesRemoved == 0 && orphansRemoved == 0 && partsRemoved == 0 && filesSkipped.empty();
}

std::string SweepReport::Text() const {
    std::string out =
        "sweep: " + std::to_string(importsExpired) + " imports and " +
        std::to_string(photosExpired) + " unconfirmed photos ended (" + std::to_string(bytesFreed) +
        " bytes given back), " + std::to_string(reservationsDropped) + " reservations dropped, " +
        std::to_string(filesRemoved) + " removed files, " + std::to_string(orphansRemoved) +
        " files no row names and " + std::to_string(partsRemoved) + " broken transfers deleted";
    if (!filesSkipped.empty())
        out += "; no file deleted: " + filesSkipped;
    return out;
}

SweepReport Sweep(SiteContext& ctx, BackupLock& lock, const SweepOptions& options) {
    SweepReport report;
    const int64_t lifetime = ctx.config.importLifetimeSeconds;
    std::vector<std::string> idle;
    {
        auto c = ctx.db.Acquire();
        for (const auto& row : c->Query("SELECT token FROM imports"
                                        " WHERE last_activity < NOW() - INTERVAL ? SECOND",
                                        {lifetime}))
            idle.push_back(row[0].value_or(""));
    }
    // Each import ends in its own transaction, and the lifetime is passed on so that one in use
    // again is left out and not counted.
    for (const auto& token : idle)
        if (auto d = DiscardImport(ctx.db, token, std::nullopt, lifetime)) {
            ++report.importsExpired;
            report.bytesFreed += d->bytes;
        }
    ExpirePhotos(ctx, lifetime, report);
    {
        auto c = ctx.db.Acquire();
        report.reservationsDropped = static_cast<int64_t>(
            c->Exec("DELETE FROM upload_reservations WHERE expires_at <= NOW()"));
    }
    // Files only while no backup or restore runs: a backup's dump may name a file whose row
    // has changed since, and a restore puts rows and files back together.
    auto hold = lock.TryTake(report.filesSkipped);
    if (!hold)
        return report;
    RemoveMarked(ctx, report);
    RemoveOrphans(ctx, options, report);
    return report;
}

int64_t ForgetTransfers(SiteContext& ctx) {
    int64_t removed = 0;
    EachStoredFile(ctx.config.userDataDir, [&](const std::string&, const fs::path& path) {
        // No age is checked here, unlike in RemoveOrphans, so this must run before the first
        // transfer begins or it would delete that transfer's file.
        if (IsPartFile(path.filename().string()) && ::unlink(path.c_str()) == 0)
            ++removed;
    });
    auto c = ctx.db.Acquire();
    c->Exec("DELETE FROM upload_reservations");
    return removed;
}

// thread_ is the last member declared, so the mutex, the condition and stop_ exist before the
// thread starts to use them.
Sweeper::Sweeper(std::function<void()> fn, int intervalSeconds)
    : fn_(std::move(fn)), interval_(intervalSeconds), thread_([this] {
          std::unique_lock lock(m_);
          while (!stop_) {
              // fn_ runs without the mutex, so the destructor can set stop_ meanwhile; it then
              // waits in join until that round has finished.
              lock.unlock();
              try {
                  fn_();
              } catch (...) {
                  // fn reports its own failures; the next round tries again
              }
              lock.lock();
              // The predicate is tested under the mutex before sleeping, so a stop set during fn_
              // is seen at once and not after a whole interval.
              cv_.wait_for(lock, std::chrono::seconds(interval_), [this] { return stop_; });
          }
      }) {}

Sweeper::~Sweeper() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

} // namespace site
