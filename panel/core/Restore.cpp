#include "panel/core/Restore.h"

#include "common/Files.h"
#include "common/Helpers.h"
#include "common/Paths.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "panel/core/Backup.h"
#include "panel/core/BackupArchive.h"
#include "panel/core/BackupPlatform.h"
#include "panel/core/Provisioning.h"
#include "panel/core/StateFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace panel {
namespace {

constexpr const char* kCtx = "Restore";
constexpr const char* kDataService = "tshdata";
constexpr const char* kDatabaseName = "tessarhost";

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

// What an archive holds for a restore, once every entry has been checked.
struct RestorePlan {
    std::optional<size_t> dump; // "backup.sql" at the root, any letter case
    std::optional<size_t> ver;  // ".ver" at the root
    bool hasUserdata = false;   // the archive forms a "userdata" folder
    struct UserEntry {
        size_t index;
        std::string rel; // below userdata, '/' separated; empty for the folder itself
        bool directory;
    };
    std::vector<UserEntry> userdata;
};

// Checks every entry: an unsafe name or a link anywhere makes the whole archive invalid.
std::optional<RestorePlan> PlanRestore(const ZipReader& zip, std::string& why) {
    RestorePlan plan;
    const auto& entries = zip.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        std::optional<std::string> safe = SafeEntryPath(e.name);
        if (!safe) {
            why = "unsafe entry name " + e.name;
            return std::nullopt;
        }
        if (e.IsLink()) {
            why = "link entry " + e.name;
            return std::nullopt;
        }
        if (e.IsEncrypted()) {
            why = "encrypted entry " + e.name;
            return std::nullopt;
        }
        if (!plan.dump && th::EqualNoCase(e.name, "backup.sql") && !e.IsDirectory()) {
            plan.dump = i;
            continue;
        }
        if (th::EqualNoCase(*safe, ".ver") && !e.IsDirectory()) {
            plan.ver = i;
            continue;
        }
        size_t slash = safe->find('/');
        std::string first = safe->substr(0, slash);
        if (!th::EqualNoCase(first, "userdata"))
            continue; // not used by a restore
        std::string rel = slash == std::string::npos ? std::string() : safe->substr(slash + 1);
        if (rel.empty() && !e.IsDirectory())
            continue; // a file named like the folder cannot be the folder
        plan.hasUserdata = true;
        plan.userdata.push_back({i, rel, e.IsDirectory()});
    }
    if (!plan.dump) {
        why = "no backup.sql at the root";
        return std::nullopt;
    }
    return plan;
}

// A new folder beside the user files, so that putting it in place is a rename.
fs::path MakeSiblingFolder(const fs::path& parent, const std::string& prefix) {
    fs::create_directories(parent);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = parent / (prefix + RandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789"));
        if (fs::create_directory(p))
            return p;
    }
    throw std::runtime_error("Cannot create a folder in " + parent.string());
}

// Where the user files really are: resources/userdata, or the folder it links to (a link to
// another disk stays, and the files are restored into its target).
fs::path LiveUserFolder(const fs::path& resources) {
    const fs::path current = resources / "userdata";
    std::error_code ec;
    if (fs::is_symlink(current, ec)) {
        fs::path target = fs::canonical(current, ec);
        if (!ec && fs::is_directory(target, ec))
            return target;
    }
    return current;
}

// The restored tree gets the owner and group of the folder it replaces (the web server's
// account must keep writing into it) and each file the mode the archive stored, without
// set-id bits; folders get the mode of the replaced folder.
struct TreeOwner {
    long uid = -1;
    long gid = -1;
    uint32_t folderMode = 0755;
};

TreeOwner OwnerOf(const fs::path& live, const fs::path& resources) {
    TreeOwner o;
    Ownership facts;
    const bool hasLive = StatOwnership(live.string(), facts) == 0;
    if (hasLive || StatOwnership(resources.string(), facts) == 0) {
        o.uid = facts.uid;
        o.gid = facts.gid;
        if (hasLive && facts.directory)
            o.folderMode = facts.mode;
    }
    return o;
}

// Puts the staged user files in place of current; the current ones become <current>.1 (the
// one before goes). On failure everything is put back as it was.
void SwapUserFiles(const fs::path& current, const fs::path& staged) {
    const fs::path resources = current.parent_path();
    const fs::path previous = resources / (current.filename().string() + ".1");
    std::error_code ec;
    const bool hadCurrent = fs::exists(fs::symlink_status(current));
    fs::path trash;
    if (hadCurrent) {
        if (fs::exists(fs::symlink_status(previous))) {
            trash = resources /
                    (".userdata.old-" + RandomString(8, "abcdefghijklmnopqrstuvwxyz0123456789"));
            fs::rename(previous, trash);
        }
        try {
            fs::rename(current, previous);
        } catch (...) {
            if (!trash.empty())
                fs::rename(trash, previous, ec);
            throw;
        }
    }
    try {
        fs::rename(staged, current);
    } catch (...) {
        if (hadCurrent) {
            fs::rename(previous, current, ec);
            if (!trash.empty())
                fs::rename(trash, previous, ec);
        }
        throw;
    }
    th::SyncFolder(resources.string());
    if (!trash.empty()) {
        fs::remove_all(trash, ec);
        if (ec)
            th::DebugOutput("Restore: cannot remove " + trash.string() + ": " + ec.message());
    }
}

class RestoreFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ToolResult {
    int code = 0;
    std::string message; // the tool's standard error, or why it did not run
};

// Runs a database tool of the stack on the site's database with standard input and output
// redirected. The tool is ended with this thread, so that a killed panel never leaves a
// client loading on its own.
ToolResult RunDatabaseTool(const std::string& tool, const std::string& stdinFile,
                           const std::string& stdoutFile,
                           const std::vector<std::string>& options = {}) {
    const std::string path = th::ProgramFolder() + "bin/" + tool;
    if (int err = CheckExecutable(path); err != 0)
        return {-1, th::Format(th::Tr(kCtx, "Cannot start the database tool %s: %s").c_str(),
                               path.c_str(), std::strerror(err))};
    th::ProcessSpec spec;
    spec.argv = {path, "--user=root", "--port=" + std::to_string(kDatabasePort)};
    spec.argv.insert(spec.argv.end(), options.begin(), options.end());
    spec.argv.push_back(kDatabaseName);
    if (std::string setpriv = th::FindOnPath("setpriv"); !setpriv.empty())
        spec.argv.insert(spec.argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});
    spec.stdinFile = stdinFile;
    spec.stdoutFile = stdoutFile;
    spec.output = th::ProcessSpec::Output::Separate;
    try {
        auto child = th::ChildProcess::Start(spec);
        ToolResult r;
        r.code = child->Wait();
        r.message = th::Trim(child->ErrorText());
        if (r.code != 0 && r.message.empty())
            r.message = th::Format(th::Tr(kCtx, "it ended with exit code %d").c_str(), r.code);
        return r;
    } catch (const th::ProcessError& e) {
        return {-1, th::Format(th::Tr(kCtx, "Cannot start the database tool %s: %s").c_str(),
                               path.c_str(), e.what())};
    }
}

enum class LoadOutcome { Loaded, Untouched, Changed };

// The backend takes this named lock of the database server while it creates or upgrades its
// tables. Holding it for the whole load keeps a backend that starts (or retries its start)
// meanwhile from making tables between the dump's DROP and CREATE of the same table; the
// backend then upgrades what was restored.
const std::vector<std::string> kSchemaLockOptions = {
    "--init-command=DO GET_LOCK('tessarhost_schema', 600)"};

// Replaces the whole database by what sqlFile holds: the database is emptied first, so that
// tables made after the backup do not survive it. Untouched when it failed before anything
// changed, Changed when the database may now be half loaded.
LoadOutcome ReplaceDatabase(const fs::path& workFolder, const fs::path& sqlFile,
                            std::string& message) {
    const fs::path reset = workFolder / "reset.sql";
    {
        std::ofstream f(reset, std::ios::binary | std::ios::trunc);
        f << "DROP DATABASE IF EXISTS `" << kDatabaseName << "`;\nCREATE DATABASE `"
          << kDatabaseName << "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n";
        if (!f.flush()) {
            message = "Cannot write " + reset.string();
            return LoadOutcome::Untouched;
        }
    }
    ToolResult r = RunDatabaseTool("mysql", reset.string(), "/dev/null", kSchemaLockOptions);
    if (r.code != 0) {
        message = r.message;
        return LoadOutcome::Untouched;
    }
    r = RunDatabaseTool("mysql", sqlFile.string(), "/dev/null", kSchemaLockOptions);
    if (r.code != 0) {
        message = r.message;
        return LoadOutcome::Changed;
    }
    return LoadOutcome::Loaded;
}

// Extracts the archive's user files into a new folder beside the live one (staged), with the
// live folder's owner; the swap comes later, once the database is in.
void StageUserFiles(const ZipReader& zip, const RestorePlan& plan, const fs::path& live,
                    const fs::path& resources, RemoveOnExit& staged) {
    const TreeOwner owner = OwnerOf(live, resources);
    staged.path = MakeSiblingFolder(live.parent_path(), ".userdata.restore-");
    // Until every file is written the staging folder is the restorer's alone: the site's
    // account, which owns the tree afterwards, could otherwise swap a folder for a link while
    // root writes into it. Folder owners and modes are set at the end, which also keeps a
    // read-only folder from stopping the extraction.
    fs::permissions(staged.path, fs::perms::owner_all);
    std::vector<fs::path> folders{staged.path};
    auto makeFolders = [&](const fs::path& folder) {
        std::vector<fs::path> made;
        for (fs::path p = folder; p != staged.path && !fs::exists(p); p = p.parent_path())
            made.push_back(p);
        fs::create_directories(folder);
        folders.insert(folders.end(), made.rbegin(), made.rend());
    };
    // The folders first, on one thread; then the files, on every core: with many small files
    // the time goes to creating them. New files are the restorer's; when that is the owner
    // wanted, there is nothing to give.
    Ownership stagedFacts;
    const bool ownedAlready = CreatesFilesAs(owner.uid, owner.gid) &&
                              StatOwnership(staged.path.string(), stagedFacts) == 0 &&
                              !stagedFacts.inheritsGroup;
    std::vector<ZipReader::Target> files;
    std::unordered_map<std::string, size_t> fileAt; // a name given twice: the last wins
    fs::path lastFolder;
    for (const auto& u : plan.userdata) {
        fs::path to = staged.path / fs::path(u.rel);
        fs::path folder = u.directory ? to : to.parent_path();
        if (folder != lastFolder) {
            makeFolders(folder);
            lastFolder = folder;
        }
        if (u.directory)
            continue;
        ZipReader::Target t{u.index, to.string()};
        if (!ownedAlready) {
            t.uid = owner.uid;
            t.gid = owner.gid;
        }
        if (auto mode = zip.Entries()[u.index].UnixMode())
            t.mode = static_cast<int>(*mode & 0777);
        t.exclusive = true;
        if (auto [it, fresh] = fileAt.try_emplace(t.dest, files.size()); fresh)
            files.push_back(std::move(t));
        else
            files[it->second] = std::move(t);
    }
    zip.ExtractAll(files);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        GiveOwner(it->string(), owner.uid, owner.gid);
        fs::permissions(*it, static_cast<fs::perms>(owner.folderMode));
    }
}

// A copy of the current database, which puts it back when anything after fails. It lives in
// the state folder until the restore is through, so that a restore that is killed while
// loading is put back by the next backup or restore. Throws RestoreFailure.
fs::path KeepSafetyDump() {
    const fs::path safety = SafetyDumpPath(th::ProgramFolder());
    RemoveOnExit safetyPart{
        th::MakeTempFile(StateFolder(th::ProgramFolder()), ".restore-safety.part-")};
    fs::permissions(safetyPart.path, fs::perms::owner_read | fs::perms::owner_write);
    ToolResult r = RunDatabaseTool("mysqldump", "", safetyPart.path.string());
    if (r.code != 0)
        throw RestoreFailure(th::Format(
            th::Tr(kCtx, "The current database could not be saved before the restore, nothing "
                         "was changed: %s")
                .c_str(),
            r.message.c_str()));
    th::SyncFile(safetyPart.path.string());
    fs::rename(safetyPart.path, safety);
    safetyPart.path.clear();
    th::SyncFolder(StateFolder(th::ProgramFolder()));
    return safety;
}

// The archive and what it holds for a restore; no plan (and why) when it is not a backup.
std::unique_ptr<ZipReader> OpenArchive(const std::string& fileName,
                                       std::optional<RestorePlan>& plan, std::string& why) {
    std::unique_ptr<ZipReader> zip;
    try {
        zip = std::make_unique<ZipReader>(fileName);
        plan = PlanRestore(*zip, why);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return zip;
}

void Say(const std::function<void(const std::string&)>& step, const std::string& text) {
    if (step)
        step(text);
}

// What the archive gives before anything of the site changes: the dump in a private folder,
// the .ver beside its place and the user files staged beside the live ones, so that after the
// database only renames are left.
struct Extracted {
    RemoveOnExit work;
    fs::path dump;
    fs::path resources;
    fs::path live;
    RemoveOnExit staged;
    RemoveOnExit verPart;
};

void Extract(std::unique_ptr<ZipReader> zip, const RestorePlan& plan, Extracted& x) {
    x.resources = fs::path(th::ProgramFolder()) / "resources";
    x.work.path = th::MakeTempDir("restore-" + FolderTag(th::ProgramFolder()) + "-");
    x.dump = x.work.path / "backup.sql";
    zip->ExtractTo(*plan.dump, x.dump.string());
    std::optional<fs::path> ver;
    if (plan.ver) {
        ver = x.work.path / ".ver";
        zip->ExtractTo(*plan.ver, ver->string());
    }
    x.live = LiveUserFolder(x.resources);
    if (plan.hasUserdata)
        StageUserFiles(*zip, plan, x.live, x.resources, x.staged);
    zip.reset();
    if (ver) {
        fs::create_directories(x.resources);
        x.verPart.path = th::MakeTempFile(x.resources.string(), "..ver.part-");
        fs::copy_file(*ver, x.verPart.path, fs::copy_options::overwrite_existing);
        th::SyncFile(x.verPart.path.string());
    }
}

// Puts the safety copy back; the text to add to the failure message.
std::string PutBackDatabase(const fs::path& work, const fs::path& safety) {
    std::string message;
    if (ReplaceDatabase(work, safety, message) == LoadOutcome::Loaded) {
        std::error_code ec;
        fs::remove(safety, ec);
        return th::Tr(kCtx, "the database and the user files were left as they were");
    }
    return th::Format(th::Tr(kCtx, "the database could not be put back (%s); its copy is kept in "
                                   "%s and is put back by the next backup or restore")
                          .c_str(),
                      message.c_str(), safety.string().c_str());
}

// Loads the archive's dump in place of the database. Throws RestoreFailure saying what became
// of the database.
void LoadDatabase(const Extracted& x, const fs::path& safety) {
    std::string message;
    LoadOutcome loaded = ReplaceDatabase(x.work.path, x.dump, message);
    if (loaded == LoadOutcome::Loaded)
        return;
    std::string state;
    if (loaded == LoadOutcome::Untouched) {
        std::error_code ec;
        fs::remove(safety, ec);
        state = th::Tr(kCtx, "the database and the user files were left as they were");
    } else {
        state = PutBackDatabase(x.work.path, safety);
    }
    throw RestoreFailure(
        th::Format(th::Tr(kCtx, "The database could not be restored, %s: %s").c_str(),
                   state.c_str(), message.c_str()));
}

// The staged user files and the .ver in place of the live ones. Throws RestoreFailure, the
// database put back, when the user files cannot be replaced.
void PutFilesInPlace(Extracted& x, const RestorePlan& plan, const fs::path& safety,
                     const std::function<void(const std::string&)>& step) {
    if (plan.hasUserdata) {
        Say(step, th::Tr(kCtx, "Replacing the user files"));
        try {
            SwapUserFiles(x.live, x.staged.path);
        } catch (const std::exception& e) {
            // SwapUserFiles has put the old files back; so goes the database.
            throw RestoreFailure(
                th::Format(th::Tr(kCtx, "The user files could not be replaced, %s: %s").c_str(),
                           PutBackDatabase(x.work.path, safety).c_str(), e.what()));
        }
        x.staged.path.clear();
    }
    if (!x.verPart.path.empty()) {
        fs::rename(x.verPart.path, x.resources / ".ver");
        x.verPart.path.clear();
        th::SyncFolder(x.resources.string());
    }
}

// The whole replacement once the database runs: empty when it is through, else the message.
// Whatever fails leaves the database and the user files as they were, or says where not.
std::string ReplaceSite(std::unique_ptr<ZipReader> zip, const RestorePlan& plan,
                        const std::function<void(const std::string&)>& step,
                        const std::function<void(uint64_t, uint64_t)>& onBytes) {
    try {
        Say(step, th::Tr(kCtx, "Extracting the archive"));
        if (onBytes) {
            const auto& entries = zip->Entries();
            uint64_t total = entries[*plan.dump].size + (plan.ver ? entries[*plan.ver].size : 0);
            for (const auto& u : plan.userdata)
                total += u.directory ? 0 : entries[u.index].size;
            auto done = std::make_shared<std::atomic<uint64_t>>(0);
            zip->OnWritten([onBytes, done, total](uint64_t n) { onBytes(*done += n, total); });
        }
        Extracted x;
        Extract(std::move(zip), plan, x);
        // A copy of the current database puts it back when anything below fails; it lives in
        // the state folder until the restore is through, so that a restore that is killed
        // while loading is put back by the next backup or restore.
        Say(step, th::Tr(kCtx, "Keeping a copy of the current database"));
        const fs::path safety = KeepSafetyDump();
        Say(step, th::Tr(kCtx, "Loading the database"));
        LoadDatabase(x, safety);
        PutFilesInPlace(x, plan, safety, step);
        std::error_code ec;
        fs::remove(safety, ec);
        th::SyncFolder(safety.parent_path().string());
        return {};
    } catch (const RestoreFailure& e) {
        return e.what();
    } catch (const std::exception& e) {
        return th::Format(th::Tr(kCtx, "The backup data could not be restored: %s").c_str(),
                          e.what());
    } catch (...) {
        return th::Tr(kCtx, "The backup data could not be restored");
    }
}
} // namespace

std::string SafetyDumpPath(const std::string& programFolder) {
    return StateFolder(programFolder) + ".restore-safety.sql";
}

void RecoverInterruptedRestore(const std::function<void(const std::string&)>& step) {
    const fs::path current = SafetyDumpPath(th::ProgramFolder());
    // Where an older version left it.
    const fs::path legacy = LegacyStatePath(th::ProgramFolder(), ".restore-safety.sql");
    std::error_code ec;
    const bool hasCurrent = fs::exists(current, ec), hasLegacy = fs::exists(legacy, ec);
    if (!hasCurrent && !hasLegacy)
        return;
    fs::path safety = hasCurrent ? current : legacy;
    if (hasCurrent && hasLegacy) {
        // The newer copy is the interrupted restore's; the older one would load stale data
        // over the site at the next run, so it is put aside (kept, never loaded).
        const bool legacyNewer = fs::last_write_time(legacy, ec) > fs::last_write_time(current, ec);
        safety = legacyNewer ? legacy : current;
        const fs::path older = legacyNewer ? current : legacy;
        fs::rename(older, fs::path(older.string() + ".old"), ec);
    }
    if (step)
        step(th::Tr(kCtx, "Putting back the database that an interrupted restore left"));
    RemoveOnExit work{th::MakeTempDir("restore-" + FolderTag(th::ProgramFolder()) + "-")};
    std::string message;
    if (ReplaceDatabase(work.path, safety, message) != LoadOutcome::Loaded)
        throw std::runtime_error(th::Format(
            th::Tr(kCtx, "An interrupted restore left the database half loaded, and it could not "
                         "be put back from %s: %s")
                .c_str(),
            safety.string().c_str(), message.c_str()));
    fs::remove(safety, ec);
    th::SyncFolder(safety.parent_path().string());
}

void TRestoreThread::Box(th::Prompt::Kind kind, const std::string& text) {
    if (!Prompt) {
        th::DebugOutput(text);
        return;
    }
    try {
        th::Dispatcher().RunAndWait([&] { Prompt->Ask(kind, text, th::Prompt::Buttons::Ok); });
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("Restore: the message box raised: ") + e.what());
    }
}

void TRestoreThread::Step(const std::string& text) {
    if (OnStep)
        OnStep(text);
}

bool TRestoreThread::EnsureDatabaseRunning() {
    uint32_t state = ServiceState(kDataService);
    if (state == th::kServiceRunning)
        return true;
    Step(th::Tr(kCtx, "Starting the database service"));
    if (state == th::kServiceDoesNotExist && RegisterServices)
        RegisterServices();
    if (state != th::kServiceStartPending && !ServiceStart(kDataService))
        return false;
    // The dump can only be loaded once the server accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + ServiceStartLimit;
    for (;;) {
        state = ServiceState(kDataService);
        if (state == th::kServiceRunning)
            return true;
        if (state != th::kServiceStartPending || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(ServicePollInterval);
    }
}

bool TRestoreThread::Execute() {
    std::string busy;
    auto lock = LockBackupRestore(busy);
    if (!lock) {
        Box(th::Prompt::Kind::Error, busy);
        return false;
    }
    RemoveLeftovers(th::ProgramFolder());
    try {
        RecoverInterruptedRestore(OnStep);
    } catch (const std::exception& e) {
        Box(th::Prompt::Kind::Error, e.what());
        return false;
    }
    std::optional<RestorePlan> plan;
    std::string why;
    std::unique_ptr<ZipReader> zip = OpenArchive(FileName, plan, why);
    if (!plan) {
        // One message that says why, rather than a debug line and then the box.
        Box(th::Prompt::Kind::Information,
            th::Format(
                th::Tr(kCtx, "File %s is a invalid backup file, please select another one").c_str(),
                FileName.c_str()) +
                "\n" + why);
        return false;
    }

    bool shown = false;
    auto done = [&] {
        if (shown && MainHanlde) {
            shown = false;
            try {
                MainHanlde->PostProgressDone();
            } catch (const std::exception& e) {
                th::DebugOutput(std::string("Restore: the progress event raised: ") + e.what());
            }
        }
    };
    if (MainHanlde) {
        MainHanlde->PostShowProgress();
        shown = true;
    }
    std::string error = StartDatabase();
    if (error.empty())
        error = ReplaceSite(std::move(zip), *plan, OnStep, OnBytes);
    if (!error.empty()) {
        done();
        Box(th::Prompt::Kind::Error, error);
        return false;
    }
    Box(th::Prompt::Kind::Information, th::Tr(kCtx, "The backup data have been restored"));
    done();
    return true;
}

std::string TRestoreThread::StartDatabase() {
    std::string startError;
    try {
        if (EnsureDatabaseRunning())
            return {};
    } catch (const std::exception& e) {
        startError = std::string("\n") + e.what();
    }
    return th::Tr(kCtx, "Failed to start Tessar Host Data Services, please check whether you "
                        "have the permission") +
           startError;
}

void TRestoreThread::Start() {
    try {
        TNWTaskThread::exeTask(
            [this](TNWTaskThread&) {
                std::unique_ptr<TRestoreThread> self(this);
                try {
                    self->Execute();
                } catch (const std::exception& e) {
                    th::DebugOutput(std::string("Restore raised: ") + e.what());
                }
            },
            TNWTaskThread::TNWSyncTask());
    } catch (const std::exception& e) {
        std::unique_ptr<TRestoreThread> self(this);
        Box(th::Prompt::Kind::Error, e.what());
    }
}

std::optional<std::string> AskRestoreFile(th::Prompt& prompt) {
    if (prompt.Ask(th::Prompt::Kind::Confirmation,
                   th::Tr(kCtx, "Are you sure to restore to a backup? the new data will be "
                                "cleared, we recommend you backup first."),
                   th::Prompt::Buttons::YesNo) != th::Prompt::Answer::Yes)
        return std::nullopt;
    auto file = prompt.OpenFileName(
        th::Tr(kCtx, "Please Select the Tessar Host backup file for restore"),
        th::Tr(kCtx, "Tessar Host backup file(*.tshbackup, *.zip)|*.tshbackup;*.zip"));
    if (!file || file->empty())
        return std::nullopt;
    return file;
}

void RestoreCommand(ProgressHost& host, th::Prompt& prompt,
                    std::function<void()> registerServices) {
    const auto file = AskRestoreFile(prompt);
    if (!file)
        return;
    auto* worker = new TRestoreThread;
    worker->FileName = *file;
    worker->MainHanlde = &host;
    worker->Prompt = &prompt;
    worker->RegisterServices = std::move(registerServices);
    worker->Start();
}

} // namespace panel
