/*
 * Checks the text of a progress line, the arithmetic behind it and how it is drawn. The formatting
 * tests call functions such as FormatProgress with a filled ProgressState; the ProgressMeter test
 * feeds samples of time and count and asks for rates. The drawing tests on a terminal give
 * ProgressLine the stream and clock of FakeTerminal, so no time really passes and the exact bytes
 * written, control sequences included, can be compared. The last test swaps the process's real
 * standard output for a pseudo-terminal and then a pipe, and puts it back.
 */
#include "common/ProgressLine.h"
#include "common/Terminal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using th::ProgressMeter;
using th::ProgressState;
using Clock = th::ProgressLine::Clock;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ProgressFormat, HumanUnits) {
    // Just below the end of a unit, rounding decides: 1048575 bytes are 1023.999 KiB, which would
    // print as 1024.0, so the next unit is taken.
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"}, // not "1024.0 KiB"
        {16043212, "15.3 MiB"},
        {5ull << 30, "5.0 GiB"},
        {3ull << 40, "3.0 TiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(th::HumanBytes(c.bytes), c.text) << c.bytes;

    EXPECT_EQ(th::HumanDuration(0s), "0:00");
    EXPECT_EQ(th::HumanDuration(7s), "0:07");
    EXPECT_EQ(th::HumanDuration(754s), "12:34");
    EXPECT_EQ(th::HumanDuration(3723s), "1:02:03");
    EXPECT_EQ(th::HumanDuration(-5s), "0:00");
}

TEST(ProgressFormat, WidthCountsWideCharactersTwiceAndShortensWithoutSplittingThem) {
    EXPECT_EQ(th::DisplayWidth("abc"), 3u);
    EXPECT_EQ(th::DisplayWidth("正在上传文件"), 12u);
    EXPECT_EQ(th::DisplayWidth("上传 a.mp4"), 10u);
    EXPECT_EQ(th::DisplayWidth("\xff"), 1u); // not UTF-8: one column a byte

    // This text is 66 columns wide, more than the largest width tried, so every pass has to
    // shorten it. At width 8 the dots take 3 columns and .mp4 takes 4, which leaves one.
    const std::string path = "正在上传文件: 3/10, /home/teacher/media/第一单元/听力/track-01.mp4";
    for (size_t width : {8u, 11u, 20u, 31u, 60u}) {
        std::string s = th::ShortenMiddle(path, width);
        EXPECT_LE(th::DisplayWidth(s), width) << s;
        EXPECT_NE(s.find("..."), std::string::npos) << s;
        EXPECT_GE(th::DisplayWidth(s), width - 1) << s; // a wide character may leave one free
        EXPECT_EQ(s.substr(s.size() - 4), ".mp4") << s; // the end of a name is kept
    }
    EXPECT_EQ(th::ShortenMiddle("short", 10), "short");
}

ProgressState BytesState() {
    ProgressState s;
    s.label = "Packaging";
    s.unit = ProgressState::Unit::Bytes;
    s.done = 1258291;  // 1.2 MiB
    s.total = 2726297; // 2.6 MiB
    s.rate = 89128960; // 85.0 MiB/s
    s.left = 17s;
    return s;
}

TEST(ProgressFormat, LineDropsTimeThenRateBeforeTheLabelGoes) {
    const std::string left = "%s left";
    // Label and percentage take 14 columns, 31 with the counts, 43 with the rate and 54 with the
    // time. One column stays free, so 54 fit at 55 columns but not at 54, where the time goes. At
    // 10 columns 9 are left: the percentage and its gap take 5, the label 4.
    struct Case {
        size_t columns;
        const char* line;
    } cases[] = {
        {120, "Packaging  46%  1.2 MiB/2.6 MiB  85.0 MiB/s  0:17 left"},
        {55, "Packaging  46%  1.2 MiB/2.6 MiB  85.0 MiB/s  0:17 left"},
        {54, "Packaging  46%  1.2 MiB/2.6 MiB  85.0 MiB/s"},
        {43, "Packaging  46%  1.2 MiB/2.6 MiB"},
        {31, "Packaging  46%"},
        {10, "Pack  46%"}, // too narrow for the label: the percentage stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(th::FormatProgress(BytesState(), c.columns, left), c.line) << c.columns;
    // No width makes a line the terminal would wrap.
    ProgressState wide = BytesState();
    wide.label = "正在上传文件: 3/10, /home/teacher/media/第一单元/听力/track-01.mp4";
    for (size_t columns = 2; columns <= 130; ++columns) {
        std::string line = th::FormatProgress(wide, columns, "剩余 %s");
        EXPECT_LE(th::DisplayWidth(line), columns - 1) << columns << ": " << line;
    }
}

TEST(ProgressFormat, KindsOfProgress) {
    ProgressState s;
    s.label = "Backuping Database";
    s.elapsed = 12s;
    EXPECT_EQ(th::FormatProgress(s, 80, "%s left"), "Backuping Database  0:12");

    s = {};
    s.label = "导入";
    s.unit = ProgressState::Unit::Percent;
    s.done = 45;
    s.total = 100;
    s.left = 65s;
    EXPECT_EQ(th::FormatProgress(s, 80, "剩余 %s"), "导入  45%  剩余 1:05");

    s = {};
    s.label = "dump";
    s.unit = ProgressState::Unit::Bytes;
    s.done = 3 * kMiB; // total unknown: no percentage
    s.rate = 1024;
    EXPECT_EQ(th::FormatProgress(s, 80, "%s left"), "dump  3.0 MiB  1.0 KiB/s");

    // A label never makes a second line nor steers the terminal (names come from the server).
    s = {};
    // Line break and tab turn into blanks, ESC and BEL into question marks, and the bytes c2 9b,
    // one UTF-8 control character, into a single one. The literal is split because \x takes as
    // many hex digits as follow and would swallow the 2 of 2J.
    s.label = "a\nb\tc\033]0;title\a\xc2\x9b"
              "2J.mp4";
    EXPECT_EQ(th::FormatProgress(s, 80, "%s left"), "a b c?]0;title??2J.mp4");
}

TEST(ProgressMeterTest, RateAndTimeLeftFromTheRecentPast) {
    const Clock::time_point t0{};
    ProgressMeter m;
    m.Start(t0);
    const uint64_t total = 100 * 10 * kMiB;
    // 10 MiB a second.
    m.Sample(t0 + 500ms, 5 * kMiB);
    EXPECT_FALSE(m.Rate()) << "half a second is too little to tell";
    m.Sample(t0 + 1s, 10 * kMiB);
    ASSERT_TRUE(m.Rate());
    EXPECT_DOUBLE_EQ(*m.Rate(), 10.0 * kMiB);
    EXPECT_FALSE(m.TimeLeft(total)) << "no time left before a few seconds of data";
    m.Sample(t0 + 3s, 30 * kMiB);
    ASSERT_TRUE(m.TimeLeft(total));
    // 970 MiB are left at 10 MiB a second.
    EXPECT_EQ(*m.TimeLeft(total), 97s);
    EXPECT_FALSE(m.TimeLeft(0)) << "no total, no time left";

    // Twice as fast for longer than the window: the old speed no longer counts.
    uint64_t done = 30 * kMiB;
    // Seven steps of 20 MiB bring the count from 30 to 170 MiB, so 830 remain, and the average
    // over all 10 seconds is 17 MiB a second while the recent rate is 20.
    for (int s = 4; s <= 10; ++s) {
        done += 20 * kMiB;
        m.Sample(t0 + std::chrono::seconds(s), done);
    }
    EXPECT_DOUBLE_EQ(*m.Rate(), 20.0 * kMiB);
    EXPECT_EQ(*m.TimeLeft(total), 42s); // 830 MiB at 20 MiB/s, rounded up
    EXPECT_DOUBLE_EQ(*m.AverageRate(), static_cast<double>(done) / 10.0);

    // Stalled for a whole window: no rate to promise a time with.
    m.Sample(t0 + 16s, done);
    // A stall gives a rate of zero, not a missing one; only the time left is missing, as none
    // follows from a zero rate.
    EXPECT_DOUBLE_EQ(*m.Rate(), 0.0);
    EXPECT_FALSE(m.TimeLeft(total));
    m.Sample(t0 + 17s, total);
    EXPECT_EQ(*m.TimeLeft(total), 0s);

    // Counted again from the start (a retried file): no negative rate.
    m.Sample(t0 + 18s, kMiB);
    // The count falls from 1000 MiB to 1, so the older samples say nothing about the new run.
    EXPECT_FALSE(m.Rate());
}

// A line on a "terminal" that is a string, with a clock the test moves.
struct FakeTerminal {
    std::ostringstream screen; // both streams: the order of what they write shows
    Clock::time_point now{};
    th::ProgressLine::Options Options(int columns = 80) {
        th::ProgressLine::Options o;
        o.terminal = true;
        o.columns = [columns] { return columns; };
        // Captures this, so the FakeTerminal must stay in place and outlive a ProgressLine built
        // from these options.
        o.now = [this] { return now; };
        return o;
    }
};

// Occurrences of needle in hay.
size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

TEST(ProgressLineTest, RedrawsInPlaceAtMostTenTimesASecond) {
    FakeTerminal t;
    {
        th::ProgressLine line(t.screen, t.screen, t.Options());
        ASSERT_TRUE(line.Terminal());
        line.Phase("Packaging");
        for (int ms = 0; ms < 1000; ms += 10) {
            t.now = Clock::time_point{} + std::chrono::milliseconds(ms);
            // The count grows by 1 MiB each 100 ms. The clock moves in 10 ms steps, so 100 updates
            // cover one second and only about ten of them may draw.
            line.Bytes(static_cast<uint64_t>(ms) * kMiB / 100, 10 * kMiB);
        }
        EXPECT_EQ(t.screen.str().find('\n'), std::string::npos) << "one line, drawn in place";
        const size_t drawings = Count(t.screen.str(), "\r");
        EXPECT_GE(drawings, 9u);
        EXPECT_LE(drawings, 11u);
        // The clock stood at 990 ms, so the line ends at 5.99 s: 10 MiB over that is 1.67, shown
        // as 1.7 MiB/s, and the time is cut to 0:05.
        t.now += 5s;
        line.Bytes(10 * kMiB, 10 * kMiB);
        line.Finish();
    }
    const std::string s = t.screen.str();
    // The final line: everything done, the average rate and the time it took, then a newline.
    EXPECT_NE(s.find("\rPackaging  100%  10.0 MiB/10.0 MiB  1.7 MiB/s  0:05\033[K\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(Count(s, "\n"), 1u) << "the destructor ends nothing twice";
}

TEST(ProgressLineTest, ManySmallFilesDoNotMakeItFlicker) {
    FakeTerminal t;
    th::ProgressLine line(t.screen, t.screen, t.Options());
    line.Phase("正在上传");
    t.screen.str("");
    for (int i = 0; i < 1000; ++i) { // a thousand files in a second
        t.now += 1ms;
        line.Label("file " + std::to_string(i));
        line.Bytes(static_cast<uint64_t>(i), 1000);
    }
    EXPECT_LE(Count(t.screen.str(), "\r"), 11u);
    line.Finish();
    // 999 of 1000 is 99.9 percent; it is cut and not rounded, so the line does not claim 100% too
    // early.
    EXPECT_NE(t.screen.str().find("\rfile 999  99%  999 B/1000 B"), std::string::npos)
        << "the last label and count are in the final line";
}

TEST(ProgressLineTest, MessagesClearTheLineAndItComesBackBelowThem) {
    FakeTerminal t;
    th::ProgressLine line(t.screen, t.screen, t.Options());
    line.Out() << "before any phase" << std::endl;
    EXPECT_EQ(t.screen.str(), "before any phase\n");
    line.Phase("正在上传");
    line.Bytes(kMiB, 2 * kMiB);
    t.screen.str("");
    line.Err() << "文件 a.mp4 上传失败" << std::endl;
    // Return and erase-to-end clear the drawn line, the message with its newline takes that place,
    // and the line is drawn again underneath.
    EXPECT_EQ(t.screen.str(),
              "\r\033[K文件 a.mp4 上传失败\n\r正在上传  50%  1.0 MiB/2.0 MiB\033[K");

    // A message written in pieces: the line waits for its end.
    t.screen.str("");
    line.Out() << "part one, ";
    t.now += 1s;
    // A second has passed, so this update would normally draw; drawn now, it would land right
    // behind "part one, ".
    line.Bytes(kMiB + 1, 2 * kMiB);
    line.Out() << "part two" << std::endl;
    EXPECT_EQ(t.screen.str().rfind("\r\033[Kpart one, part two\n\r正在上传", 0), 0u)
        << t.screen.str();

    // A new phase ends the line before it.
    t.screen.str("");
    // The ended phase is drawn one last time and closed with a newline before the new one starts
    // at 0:00.
    line.Phase("正在导入");
    const std::string s = t.screen.str();
    EXPECT_EQ(s.find("\r正在上传  50%"), 0u) << s;
    EXPECT_NE(s.find("\033[K\n\r正在导入  0:00\033[K"), std::string::npos) << s;
}

TEST(ProgressLineTest, WithoutATerminalOnlyThePlainLines) {
    std::ostringstream out, err;
    {
        th::ProgressLine line(out, err, {});
        EXPECT_FALSE(line.Terminal());
        // Without a terminal, Out and Err hand back the very streams passed in, so nothing stands
        // between a message and its stream.
        EXPECT_EQ(&line.Out(), &out);
        EXPECT_EQ(&line.Err(), &err);
        line.Phase("Packaging");
        line.Label("file a");
        line.Bytes(5, 10);
        line.Percent(50);
        line.Err() << "a message" << std::endl;
        line.Finish();
    }
    EXPECT_EQ(out.str(), "Packaging\n");
    EXPECT_EQ(err.str(), "a message\n");
}

// Standard output on a pseudo-terminal (and back) for one scope.
class StdoutOn {
public:
    explicit StdoutOn(int fd) : saved_(::dup(STDOUT_FILENO)) {
        // cout is flushed before each switch, so text buffered earlier goes to the old target and
        // text written within the scope goes to fd.
        std::cout.flush();
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StdoutOn() {
        std::cout.flush();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(ProgressLineTest, TerminalOnlyWhenStandardOutputIsOne) {
    int master = -1, slave = -1;
    winsize ws{};
    // An unusual width, so a default such as 80 cannot pass for the real one.
    ws.ws_col = 97;
    ws.ws_row = 30;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    const char* term = std::getenv("TERM");
    // Copied, because the setenv below may invalidate the text getenv points to; term itself is
    // later used only to tell set from unset.
    const std::string savedTerm = term ? term : "";
    ::setenv("TERM", "xterm", 1);
    {
        StdoutOn pty(slave);
        EXPECT_TRUE(th::IsTerminal(STDOUT_FILENO));
        EXPECT_EQ(th::TerminalColumns(STDOUT_FILENO), 97);
        auto o = th::ProgressLine::For(std::cout);
        EXPECT_TRUE(o.terminal);
        EXPECT_EQ(o.columns(), 97);
        std::ostringstream other;
        EXPECT_FALSE(th::ProgressLine::For(other).terminal) << "not this process's output";
        ::setenv("TERM", "dumb", 1);
        EXPECT_FALSE(th::ProgressLine::For(std::cout).terminal) << "cannot redraw a line";
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("TERM", "xterm", 1);
    {
        StdoutOn pipe(fds[1]);
        EXPECT_FALSE(th::IsTerminal(STDOUT_FILENO));
        EXPECT_FALSE(th::ProgressLine::For(std::cout).terminal);
    }
    if (term)
        ::setenv("TERM", savedTerm.c_str(), 1);
    else
        ::unsetenv("TERM");
    for (int fd : {master, slave, fds[0], fds[1]})
        ::close(fd);
}

} // namespace
