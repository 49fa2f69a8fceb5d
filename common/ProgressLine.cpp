/*
 * Keeps one status line at the bottom of a terminal, redrawn in place, and lets other output pass
 * without mixing with it. Phase opens a line, Update records the counts, and Draw takes the speed
 * and time left from ProgressMeter and has FormatProgress fit them to the width. Text written
 * through Out and Err goes through Buf to Write, which erases the line, passes the text on and
 * redraws after a newline. The mutex m_ guards the state shared with the ticker thread; Draw,
 * ClearLocked and EndLocked expect it to be held already. Without a terminal, Phase prints its
 * label as a plain line and progress reports do nothing.
 */
#include "common/ProgressLine.h"

#include "common/Terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace th {
namespace {

// One code point of UTF-8 at s[i]; a byte that starts no valid sequence counts as itself.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow. A stray continuation byte (0x80 to 0xbf) gets 0
    // and so stands for itself.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // A sequence cut off by the end of the text counts as its lead byte alone, so the loop below
    // never reads past the end.
    if (i + static_cast<size_t>(extra) >= s.size() + (extra ? 0 : 1))
        extra = 0;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 1, 2 or 3 following
    // bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = U+00E9.
    char32_t cp = extra == 0 ? c : c & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cc & 0xc0) != 0x80) {
            // Steps over the lead byte only, so the byte that broke the sequence is decoded afresh
            // next time.
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3f);
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

size_t CodePointWidth(char32_t cp) {
    if (cp < 0x20 || cp == 0x7f)
        return 0;
    if ((cp >= 0x300 && cp < 0x370) || cp == 0x200b)
        return 0; // combining marks, zero-width space
    // East Asian scripts, full-width forms and emoji take two columns in a terminal.
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
                      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                      (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) ||
                      (cp >= 0x20000 && cp <= 0x3fffd);
    return wide ? 2 : 1;
}

// The longest start of text that takes at most width columns.
std::string Head(std::string_view text, size_t width) {
    size_t used = 0, i = 0;
    while (i < text.size()) {
        size_t at = i;
        size_t w = CodePointWidth(NextCodePoint(text, i));
        // A wide character is never split: two of them in a width of 3 leave one, using 2 columns.
        if (used + w > width)
            return std::string(text.substr(0, at));
        used += w;
    }
    return std::string(text);
}

// The longest end of text that takes at most width columns.
std::string Tail(std::string_view text, size_t width) {
    // NextCodePoint decodes forwards only, so the starts are collected first and then walked from
    // the back.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size();) {
        starts.push_back(i);
        NextCodePoint(text, i);
    }
    size_t used = 0, from = text.size();
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        size_t i = *it;
        size_t w = CodePointWidth(NextCodePoint(text, i));
        if (used + w > width)
            break;
        used += w;
        from = *it;
    }
    return std::string(text.substr(from));
}

// Rounds down, so "100%" appears only once done reaches total: 999 of 1000 gives "99%".
std::string PercentText(uint64_t done, uint64_t total) {
    if (total == 0)
        return "0%";
    if (done >= total)
        return "100%";
    // done * 100 would overflow uint64_t above UINT64_MAX / 100; larger counts go through floating
    // point.
    const uint64_t p = done <= UINT64_MAX / 100
                           ? done * 100 / total
                           : static_cast<uint64_t>(static_cast<long double>(done) * 100 / total);
    return std::to_string(p) + "%";
}

// A label never spans lines nor steers the terminal (file names come from the server): line
// breaks and tabs become blanks, other control characters (C0, DEL, C1) '?'.
std::string PlainLabel(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        // Works on code points, not bytes: the bytes 0x80 to 0x9f are normal inside a longer
        // sequence, but as a code point of their own they are C1 controls. Accepted characters are
        // copied with their original bytes.
        const char32_t cp = NextCodePoint(text, i);
        if (cp == '\n' || cp == '\r' || cp == '\t')
            out += ' ';
        else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0))
            out += '?';
        else
            out.append(text.substr(at, i - at));
    }
    return out;
}

} // namespace

// 1023 gives "1023 B" and 1536 gives "1.5 KiB". The loop stops at the last unit, so the index
// stays inside kUnits.
std::string HumanBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": move up before the rounding does.
    while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    return buf;
}

// 75 seconds give "1:15" and 3725 give "1:02:05"; a negative time shows as "0:00".
std::string HumanDuration(std::chrono::seconds s) {
    long long t = std::max<long long>(0, s.count());
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", t / 60, t % 60);
    return buf;
}

size_t DisplayWidth(std::string_view text) {
    size_t w = 0;
    for (size_t i = 0; i < text.size();)
        w += CodePointWidth(NextCodePoint(text, i));
    return w;
}

// Keeps both ends, so a file name's extension stays visible. With width 20, 17 columns remain
// beside the dots: 9 for the head and 8 for the tail.
std::string ShortenMiddle(const std::string& text, size_t width) {
    if (DisplayWidth(text) <= width)
        return text;
    if (width < 8)
        return Head(text, width);
    const size_t keep = width - 3;
    std::string head = Head(text, keep - keep / 2);
    // The tail's share is measured from the real head: when a wide character did not fit there,
    // the column left over goes to the tail.
    return head + "..." + Tail(text, keep - DisplayWidth(head));
}

void ProgressMeter::Start(Clock::time_point now) {
    start_ = now;
    samples_.clear();
    // The zero sample gives Rate a starting point, so the first real report already spans some
    // time.
    samples_.emplace_back(now, 0);
}

void ProgressMeter::Sample(Clock::time_point now, uint64_t done) {
    if (!samples_.empty() && done < samples_.back().second)
        samples_.clear(); // counted again from less: the old samples say nothing any more
    // With a window of 10 seconds, say, and samples at 0, 4, 12 and 15, the limit is 5: the sample
    // at 0 goes and the one at 4 stays, so the rate still covers the whole window.
    samples_.emplace_back(now, done);
    // The oldest sample kept is the last one at or before the window's start.
    while (samples_.size() > 2 && samples_[1].first <= now - kWindow)
        samples_.pop_front();
}

std::optional<double> ProgressMeter::Rate() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const auto span = samples_.back().first - samples_.front().first;
    // A very short span would make the rate jump wildly, so none is given yet.
    if (span < kRateAfter)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

// Gives nothing while the total is unknown, the warm-up lasts or no progress is measured; callers
// then leave the time out.
std::optional<std::chrono::seconds> ProgressMeter::TimeLeft(uint64_t total) const {
    if (total == 0 || samples_.empty() || Elapsed() < kWarmUp)
        return std::nullopt;
    const uint64_t done = samples_.back().second;
    if (done >= total)
        return std::chrono::seconds(0);
    auto rate = Rate();
    if (!rate || *rate <= 0)
        return std::nullopt;
    // Rounds up: 100 left at 30 per second shows 4 seconds. The unsigned subtraction cannot wrap,
    // since done >= total has returned above.
    const double left = std::ceil(static_cast<double>(total - done) / *rate);
    if (left > 1e8)
        return std::nullopt; // years: not worth showing
    return std::chrono::seconds(static_cast<long long>(left));
}

// Covers the whole time since Start, unlike Rate, which looks at the recent window; the final
// drawing of a phase uses it.
std::optional<double> ProgressMeter::AverageRate() const {
    if (samples_.empty())
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(Elapsed()).count();
    if (seconds <= 0)
        return std::nullopt;
    return static_cast<double>(samples_.back().second) / seconds;
}

// Runs to the latest sample, not to the present moment, so Sample must come first for an
// up-to-date answer.
ProgressMeter::Clock::duration ProgressMeter::Elapsed() const {
    return samples_.empty() ? Clock::duration{} : samples_.back().first - start_;
}

std::string FormatProgress(const ProgressState& s, size_t columns, const std::string& leftFormat) {
    using Unit = ProgressState::Unit;
    std::vector<std::string> parts; // the most important first
    if (s.unit == Unit::Percent) {
        parts.push_back(PercentText(s.done, 100));
    } else if (s.unit == Unit::Bytes) {
        if (s.total) {
            parts.push_back(PercentText(s.done, s.total));
            parts.push_back(HumanBytes(s.done) + "/" + HumanBytes(s.total));
        } else {
            parts.push_back(HumanBytes(s.done));
        }
        // Converting a negative double to an unsigned type is undefined, hence the lower bound of
        // 0.
        if (s.rate)
            parts.push_back(HumanBytes(static_cast<uint64_t>(std::max(0.0, *s.rate))) + "/s");
    }
    if (s.elapsed) {
        parts.push_back(HumanDuration(*s.elapsed));
    } else if (s.left) {
        std::string text = leftFormat;
        // A format without "%s" is replaced by the bare duration.
        if (size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, HumanDuration(*s.left));
        else
            text = HumanDuration(*s.left);
        parts.push_back(text);
    }

    constexpr size_t kMinLabel = 16;
    // One column stays free: a full last column may wrap the cursor to the next line, and "\r"
    // would then no longer reach the start of this one.
    const size_t avail = columns > 1 ? columns - 1 : 0;
    const std::string label = PlainLabel(s.label);
    // Tries the full line first, then drops parts from the back, so the time goes first and the
    // leading part is kept longest.
    for (;;) {
        std::string right;
        for (const auto& p : parts)
            right += (right.empty() ? "" : "  ") + p;
        const size_t rw = DisplayWidth(right);
        const size_t need = right.empty() ? 0 : rw + (label.empty() ? 0 : 2);
        const std::string sep = right.empty() || label.empty() ? "" : "  ";
        if (need + DisplayWidth(label) <= avail)
            return label + sep + right;
        // Parts are dropped until the label can have kMinLabel columns. With 79 available, a right
        // side of 40 and a label of 60, need is 42 and the label is shortened to 37; with 39
        // available a part is dropped instead.
        if (parts.size() <= 1 || (avail >= need + kMinLabel && !label.empty())) {
            // No room is left for the label, so the last part stands alone, cut if it must be.
            if (need >= avail)
                return Head(right, avail);
            return ShortenMiddle(label, avail - need) + sep + right;
        }
        parts.pop_back();
    }
}

// Hands what the command writes to the line, which keeps it apart from the drawing.
class ProgressLine::Buf : public std::streambuf {
public:
    Buf(ProgressLine& owner, std::streambuf* target) : owner_(owner), target_(target) {}

protected:
    int overflow(int c) override {
        // eof here means there is no character to write; not_eof reports success, as returning eof
        // would mark the stream as failed.
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        owner_.Write(target_, &ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        owner_.Write(target_, s, n);
        return n;
    }
    int sync() override { return owner_.Sync(target_); }

private:
    ProgressLine& owner_;
    std::streambuf* target_;
};

// Recognises std::cout alone as a possible terminal. The width is asked for at each drawing, so a
// resized window is followed.
ProgressLine::Options ProgressLine::For(const std::ostream& out) {
    Options o;
    o.terminal = &out == &std::cout && IsTerminal(1);
    o.columns = [] { return TerminalColumns(1); };
    o.tick = std::chrono::seconds(1);
    return o;
}

ProgressLine::ProgressLine(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(std::move(options)), terminal_(options_.terminal) {
    if (!terminal_)
        return;
    // The original streams are not redirected: only text written through Out() and Err() is kept
    // apart from the line. Err is wrapped as well because it often shares the terminal.
    outBuf_ = std::make_unique<Buf>(*this, out_.rdbuf());
    errBuf_ = std::make_unique<Buf>(*this, err_.rdbuf());
    outStream_ = std::make_unique<std::ostream>(outBuf_.get());
    errStream_ = std::make_unique<std::ostream>(errBuf_.get());
    if (options_.tick.count() > 0)
        ticker_ = std::thread([this] {
            std::unique_lock lock(m_);
            while (!stopTicking_) {
                // A timed wait: the line shows the time going on while nothing reports.
                tickWake_.wait_for(lock, options_.tick);
                // The wait gives up m_ while it sleeps. The check of lastDraw_ skips a drawing
                // when a report has just made one or the wait ended early.
                if (!stopTicking_ && active_ && Now() - lastDraw_ >= options_.tick)
                    Draw(false);
            }
        });
}

ProgressLine::~ProgressLine() {
    if (ticker_.joinable()) {
        {
            std::lock_guard lock(m_);
            // Set under m_, so the ticker cannot miss it between its check and its wait. The lock
            // is released before join, because the ticker needs it to wake and leave.
            stopTicking_ = true;
        }
        tickWake_.notify_all();
        ticker_.join();
    }
    // Comes after the join, so the ticker can no longer draw once the last line is ended.
    Finish();
    if (outStream_)
        outStream_->flush();
    if (errStream_)
        errStream_->flush();
}

std::ostream& ProgressLine::Out() {
    return outStream_ ? *outStream_ : out_;
}

std::ostream& ProgressLine::Err() {
    return errStream_ ? *errStream_ : err_;
}

ProgressLine::Clock::time_point ProgressLine::Now() const {
    return options_.now ? options_.now() : Clock::now();
}

void ProgressLine::ClearLocked() {
    if (!drawn_)
        return;
    // "\r" returns to the first column and "\033[K" erases to the end of the line; the size leaves
    // out the closing NUL.
    static const char kClear[] = "\r\033[K";
    out_.rdbuf()->sputn(kClear, sizeof kClear - 1);
    // Flushed at once: the text that follows may go through a different buffer and would otherwise
    // arrive before the erasing.
    out_.rdbuf()->pubsync();
    drawn_ = false;
}

void ProgressLine::Draw(bool final) {
    // Other output stands unfinished on this line, and the "\r" would overwrite it.
    if (midLine_)
        return;
    const auto now = Now();
    // Samples on ticker drawings too, so the shown speed falls when a transfer stalls.
    if (state_.unit != ProgressState::Unit::None)
        meter_.Sample(now, state_.done);
    ProgressState shown = state_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - phaseStart_);
    if (final) {
        shown.rate = meter_.AverageRate();
        shown.elapsed = elapsed;
    } else {
        shown.rate = meter_.Rate();
        shown.left =
            meter_.TimeLeft(state_.unit == ProgressState::Unit::Percent ? 100 : state_.total);
        if (state_.unit == ProgressState::Unit::None)
            shown.elapsed = elapsed;
    }
    // An unknown width counts as 80 columns.
    int columns = options_.columns ? options_.columns() : 0;
    if (columns <= 0)
        columns = 80;
    // The new text overwrites the old in place, and the erase after it removes the rest of a
    // longer one, with less flicker than clearing first.
    std::string text =
        "\r" + FormatProgress(shown, static_cast<size_t>(columns), options_.leftFormat) + "\033[K";
    out_.rdbuf()->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    out_.rdbuf()->pubsync();
    drawn_ = true;
    lastDraw_ = now;
}

void ProgressLine::EndLocked() {
    if (!active_)
        return;
    if (!midLine_) {
        // The final drawing shows average speed and elapsed time, and the newline leaves it
        // standing. It is skipped while other text holds the line.
        Draw(true);
        out_.rdbuf()->sputc('\n');
        out_.rdbuf()->pubsync();
    }
    drawn_ = false;
    active_ = false;
}

void ProgressLine::Write(std::streambuf* target, const char* s, std::streamsize n) {
    std::lock_guard lock(m_);
    if (n <= 0)
        return;
    ClearLocked();
    target->sputn(s, n);
    // Text without a closing newline, such as a prompt, holds back drawing until a later write
    // completes the line.
    midLine_ = s[n - 1] != '\n';
    if (!midLine_ && active_) {
        // The target may be the error stream's buffer, so its text must be out before the line is
        // drawn through the other one.
        target->pubsync();
        Draw(false);
    }
}

int ProgressLine::Sync(std::streambuf* target) {
    std::lock_guard lock(m_);
    return target->pubsync();
}

void ProgressLine::Phase(const std::string& label) {
    if (!terminal_) {
        out_ << label << std::endl;
        return;
    }
    std::lock_guard lock(m_);
    // Must run before state_ is reset, because it draws the old phase's last line from it.
    EndLocked();
    // A new phase starts a line of its own; a prompt that was answered (the password, its
    // newline echoed by the terminal) does not hold it back.
    midLine_ = false;
    state_ = ProgressState{};
    state_.label = label;
    const auto now = Now();
    meter_.Start(now);
    phaseStart_ = now;
    lastDraw_ = now;
    active_ = true;
    Draw(false);
}

void ProgressLine::Label(const std::string& label) {
    if (!terminal_)
        return;
    std::lock_guard lock(m_);
    if (!active_ || state_.label == label)
        return;
    state_.label = label;
    // Many small files must not make the line flicker: the next drawing shows it.
    if (Now() - lastDraw_ >= options_.interval)
        Draw(false);
}

void ProgressLine::Update(ProgressState::Unit unit, uint64_t done, uint64_t total) {
    if (!terminal_)
        return;
    std::lock_guard lock(m_);
    if (!active_)
        return;
    if (state_.unit != unit) { // counted in other units from now on
        state_.unit = unit;
        // Old samples in another unit would spoil the rate. phaseStart_ stays, so the elapsed time
        // still covers the whole phase.
        meter_.Start(Now());
    } else if (total == state_.total && done < state_.done) {
        return; // threads that count together may report out of order
    }
    // Stored even when the drawing is skipped, so the next drawing shows the newest counts.
    state_.done = done;
    state_.total = total;
    if (Now() - lastDraw_ < options_.interval)
        return;
    Draw(false);
}

void ProgressLine::Bytes(uint64_t done, uint64_t total) {
    Update(ProgressState::Unit::Bytes, done, total);
}

void ProgressLine::Percent(double percent) {
    // The fraction is cut off in the next step: 99.9 counts as 99, and 100 is shown only when it
    // is reached.
    const double p = std::clamp(percent, 0.0, 100.0);
    Update(ProgressState::Unit::Percent, static_cast<uint64_t>(p), 100);
}

// A second call does nothing, since EndLocked returns when no phase is active; the destructor
// relies on this.
void ProgressLine::Finish() {
    if (!terminal_)
        return;
    std::lock_guard lock(m_);
    EndLocked();
}

} // namespace th
