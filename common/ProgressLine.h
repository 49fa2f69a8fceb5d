// The progress line of the headless commands: on a terminal one line redrawn in place
// (what runs, percentage, bytes done and total, rate, time left); without a terminal nothing
// but the plain lines the commands print anyway, which scripts read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace th {

// "512 B", "1.5 KiB", "15.3 MiB", "2.0 GiB" (powers of 1024).
std::string HumanBytes(uint64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string HumanDuration(std::chrono::seconds s);
// Columns a UTF-8 text takes on a terminal: East Asian wide characters count two, control
// characters none.
size_t DisplayWidth(std::string_view text);
// text in at most width columns: the middle gives way to "...".
std::string ShortenMiddle(const std::string& text, size_t width);

// Rate and time left of one phase, from samples taken at the times given.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    // The rate is measured over this much of the recent past.
    static constexpr std::chrono::seconds kWindow{5};
    // No rate before this much data, no time left before kWarmUp.
    static constexpr std::chrono::seconds kRateAfter{1};
    static constexpr std::chrono::seconds kWarmUp{3};

    void Start(Clock::time_point now);
    void Sample(Clock::time_point now, uint64_t done);
    // Units a second over the last kWindow; nullopt before kRateAfter of data.
    std::optional<double> Rate() const;
    // nullopt before kWarmUp, without a total or while nothing moves.
    std::optional<std::chrono::seconds> TimeLeft(uint64_t total) const;
    // Units a second over the whole phase; nullopt before any time has passed.
    std::optional<double> AverageRate() const;
    Clock::duration Elapsed() const;

private:
    Clock::time_point start_{};
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

// What one drawing of the line shows.
struct ProgressState {
    enum class Unit { None, Percent, Bytes };
    std::string label;
    Unit unit = Unit::None;
    uint64_t done = 0;
    uint64_t total = 0;         // bytes: 0 when unknown; percent: 100
    std::optional<double> rate; // bytes a second (shown for bytes only)
    std::optional<std::chrono::seconds> left;
    std::optional<std::chrono::seconds> elapsed; // shown in place of the time left
};
// The line in at most columns - 1 display columns (the last one stays free, so that the
// terminal never wraps): "label  45%  1.2 MiB/2.6 MiB  85.0 MiB/s  0:17 left". When it does not
// fit, the time and then the rate go before the label is shortened in its middle.
// leftFormat: the time-left text with one %s.
std::string FormatProgress(const ProgressState& s, size_t columns, const std::string& leftFormat);

class ProgressLine {
public:
    using Clock = ProgressMeter::Clock;
    struct Options {
        bool terminal = false;
        std::function<int()> columns;            // empty or 0: 80
        std::function<Clock::time_point()> now;  // empty: the steady clock
        std::chrono::milliseconds interval{100}; // shortest time between two drawings
        // Drawn again after this long without news (the time goes on); 0: never.
        std::chrono::milliseconds tick{0};
        std::string leftFormat = "%s left";
    };
    // A terminal when out is this process's standard output and that is a terminal; its width
    // is asked at every drawing, so a resized window is followed. Ticks every second.
    static Options For(const std::ostream& out);

    ProgressLine(std::ostream& out, std::ostream& err, Options options);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Terminal() const { return terminal_; }
    // Where the command's own lines go. On a terminal the line is cleared before each of them
    // and drawn again once it is complete, so that the two never mix; otherwise out and err.
    std::ostream& Out();
    std::ostream& Err();

    // A new phase. On a terminal the line of the phase before ends with its final state and a
    // newline, and the new one starts with label; otherwise label is printed as a plain line.
    void Phase(const std::string& label);
    // Another label for the running phase (the file being sent); on a terminal only. Shown
    // with the next drawing (at most one an interval).
    void Label(const std::string& label);
    // Progress of the running phase in bytes (total 0: unknown) or in percent. Any thread.
    void Bytes(uint64_t done, uint64_t total);
    void Percent(double percent);
    // Ends the running phase's line with its final state and a newline (terminal only).
    void Finish();

private:
    class Buf;
    void Write(std::streambuf* target, const char* s, std::streamsize n);
    int Sync(std::streambuf* target);
    void Update(ProgressState::Unit unit, uint64_t done, uint64_t total);
    void Draw(bool final);
    void ClearLocked();
    void EndLocked();
    Clock::time_point Now() const;

    std::ostream& out_;
    std::ostream& err_;
    Options options_;
    bool terminal_;
    std::mutex m_;
    std::unique_ptr<Buf> outBuf_, errBuf_;
    std::unique_ptr<std::ostream> outStream_, errStream_;
    bool active_ = false;  // a phase runs
    bool drawn_ = false;   // the line is on the screen
    bool midLine_ = false; // a message is half written: no drawing until its newline
    ProgressState state_;
    ProgressMeter meter_;
    Clock::time_point phaseStart_{};
    Clock::time_point lastDraw_{};
    std::condition_variable tickWake_;
    bool stopTicking_ = false;
    std::thread ticker_; // last: it uses everything above
};

} // namespace th
