/*
 * Finds an ffmpeg program, decides whether a media file has to pass through it, and runs it while
 * turning its console text into percentages. The decision starts from the file name and goes on to
 * a probe: ffmpeg gets an input and no output, its description is parsed line by line, and the
 * codecs found are held against short lists. A conversion starts a child process, feeds each block
 * it prints to a TranscodeProgress and asks for the exit code once the output has ended. Compiled
 * patterns are shared between threads, while progress state belongs to one reader per run.
 */
#include "uploader/core/Transcoder.h"

#include "common/Text.h"
#include "uploader/core/Logger.h"
#include "uploader/core/RunCleanup.h"

#include "common/Paths.h"
#include "common/Process.h"
#include "uploader/core/SocketUploader.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace uploader {
namespace {
// One compiled pattern, shared by all threads (matching takes its own match data).
class Pattern {
public:
    explicit Pattern(const char* pattern) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err,
                              &offset, nullptr);
        // Patterns are literals in this code, so a failed compile is a programming error and shows
        // at the first use.
        if (!code_)
            throw std::logic_error(std::string("bad pattern ") + pattern);
    }
    ~Pattern() { pcre2_code_free(code_); }
    // A copy would free the same compiled code twice.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first group of the first match, or false.
    bool FirstGroup(const std::string& text, std::string& group) const {
        // Matching writes into the match data but only reads the compiled code; a fresh one per
        // call lets threads share a const Pattern.
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             md, nullptr);
        // pcre2_match returns the highest matched group number plus one, so 2 means that group 1
        // took part. Negative values are "no match" or an error, and both count as not found.
        bool found = rc >= 2;
        if (found) {
            // Offsets come in pairs: 0 and 1 for the whole match, 2 and 3 for group 1. In
            // "Duration: 00:03:25.12," they are 10 and 21 for the group. They belong to md and
            // must be used before it is freed.
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            group.assign(text, ov[2], ov[3] - ov[2]);
        }
        pcre2_match_data_free(md);
        return found;
    }

private:
    pcre2_code* code_ = nullptr;
};

const Pattern& DurationPattern() {
    // "N/A" has no character of this class, so a line with "Duration: N/A," does not match and the
    // duration stays unknown.
    static const Pattern p("Duration: ([0-9:.]+?),");
    return p;
}
const Pattern& TimePattern() {
    // Exactly eleven characters, as in "00:01:42.56"; a status line with "time=N/A" is passed
    // over.
    static const Pattern p("time=([0-9:.]{11})");
    return p;
}

// Exact halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
double RoundHalfEven(double v) {
    double f = std::floor(v);
    double diff = v - f;
    if (diff > 0.5)
        return f + 1;
    if (diff < 0.5)
        return f;
    return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

bool IsExecutableFile(const std::string& path) {
    // With an error_code a path that cannot be examined answers false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
} // namespace

std::string TranscoderDownloadPath() {
    return th::PrivateTempDir() + "vraffmpeg";
}

// Looked up afresh at each call, so a download that has finished in the meantime is used by the
// next one.
std::string TranscoderPath() {
    std::string own = TranscoderDownloadPath();
    if (IsExecutableFile(own))
        return own;
    // A Linux user usually has ffmpeg already; no download needed then.
    return th::FindOnPath("ffmpeg");
}

// "CLIP.MP4" passes through lower case and needs nothing; a name without an extension gives an
// empty text and therefore counts as needing transcoding.
bool NeedsTranscoding(const std::string& name) {
    const std::string ext =
        th::Lower(std::filesystem::path(th::TrimEnd(name)).extension().string());
    return ext != ".mp3" && ext != ".mp4";
}

// Stream lines count only after the "Input #0" line has set known. The group is lazy and ends at
// ", from ", so a container list such as "mov,mp4,m4a" keeps its own commas.
MediaProbe ParseMediaProbe(const std::string& text) {
    static const Pattern input("Input #0, (.+?), from ");
    MediaProbe probe;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // At the end of the text this goes one past the size, which ends the loop. A "\r\n" pair
        // yields an empty line that matches nothing.
        start = end + 1;
        std::string group;
        if (!probe.known && input.FirstGroup(line, group)) {
            probe.known = true;
            probe.container = group;
            continue;
        }
        // A cover picture is listed as a video stream; counting it would make an MP3 with a cover
        // fail the no-video test in PlayableAsIs.
        if (!probe.known || line.find("(attached pic)") != std::string::npos)
            continue;
        // "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / ...), ...": the codec's name
        // follows the stream's kind.
        if (line.find("Stream #") == std::string::npos)
            continue;
        // Streams of other kinds, such as subtitles, get 2 and are skipped.
        const size_t kind = line.find(": Video: ") != std::string::npos   ? 0
                            : line.find(": Audio: ") != std::string::npos ? 1
                                                                          : 2;
        if (kind == 2)
            continue;
        const std::string marker = kind == 0 ? ": Video: " : ": Audio: ";
        size_t at = line.find(marker) + marker.size();
        // "h264 (High)" gives "h264" and "aac, 44100 Hz" gives "aac"; with no delimiter the rest
        // of the line is the name.
        size_t stop = line.find_first_of(" ,(", at);
        const std::string codec = line.substr(at, stop == std::string::npos ? stop : stop - at);
        (kind == 0 ? probe.video : probe.audio).push_back(th::Lower(codec));
    }
    return probe;
}

MediaProbe ProbeMedia(const std::string& path) {
    const std::string transcoder = TranscoderPath();
    if (transcoder.empty())
        return {};
    th::ProcessSpec spec;
    // Without an output the transcoder only describes its input (and ends with status 1).
    spec.argv = {transcoder, "-hide_banner", "-nostdin", "-i", path};
    // ffmpeg prints its description on standard error, so both streams are needed in one text.
    spec.output = th::ProcessSpec::Output::Merge;
    try {
        // The exit status is not consulted, since it is a failure even for a good description.
        // Text without an input line parses to an unknown probe.
        return ParseMediaProbe(th::RunProcess(spec).output);
    } catch (const th::ProcessError& e) {
        LogLine(TLogger::TLogLevel::Warning, std::string("transcoder probe: ") + e.what());
        return {};
    }
}

bool PlayableAsIs(const std::string& name, const MediaProbe& probe) {
    if (NeedsTranscoding(name))
        return false;
    if (!probe.known)
        return true;
    // True for an empty list too, which is why the tests below ask separately whether streams
    // exist.
    auto all = [](const std::vector<std::string>& codecs, std::initializer_list<const char*> ok) {
        return std::all_of(codecs.begin(), codecs.end(), [&](const std::string& c) {
            return std::any_of(ok.begin(), ok.end(), [&](const char* o) { return c == o; });
        });
    };
    const std::string ext =
        th::Lower(std::filesystem::path(th::TrimEnd(name)).extension().string());
    if (ext == ".mp3")
        return probe.container == "mp3" && probe.video.empty() && !probe.audio.empty() &&
               all(probe.audio, {"mp3"});
    // The container is a list of names, hence the substring search. One kind of stream may be
    // missing, so a silent video passes, but not both.
    return probe.container.find("mp4") != std::string::npos &&
           !(probe.video.empty() && probe.audio.empty()) && all(probe.video, {"h264"}) &&
           all(probe.audio, {"aac", "mp3"});
}

bool NeedsTranscodingFile(const std::string& path) {
    // The name is tried first, so no process is started for a file that fails on its extension
    // alone.
    if (NeedsTranscoding(path))
        return true;
    const MediaProbe probe = ProbeMedia(path);
    const bool playable = PlayableAsIs(path, probe);
    // Reached only with a known probe, because an unknown one counts as playable here; the
    // container in the message is therefore the one ffmpeg named.
    if (!playable)
        LogLine(TLogger::TLogLevel::Info, "transcoder probe: " + path + " is " + probe.container +
                                              " (video: " + std::to_string(probe.video.size()) +
                                              ", audio: " + std::to_string(probe.audio.size()) +
                                              "), not playable as it is");
    return !playable;
}

std::vector<std::string> TranscodeArguments(const std::string& transcoder,
                                            const std::string& source, const std::string& target) {
    // Each element reaches the program as one argument, so blanks and quotes in a path need no
    // escaping. ffmpeg applies options to the next file named, so the codec options must stay
    // between source and target.
    return {transcoder, "-i",   source, "-c:v", "libx264", "-crf", "19", "-preset",
            "slow",     "-c:a", "aac",  "-b:a", "192k",    "-ac",  "2",  target};
}

// Repeats the options of TranscodeArguments by hand; a change there has to be made here too, or
// the log shows another command than the one run.
std::string TranscodeCommandLine(const std::string& transcoder, const std::string& source,
                                 const std::string& target) {
    return transcoder + " -i \"" + source +
           "\" -c:v libx264 -crf 19 -preset slow -c:a aac -b:a 192k -ac 2 " + target;
}

// "00:03:25.12" gives 0 + 180 + 25 = 205. The power depends on the number of parts, so "1:30" is
// 90.
int64_t SecondsFromTimeText(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // For the last part colon is npos and the count is huge; substr cuts it at the end of the
        // text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    int64_t seconds = 0;
    const size_t n = parts.size();
    for (size_t i = 0; i < n; ++i) {
        // from_chars ignores the locale: a Qt program's number format must not change this.
        double value = 0;
        const std::string& p = parts[i];
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
        // Comparing end rejects parts with trailing characters such as "12x"; isfinite rejects
        // "inf" and "nan", which from_chars accepts.
        if (ec != std::errc() || end != p.data() + p.size() || !std::isfinite(value))
            value = 0;
        seconds += static_cast<int64_t>(RoundHalfEven(value * std::pow(60.0, double(n - 1 - i))));
    }
    return seconds;
}

TranscodeProgress::TranscodeProgress(TNwProgressCallback progress)
    : progress_(std::move(progress)) {
    // A no-op stands in for an empty callback, so later calls need no test.
    if (!progress_)
        progress_ = [](int) {};
}

void TranscodeProgress::Feed(const char* data, size_t n) {
    pending_.append(data, n);
    // ffmpeg ends its status lines with '\r', the others with '\n'.
    size_t start = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] == '\r' || pending_[i] == '\n') {
            if (i > start)
                Line(pending_.substr(start, i - start));
            start = i + 1;
        }
    }
    pending_.erase(0, start);
}

void TranscodeProgress::Finish() {
    if (!pending_.empty())
        Line(pending_);
    pending_.clear();
    progress_(100);
}

void TranscodeProgress::Line(const std::string& line) {
    std::string group;
    if (DurationPattern().FirstGroup(line, group)) {
        duration_ = SecondsFromTimeText(group);
        // 0 stands for "unknown", so an input of "00:00:00.40" is taken as one second to keep
        // percentages possible.
        if (duration_ == 0)
            duration_ = 1;
        return;
    }
    if (!TimePattern().FirstGroup(line, group))
        return;
    // Without a known duration (ffmpeg prints N/A for some inputs) there is no percentage.
    if (duration_ <= 0)
        return;
    // With a duration of 205 seconds, "00:01:42.56" is 60 + 43 = 103 seconds and gives 50.
    int pct = PercentHalfEven(SecondsFromTimeText(group), duration_);
    // The final report is 100; everything before stays below so that reports keep rising.
    pct = std::min(pct, 99);
    // Repeated or falling values are dropped. As last_ starts at 0, the first report is at least
    // 1.
    if (pct > last_) {
        last_ = pct;
        progress_(pct);
    }
}

int Transcode(const std::string& source, const std::string& target,
              const TNwProgressCallback& progress) {
    std::string transcoder = TranscoderPath();
    if (transcoder.empty()) {
        if (progress)
            progress(-1);
        return -1;
    }
    // The transcript goes to the log, not to the user's terminal.
    LogLine(TLogger::TLogLevel::Info,
            "transcoder: " + TranscodeCommandLine(transcoder, source, target));
    // ffmpeg refuses to overwrite without a terminal; a file that was there stays untouched.
    const bool existed = std::filesystem::exists(target);
    th::ProcessSpec spec;
    spec.argv = TranscodeArguments(transcoder, source, target);
    spec.output = th::ProcessSpec::Output::Merge;
    auto child = th::ChildProcess::Start(spec);
    // A stop signal ends it together with us.
    SetRunningChild(child->Pid());
    // Clears the registered process number on every way out, also when a progress callback throws.
    struct Forget {
        ~Forget() { SetRunningChild(0); }
    } forget;

    TranscodeProgress reader(progress);
    char buf[4096];
    std::string transcript;
    // Output is drained to its end before Wait; a child blocked on a full pipe would never exit.
    for (size_t got; (got = child->ReadOutput(buf, sizeof buf)) > 0;) {
        // Its tail only: a long file's progress lines would fill the log.
        transcript.append(buf, got);
        // Cutting from 64 KiB down to 16 KiB at once avoids moving the text at every read.
        if (transcript.size() > 64 * 1024)
            transcript.erase(0, transcript.size() - 16 * 1024);
        reader.Feed(buf, got);
    }
    int code = child->Wait();
    LogLine(code == 0 ? TLogger::TLogLevel::Info : TLogger::TLogLevel::Error,
            "transcoder ended with code " + std::to_string(code) + "; its output:\n" + transcript);
    if (code != 0) {
        std::error_code ec;
        // The error_code keeps a failed removal from hiding the exit code behind an exception.
        if (!existed)
            std::filesystem::remove(target, ec);
    }
    reader.Finish();
    return code;
}
} // namespace uploader
