/*
 * Appends labelled, time-stamped lines to one text file. A message passes the level filter in Log,
 * then WriteLine opens the file, writes, flushes and closes it again, so no handle is kept between
 * messages. LogLine is the shared entry: it takes a mutex, forwards to the logger set with
 * SetLogger and swallows failures, while direct calls on a TLogger throw. The current logger and
 * the debugger probe are process-wide state.
 */
#include "uploader/core/Logger.h"

#include "common/Paths.h"
#include "common/SystemInfo.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {
std::mutex gProbeMutex;
std::function<bool()> gDebuggerProbe;

// The probe is copied under the lock and called after its release, so a probe that itself calls
// SetDebuggerProbe cannot deadlock.
bool DebuggerAttached() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(gProbeMutex);
        probe = gDebuggerProbe;
    }
    return probe ? probe() : th::DebuggerPresent();
}

std::string TimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// An err of 0 becomes EIO, so the exception never carries a code that means success.
[[noreturn]] void RaiseIo(int err, const std::string& what, const std::string& file) {
    throw std::system_error(err ? err : EIO, std::generic_category(), what + " " + file);
}

// Not owned: SetLogger neither deletes the old logger nor takes a lock, so switch it while no
// other thread logs.
TLogger* gLogger = nullptr;
} // namespace

TLogger* Logger() {
    return gLogger;
}
void SetLogger(TLogger* logger) {
    gLogger = logger;
}

TLogger::TLogger(std::string fileName) : FFileName(std::move(fileName)) {
    // A relative name lives below the program's folder, both its folder and the file itself,
    // so that the log does not depend on the current directory.
    if (!FFileName.empty() && FFileName.front() != '/')
        FFileName = th::ProgramFolder() + FFileName;
}

TLogger::~TLogger() {
    if (FIsInit && FOutFile)
        std::fclose(FOutFile);
}

const char* TLogger::Label(TLogLevel level) {
    switch (level) {
    case TLogLevel::Trace:
        return "TRACE";
    case TLogLevel::Debug:
        return "DEBUG";
    case TLogLevel::Info:
        return "INFO ";
    case TLogLevel::Warning:
        return "WARN ";
    case TLogLevel::Error:
        return "ERROR";
    case TLogLevel::Fatal:
        return "FATAL";
    }
    // Reached only for a value outside the enum; five blanks keep the column width.
    return "     ";
}

void TLogger::SetDebuggerProbe(std::function<bool()> probe) {
    std::lock_guard lock(gProbeMutex);
    gDebuggerProbe = std::move(probe);
}

void TLogger::Log(TLogLevel level, const std::string& msg) {
    if (FQuietTypes.count(level))
        return;
    // Debug lines need an attached debugger even when their level is enabled.
    if (level == TLogLevel::Debug && !DebuggerAttached())
        return;
    WriteLine(std::string(Label(level)) + " " + msg);
}

void TLogger::WriteLine(const std::string& text) {
    if (FQuietMode)
        return;
    OpenLogFile();
    int err = 0;
    // A failed write is only remembered here, so that the file still gets closed below before
    // anything is thrown.
    if (FIsInit && FOutFile) {
        std::string line = text + " [" + TimeStamp() + "]\r\n";
        if (std::fwrite(line.data(), 1, line.size(), FOutFile) != line.size() ||
            std::fflush(FOutFile) != 0)
            err = errno ? errno : EIO;
    }
    int closeErr = 0;
    try {
        CloseLogFile();
    } catch (const std::system_error& e) {
        closeErr = e.code().value();
    }
    // The write error wins over the close error, since it is the earlier cause.
    if (err)
        RaiseIo(err, "Cannot write the log file", FFileName);
    if (closeErr)
        RaiseIo(closeErr, "Cannot close the log file", FFileName);
}

void TLogger::OpenLogFile() {
    if (FIsInit)
        CloseLogFile();
    if (!FQuietMode) {
        EnsureLogFolder();
        // "ab" appends to an existing file and creates a missing one.
        FOutFile = std::fopen(FFileName.c_str(), "ab");
        if (!FOutFile)
            RaiseIo(errno, "Cannot open the log file", FFileName);
    }
    // Set in quiet mode too, where FOutFile stays null; that is why users of the handle test both
    // fields.
    FIsInit = true;
}

void TLogger::CloseLogFile() {
    std::FILE* f = FOutFile;
    // The fields are reset before fclose because the stream is gone even when fclose fails; a
    // second close of it would be undefined.
    FOutFile = nullptr;
    FIsInit = false;
    if (f && std::fclose(f) != 0)
        RaiseIo(errno, "Cannot close the log file", FFileName);
}

void TLogger::EnsureLogFolder() {
    std::filesystem::path folder = std::filesystem::path(FFileName).parent_path();
    if (folder.empty())
        return;
    // A folder that cannot be made shows up as the open failing right after.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
}

void TLogger::Clear() {
    std::error_code ec;
    if (!std::filesystem::exists(FFileName, ec))
        return;
    if (FIsInit) {
        try {
            CloseLogFile();
        } catch (const std::system_error&) {
            // The file goes away anyway.
        }
    }
    // A failed removal is ignored: the old file then stays and later messages are appended to it.
    std::filesystem::remove(FFileName, ec);
    FIsInit = false;
}

void LogLine(TLogger::TLogLevel level, const std::string& msg) {
    TLogger* logger = Logger();
    if (!logger)
        return;
    // Task threads and the UI thread log alike; the logger itself keeps one file handle.
    static std::mutex m;
    // This lock covers only callers of LogLine; a direct call on the logger from another thread
    // bypasses it.
    std::lock_guard lock(m);
    try {
        switch (level) {
        case TLogger::TLogLevel::Trace:
            logger->Trace(msg);
            break;
        case TLogger::TLogLevel::Debug:
            logger->Debug(msg);
            break;
        case TLogger::TLogLevel::Info:
            logger->Info(msg);
            break;
        case TLogger::TLogLevel::Warning:
            logger->Warning(msg);
            break;
        case TLogger::TLogLevel::Error:
            logger->Error(msg);
            break;
        case TLogger::TLogLevel::Fatal:
            logger->Fatal(msg);
            break;
        }
    } catch (const std::exception&) {
        // A full disk or a vanished folder: the run goes on without its log.
    }
}
