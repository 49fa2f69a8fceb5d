// Linux: polkit's pkexec.
#include "panel/core/AuthorisedCommands.h"

#include "common/Paths.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "common/Tr.h"
#include "panel/core/Backup.h"
#include "panel/core/BackupHeadless.h"
#include "panel/core/Restore.h"
#include "panel/core/StateFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <ostream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace panel {
namespace {
constexpr const char* kCtx = "Backup";

// The last lines of what the program said, for a box.
std::string Tail(const std::string& output, size_t lines = 8) {
    std::vector<std::string> all;
    std::string line;
    for (char c : output) {
        if (c == '\n' || c == '\r') {
            if (!line.empty())
                all.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        all.push_back(line);
    std::string text;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        text += (text.empty() ? "" : "\n") + all[i];
    return text;
}

std::string FailureText(const AuthorisedRun& run, const std::string& what) {
    if (!run.started)
        return th::Format(th::Tr(kCtx, "The %s needs an administrator's authorisation, and pkexec "
                                       "(Debian package pkexec) cannot be run.")
                              .c_str(),
                          what.c_str());
    if (run.exitCode == 126 || run.exitCode == 127)
        return th::Format(th::Tr(kCtx, "The %s needs an administrator's authorisation, which was "
                                       "not given. Members of the group tessarhost need no "
                                       "password.")
                              .c_str(),
                          what.c_str());
    return th::Format(th::Tr(kCtx, "The %s failed:\n%s").c_str(), what.c_str(),
                      Tail(run.output).c_str());
}

// Copies all of fd into out; false on a read or write error (errno says which).
bool CopyStream(int fromFd, int toFd) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fromFd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(toFd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

std::string PrivateStreamFile(const char* kind) {
    return EnsureStateFolder(th::ProgramFolder()) + ".stream-" + kind + "-" +
           std::to_string(th::CurrentProcessId()) + ".tshbackup";
}
} // namespace

bool BackupNeedsAuthorisation() {
    return ::geteuid() != 0 && th::ServiceControl().StartsAtBoot();
}

AuthorisedRun RunAuthorised(const std::vector<std::string>& arguments, const std::string& inputFile,
                            const std::string& outputFile,
                            const std::function<void(const std::string&)>& onLine) {
    AuthorisedRun run;
    const std::string pkexec = th::FindOnPath("pkexec");
    if (pkexec.empty())
        return run;
    th::ProcessSpec spec;
    spec.argv = {pkexec, th::ProgramFolder() + "tessarhost"};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.stdinFile = inputFile;
    spec.stdoutFile = outputFile; // then standard error alone is read below
    spec.output = th::ProcessSpec::Output::Merge;
    std::unique_ptr<th::ChildProcess> child;
    try {
        child = th::ChildProcess::Start(spec);
    } catch (const th::ProcessError&) {
        return run;
    }
    run.started = true;
    char buffer[4096];
    std::string line;
    while (size_t n = child->ReadOutput(buffer, sizeof buffer)) {
        run.output.append(buffer, n);
        for (size_t i = 0; i < n; ++i) {
            // A progress line that updates in place ends in a carriage return.
            if (buffer[i] == '\n' || buffer[i] == '\r') {
                if (!line.empty() && onLine)
                    onLine(line);
                line.clear();
            } else {
                line += buffer[i];
            }
        }
    }
    if (!line.empty() && onLine)
        onLine(line);
    run.exitCode = child->Wait();
    return run;
}

void AuthorisedBackupCommand(ProgressHost& host, th::Prompt& prompt) {
    const auto chosen = AskBackupFile(prompt);
    if (!chosen)
        return;
    const std::string path = *chosen;
    TNWTaskThread::exeTask([&host, &prompt, path](TNWTaskThread&) {
        host.PostShowProgress();
        auto step = [&host](const std::string& line) {
            th::Dispatcher().RunAndWait([&] { host.SetProgress(line, 0, true); });
        };
        // Written under a name of its own until it is whole.
        const std::string part = path + ".part";
        AuthorisedRun run = RunAuthorised({"-backup", "-"}, "", part, step);
        std::error_code ec;
        const bool ok = run.started && run.exitCode == 0 && fs::file_size(part, ec) > 0 && !ec;
        if (ok)
            fs::rename(part, path, ec);
        if (!ok || ec)
            fs::remove(part, ec);
        host.PostProgressDone();
        th::Dispatcher().RunAndWait([&] {
            if (!ok) {
                prompt.Error(FailureText(run, th::Tr(kCtx, "backup")));
                return;
            }
            if (prompt.Ask(th::Prompt::Kind::Information,
                           th::Tr(kCtx, "Backup data successfully, Will you want to view the "
                                        "file?"),
                           th::Prompt::Buttons::YesNo) == th::Prompt::Answer::Yes)
                ShellOpen(fs::path(path).parent_path().string());
        });
    });
}

void AuthorisedRestoreCommand(ProgressHost& host, th::Prompt& prompt) {
    const auto file = AskRestoreFile(prompt);
    if (!file)
        return;
    const std::string path = *file;
    TNWTaskThread::exeTask([&host, &prompt, path](TNWTaskThread&) {
        host.PostShowProgress();
        auto step = [&host](const std::string& line) {
            th::Dispatcher().RunAndWait([&] { host.SetProgress(line, 0, true); });
        };
        AuthorisedRun run;
        {
            // Read with this account's rights: the archive reaches the program as its input.
            std::FILE* probe = std::fopen(path.c_str(), "rb");
            if (probe) {
                std::fclose(probe);
                run = RunAuthorised({"-restore", "-"}, path, "", step);
            } else {
                run.started = true;
                run.output =
                    path + ": " + std::error_code(errno, std::generic_category()).message();
            }
        }
        host.PostProgressDone();
        th::Dispatcher().RunAndWait([&] {
            if (run.started && run.exitCode == 0)
                prompt.Info(Tail(run.output, 4));
            else
                prompt.Error(FailureText(run, th::Tr(kCtx, "restore")));
        });
    });
}

int RunBackupToStandardOutput(std::ostream& log) {
    std::string temp;
    try {
        temp = PrivateStreamFile("backup");
    } catch (const std::exception& e) {
        log << "tessarhost: " << e.what() << std::endl;
        return 1;
    }
    int rc = RunBackupCommand(temp, log, log);
    if (rc == 0) {
        std::FILE* f = std::fopen(temp.c_str(), "rb");
        if (!f || !CopyStream(::fileno(f), 1)) {
            log << "tessarhost: the backup could not be passed on: " << std::strerror(errno)
                << std::endl;
            rc = 1;
        }
        if (f)
            std::fclose(f);
    }
    std::error_code ec;
    fs::remove(temp, ec);
    return rc;
}

int RunRestoreFromStandardInput(std::ostream& log, std::function<void()> registerServices) {
    std::string temp;
    int fd = -1;
    try {
        temp = PrivateStreamFile("restore");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } catch (const std::exception& e) {
        log << "tessarhost: " << e.what() << std::endl;
        return 1;
    }
    if (fd < 0) {
        log << "tessarhost: cannot write " << temp << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    const bool copied = CopyStream(0, fd);
    const int saved = errno;
    ::close(fd);
    int rc = 1;
    if (!copied)
        log << "tessarhost: the backup could not be read: " << std::strerror(saved) << std::endl;
    else
        rc = RunRestoreCommand(temp, log, log, std::move(registerServices));
    std::error_code ec;
    fs::remove(temp, ec);
    return rc;
}

} // namespace panel
