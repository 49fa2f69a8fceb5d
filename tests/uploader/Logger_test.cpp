/*
 * Checks the file logger by writing through real log files in a temporary folder and reading the
 * bytes back. The fixture replaces the logger's debugger check with a probe that reads a flag, so
 * a test decides whether debug lines are written. Most tests build a logger on a fresh path, set a
 * mode, log, then check either that no file exists or what its text holds. A missing file is the
 * stronger proof of silence, as it shows the logger did not even open it.
 */
#include "uploader/core/Logger.h"

#include "common/SystemInfo.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <system_error>

namespace {
namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe reads the flag at each call, so a test can flip it midway without registering
        // again.
        TLogger::SetDebuggerProbe([this] { return debugger; });
    }
    // The probe is static and holds this fixture's address; left in place, it would outlive the
    // fixture and dangle in later tests.
    void TearDown() override { TLogger::SetDebuggerProbe(nullptr); }

    testsupport::TempDir dir;
    bool debugger = false;
};

using Level = TLogger::TLogLevel;

void LogAt(TLogger& log, Level level, const std::string& msg) {
    switch (level) {
    case Level::Trace:
        return log.Trace(msg);
    case Level::Debug:
        return log.Debug(msg);
    case Level::Info:
        return log.Info(msg);
    case Level::Warning:
        return log.Warning(msg);
    case Level::Error:
        return log.Error(msg);
    case Level::Fatal:
        return log.Fatal(msg);
    }
}

TEST_F(LoggerTest, LinesCarryLabelMessageAndTimeStampWithCrLf) {
    // Without this the Debug case would write nothing and its file could not be read back.
    debugger = true;
    struct Case {
        Level level;
        const char* prefix;
    } cases[] = {
        {Level::Trace, "TRACE abc"},   {Level::Debug, "DEBUG abc"}, {Level::Info, "INFO  abc"},
        {Level::Warning, "WARN  abc"}, {Level::Error, "ERROR abc"}, {Level::Fatal, "FATAL abc"},
    };
    const std::regex stamp(R"( \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\r\n$)");
    for (const auto& c : cases) {
        // Each level gets its own file, named by the five-character label (INFO keeps its padding
        // space), so the text read back is a single line.
        std::string file = dir / (std::string(c.prefix).substr(0, 5) + ".log");
        TLogger log(file);
        LogAt(log, c.level, "abc");
        std::string text = testsupport::ReadFile(file);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_TRUE(std::regex_search(text, stamp)) << text;
        // The stamp takes 22 bytes: a space, two brackets and 19 characters of date and time. With
        // CR and LF, "TRACE abc" gives 9 + 22 + 2 = 33, so nothing else can slip in between.
        EXPECT_EQ(text.size(), std::string(c.prefix).size() + 22 + 2) << text;
    }
}

TEST_F(LoggerTest, TouchesNothingUntilTheFirstMessageThenCreatesFoldersAndAppends) {
    std::string file = dir / "a/b/vraup.log";
    TLogger log(file);
    EXPECT_FALSE(fs::exists(dir / "a"));
    log.Info("第一行");
    ASSERT_TRUE(fs::exists(file));
    log.Error("second");
    std::string text = testsupport::ReadFile(file);
    EXPECT_EQ(text.find("INFO  第一行 ["), 0u);
    EXPECT_NE(text.find("\r\nERROR second ["), std::string::npos);

    TLogger again(file); // a later start appends to the same file
    again.Warning("third");
    std::string more = testsupport::ReadFile(file);
    // The earlier text must still be the exact start of the file, which rules out truncation by
    // the second logger.
    EXPECT_EQ(more.rfind(text, 0), 0u);
    EXPECT_NE(more.find("\r\nWARN  third ["), std::string::npos);
}

TEST_F(LoggerTest, QuietModeWritesNothingAtAnyLevel) {
    debugger = true;
    std::string file = dir / "q.log";
    TLogger log(file);
    log.SetQuietMode();
    for (Level l :
         {Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Fatal})
        LogAt(log, l, "x");
    EXPECT_FALSE(fs::exists(file));
    log.SetNoisyMode();
    log.Info("y");
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(LoggerTest, SilencedLevelsWriteNothingUntilAllowedAgain) {
    std::string file = dir / "s.log";
    TLogger log(file);
    log.DisableErrorLog();
    log.DisableTraceLog();
    log.Error("hidden");
    log.Trace("hidden");
    EXPECT_FALSE(fs::exists(file));
    log.Fatal("shown"); // other levels are not affected
    log.EnableErrorLog();
    log.Error("back");
    std::string text = testsupport::ReadFile(file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("FATAL shown"), std::string::npos);
    EXPECT_NE(text.find("ERROR back"), std::string::npos);
}

TEST_F(LoggerTest, DebugOnlyUnderADebugger) {
    std::string file = dir / "d.log";
    TLogger log(file);
    log.Debug("no debugger");
    EXPECT_FALSE(fs::exists(file));
    debugger = true;
    log.Debug("attached");
    log.DisableDebugLog();
    log.Debug("silenced");
    std::string text = testsupport::ReadFile(file);
    EXPECT_EQ(text.find("DEBUG attached"), 0u);
    EXPECT_EQ(text.find("silenced"), std::string::npos);

    TLogger::SetDebuggerProbe(nullptr); // the real test of the process
    std::string real = dir / "real.log";
    TLogger other(real);
    other.Debug("x");
    // The expected value comes from the process itself, so the test also holds when it is run
    // under a debugger.
    EXPECT_EQ(fs::exists(real), th::DebuggerPresent());
}

TEST_F(LoggerTest, ClearDeletesTheFileAlsoInQuietMode) {
    std::string file = dir / "c.log";
    TLogger log(file);
    log.Clear(); // missing file: nothing happens
    EXPECT_FALSE(fs::exists(file));
    log.Info("old");
    log.SetQuietMode();
    log.Clear();
    EXPECT_FALSE(fs::exists(file));
    log.SetNoisyMode();
    log.Info("new");
    std::string text = testsupport::ReadFile(file);
    EXPECT_EQ(text.find("old"), std::string::npos);
    // Position 0 shows that the file was started anew after the deletion.
    EXPECT_EQ(text.find("INFO  new"), 0u);
}

TEST_F(LoggerTest, FileErrorsReachTheCaller) {
    // The folder part is a regular file: the folder cannot be made, the open fails.
    std::ofstream(dir / "plain") << "x";
    // Construction stands outside the throw check, so it must succeed even on an impossible path;
    // only the first message may fail.
    TLogger blocked(dir / "plain/vraup.log");
    EXPECT_THROW(blocked.Info("x"), std::system_error);
    // Writing fails on a full device; the error is not swallowed and the next call tries anew.
    if (fs::exists("/dev/full")) {
        TLogger full("/dev/full");
        // This device can be opened but refuses the data, so the throw shows that the write is
        // carried out within the call.
        EXPECT_THROW(full.Error("x"), std::system_error);
        EXPECT_THROW(full.Error("y"), std::system_error);
    }
}
} // namespace
