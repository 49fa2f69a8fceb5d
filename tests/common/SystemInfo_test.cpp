/*
 * Checks how available memory and an attached debugger are read from text laid out like the files
 * in /proc. The tables write each text to a temporary file and point the reader at it through
 * process-wide overrides, which TearDown clears so that the test of the real machine does not read
 * a leftover case.
 */
#include "common/SystemInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
class SystemInfoTest : public ::testing::Test {
protected:
    void TearDown() override {
        th::SetMemInfoFile("");
        th::SetProcStatusFile("");
    }
    testsupport::TempDir dir;
};

TEST_F(SystemInfoTest, AvailableMemoryComesFromMemAvailable) {
    // Kilobytes become bytes, so 12004 kB gives 12292096. Zero is a real answer and differs from
    // no answer, and a longer key such as MemAvailableX must not match.
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       16318440 kB\nMemFree:  100 kB\nMemAvailable:   12004 kB\n",
         uint64_t{12004} * 1024},
        {"MemAvailable: 0 kB\n", uint64_t{0}},
        {"MemTotal: 5 kB\nMemAvailableX: 7 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // it is read.
        std::ofstream(dir / "meminfo", std::ios::trunc) << c.text;
        th::SetMemInfoFile(dir / "meminfo");
        EXPECT_EQ(th::AvailableMemory(), c.bytes) << c.text;
    }
    th::SetMemInfoFile(dir / "missing");
    EXPECT_EQ(th::AvailableMemory(), std::nullopt);
}

TEST_F(SystemInfoTest, TheRealMachineHasSomeMemory) {
    auto bytes = th::AvailableMemory();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0u);
}

TEST_F(SystemInfoTest, ADebuggerIsATracerOtherThanZero) {
    struct Case {
        const char* text;
        bool present;
    } cases[] = {
        {"Name:\tth\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tth\nTracerPid:\t4711\nUid:\t0\n", true},
        {"TracerPid: 1\n", true},
        {"TracerPidX:\t5\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "status", std::ios::trunc) << c.text;
        th::SetProcStatusFile(dir / "status");
        EXPECT_EQ(th::DebuggerPresent(), c.present) << c.text;
    }
    th::SetProcStatusFile(dir / "missing");
    EXPECT_FALSE(th::DebuggerPresent());
}

TEST_F(SystemInfoTest, DebugOutput) {
    testing::internal::CaptureStderr();
    th::DebugOutput("hello");
    th::DebugOutput("line\n");
    // A line break is added only where the text lacks one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello\nline\n");
}
} // namespace
