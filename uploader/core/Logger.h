// The uploader's file logger: one line per message, a level label in front and a time stamp
// behind. The file is opened and closed around every line, so it never stays locked.
#pragma once

#include <cstdio>
#include <functional>
#include <set>
#include <string>

class TLogger {
public:
    enum class TLogLevel { Trace, Debug, Info, Warning, Error, Fatal };

    // Nothing on disk is touched until the first message.
    explicit TLogger(std::string fileName);
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    // Each throws std::system_error naming the file when the line cannot be written.
    void Trace(const std::string& msg) { Log(TLogLevel::Trace, msg); }
    void Debug(const std::string& msg) { Log(TLogLevel::Debug, msg); }
    void Info(const std::string& msg) { Log(TLogLevel::Info, msg); }
    void Warning(const std::string& msg) { Log(TLogLevel::Warning, msg); }
    void Error(const std::string& msg) { Log(TLogLevel::Error, msg); }
    void Fatal(const std::string& msg) { Log(TLogLevel::Fatal, msg); }

    void DisableTraceLog() { FQuietTypes.insert(TLogLevel::Trace); }
    void EnableTraceLog() { FQuietTypes.erase(TLogLevel::Trace); }
    void DisableDebugLog() { FQuietTypes.insert(TLogLevel::Debug); }
    void EnableDebugLog() { FQuietTypes.erase(TLogLevel::Debug); }
    void DisableInfoLog() { FQuietTypes.insert(TLogLevel::Info); }
    void EnableInfoLog() { FQuietTypes.erase(TLogLevel::Info); }
    void DisableWarningLog() { FQuietTypes.insert(TLogLevel::Warning); }
    void EnableWarningLog() { FQuietTypes.erase(TLogLevel::Warning); }
    void DisableErrorLog() { FQuietTypes.insert(TLogLevel::Error); }
    void EnableErrorLog() { FQuietTypes.erase(TLogLevel::Error); }
    void DisableFatalLog() { FQuietTypes.insert(TLogLevel::Fatal); }
    void EnableFatalLog() { FQuietTypes.erase(TLogLevel::Fatal); }

    void SetQuietMode() { FQuietMode = true; }
    void SetNoisyMode() { FQuietMode = false; }

    // Deletes the log file (also in quiet mode); the next message starts a new one.
    void Clear();

    const std::string& FileName() const { return FFileName; }

    // The five-character label of a level ("INFO " and "WARN " end in a blank).
    static const char* Label(TLogLevel level);
    // Replaces the debugger test (tests). Empty restores the real one.
    static void SetDebuggerProbe(std::function<bool()> probe);

private:
    void Log(TLogLevel level, const std::string& msg);
    void OpenLogFile();
    void CloseLogFile();
    void EnsureLogFolder();
    void WriteLine(const std::string& text);

    std::string FFileName;
    bool FIsInit = false;
    std::FILE* FOutFile = nullptr;
    bool FQuietMode = false;
    std::set<TLogLevel> FQuietTypes;
};

// The process-wide logger, set by the program entry (nullptr before and after).
TLogger* Logger();
void SetLogger(TLogger* logger);

// One line to the process-wide logger, when there is one; a log that cannot be written never
// stops the work it describes. Never pass a password or a session token.
void LogLine(TLogger::TLogLevel level, const std::string& msg);
