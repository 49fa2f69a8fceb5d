#include "panel/core/Backup.h"

#include "common/Paths.h"
#include "common/Process.h"
#include "common/Shell.h"
#include "common/SystemInfo.h"
#include "common/Tr.h"
#include "panel/core/BackupPlatform.h"
#include "panel/core/Provisioning.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace panel {
namespace {

constexpr const char* kCtx = "Backup";
constexpr const char* kDatabaseName = "tessarhost";

// A temporary folder that goes with everything in it when the scope ends.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Dumps the database into dumpFile with the stack's dump tool. Only the tool's standard
// output is the dump; its standard error is the message shown when it fails.
void DumpDatabase(const std::string& dumpFile) {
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
        std::string msg = Trimmed(child->ErrorText());
        if (msg.empty())
            msg = th::Format(th::Tr(kCtx, "it ended with exit code %d").c_str(), code);
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "The database could not be dumped: %s").c_str(), msg.c_str()));
    }
}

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
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return th::Format("Backup-of-tessarhost-%s.tshbackup", buf);
}

std::mutex& BackupRestoreLock() {
    static std::mutex m;
    return m;
}

std::vector<ArchiveSource> BackupSources(const std::string& programFolder,
                                         const std::string& dumpFile) {
    std::vector<ArchiveSource> sources{{"backup.sql", dumpFile}};
    fs::path resources = fs::path(programFolder) / "resources";
    std::error_code ec;
    if (fs::is_regular_file(resources / ".ver", ec))
        sources.push_back({".ver", (resources / ".ver").string()});
    fs::path userdata = resources / "userdata";
    if (!fs::is_directory(userdata, ec))
        return sources;
    std::vector<std::string> files;
    try {
        for (auto it = fs::recursive_directory_iterator(userdata); it != fs::end(it); ++it) {
            // Regular files and links to them; folders behind links are not followed.
            if (it->is_regular_file())
                files.push_back(it->path().lexically_relative(userdata).generic_string());
        }
    } catch (const fs::filesystem_error& e) {
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot list the user files: %s").c_str(), e.what()));
    }
    std::sort(files.begin(), files.end());
    for (const auto& rel : files)
        sources.push_back({"userdata\\" + rel, (userdata / rel).string()});
    return sources;
}

void ReplaceFileAtomically(const std::string& tmp, const std::string& target) {
    auto fail = [&](const std::error_code& ec) {
        return std::runtime_error(
            th::Format(th::Tr(kCtx, "Cannot save the backup to %s: %s").c_str(), target.c_str(),
                       ec.message().c_str()));
    };
    try {
        SyncFile(tmp);
    } catch (const std::system_error& e) {
        throw fail(e.code());
    }
    fs::path parent = fs::path(target).parent_path();
    if (parent.empty())
        parent = ".";
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) {
        SyncFolder(parent.string());
        return;
    }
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
    bool ok = fs::copy_file(tmp, side, fs::copy_options::overwrite_existing, ec);
    if (ok) {
        try {
            SyncFile(side);
        } catch (const std::system_error& e) {
            ec = e.code();
            ok = false;
        }
    }
    if (ok) {
        fs::rename(side, target, ec);
        ok = !ec;
    }
    if (!ok) {
        std::error_code ignored;
        fs::remove(side, ignored);
        throw fail(ec);
    }
    SyncFolder(parent.string());
    fs::remove(tmp, ec);
}

void TBackupThread::Report(TNwBackupStep step, double percent) {
    if (OnProgress)
        OnProgress(step, std::clamp(percent, 0.0, 100.0));
}

void TBackupThread::Run() {
    Report(TNwBackupStep::bsDatabase, 10);
    TempFolder tmp{th::MakeTempDir("backup-")};
    std::string dump = th::MakeTempFile(tmp.path, "dump-");
    DumpDatabase(dump);
    Report(TNwBackupStep::bsDatabase, 80);

    std::string archive = th::MakeTempFile(tmp.path, "archive-");
    Report(TNwBackupStep::bsPackage, 20);
    std::vector<ArchiveSource> sources = BackupSources(th::ProgramFolder(), dump);
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now() - std::chrono::hours(1);
    const auto interval = std::chrono::milliseconds(ProgressIntervalMs);
    try {
        WriteZipArchive(archive, sources, [&](size_t index, uint64_t done, uint64_t total) {
            bool final = index + 1 == sources.size() && done >= total;
            auto now = Clock::now();
            if (!final && now - last < interval)
                return;
            last = now;
            Report(TNwBackupStep::bsPackage,
                   total ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0);
        });
    } catch (const ArchiveError& e) {
        throw std::runtime_error(
            th::Format(th::Tr(kCtx, "The backup could not be written: %s").c_str(), e.what()));
    }
    std::error_code ec;
    fs::remove(dump, ec);
    ReplaceFileAtomically(archive, SaveTo);
}

bool TBackupThread::Execute() {
    bool shown = false;
    std::string error;
    try {
        if (MainHanlde) {
            MainHanlde->PostShowProgress();
            shown = true;
        }
        std::lock_guard lock(BackupRestoreLock());
        Run();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = th::Tr(kCtx, "The backup failed for an unknown reason");
    }
    if (shown)
        SafeCall("the progress event", [&] { MainHanlde->PostProgressDone(); });
    if (error.empty()) {
        if (OnBackuped)
            SafeCall("OnBackuped", OnBackuped);
        return true;
    }
    if (OnFailed)
        SafeCall("OnFailed", [&] { OnFailed(error); });
    else
        th::DebugOutput("Backup failed: " + error);
    return false;
}

void TBackupThread::Start() {
    try {
        TNWTaskThread::exeTask(
            [this](TNWTaskThread&) {
                std::unique_ptr<TBackupThread> self(this);
                self->Execute();
            },
            TNWTaskThread::TNWSyncTask());
    } catch (const std::exception& e) {
        std::unique_ptr<TBackupThread> self(this);
        if (OnFailed)
            SafeCall("OnFailed", [&] { OnFailed(e.what()); });
    }
}

void BackupCommand(ProgressHost& host, th::Prompt& prompt) {
    auto chosen = prompt.SaveFileName(th::Tr(kCtx, "Please select backuped file will be store to"),
                                      th::Tr(kCtx, "Backup Zip File(*.tshbackup)|*.tshbackup"),
                                      BackupFileName(std::time(nullptr)));
    if (!chosen || chosen->empty())
        return;
    std::string path = *chosen;
    if (fs::path(path).extension().empty())
        path += ".tshbackup"; // the dialog's default extension
    auto* worker = new TBackupThread;
    worker->SaveTo = path;
    worker->MainHanlde = &host;
    worker->OnProgress = [&host](TNwBackupStep step, double percent) {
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
    worker->OnBackuped = [&prompt, path] {
        th::Dispatcher().RunAndWait([&] {
            if (prompt.Ask(
                    th::Prompt::Kind::Information,
                    th::Tr(kCtx, "Backup data successfully, Will you want to view the file?"),
                    th::Prompt::Buttons::YesNo) == th::Prompt::Answer::Yes)
                ShellOpen(fs::path(path).parent_path().string()); // the folder holding it
        });
    };
    worker->OnFailed = [&prompt](const std::string& message) {
        th::Dispatcher().RunAndWait([&] { prompt.Error(message); });
    };
    worker->Start();
}

} // namespace panel
