// Turning media files that are not MP3 or MP4 into H.264/AAC MP4 with the outside transcoder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uploader/core/VraTypes.h"

// TNwProgressCallback gets a percentage (strictly rising, 100 at the end), or -1 when the
// transcoder is missing.

namespace uploader {
// Where the transcoder download puts the program: the private temporary folder + "vraffmpeg".
std::string TranscoderDownloadPath();
// The program transcode runs: the downloaded one, else an "ffmpeg" on PATH; empty when neither.
std::string TranscoderPath();

// A file needs transcoding when its extension, in lower case, is neither ".mp3" nor ".mp4".
bool NeedsTranscoding(const std::string& name);

// What the transcoder reads from a media file: its container and the codec of each stream
// (cover pictures of audio files left out). known: it recognised the file at all.
struct MediaProbe {
    bool known = false;
    std::string container; // as the transcoder names it, e.g. "mov,mp4,m4a,3gp,3g2,mj2", "mp3"
    std::vector<std::string> video, audio; // codec names, e.g. "h264", "mpeg4", "aac", "mp3"
};
// Reads the transcoder's description of its input (the text it prints for "-i file").
MediaProbe ParseMediaProbe(const std::string& transcoderOutput);
// Asks the transcoder; unknown when there is none or it cannot be run.
MediaProbe ProbeMedia(const std::string& path);

// Whether every browser plays the file as it is: an .mp4 whose container is MP4, whose video
// (if any) is H.264 and whose audio (if any) is AAC or MP3; an .mp3 that is MP3 audio. A file
// the transcoder does not recognise is left to the name rule (it is sent as it is).
bool PlayableAsIs(const std::string& name, const MediaProbe& probe);

// The name rule, and for .mp3 and .mp4 files the transcoder's look at their content when a
// transcoder is at hand: true when the file must be transcoded before it is sent.
bool NeedsTranscodingFile(const std::string& path);

// The transcoder's argv for source -> target (never a shell line).
std::vector<std::string> TranscodeArguments(const std::string& transcoder,
                                            const std::string& source, const std::string& target);
// The same as one text for the debug output; only the source stands in quotes.
std::string TranscodeCommandLine(const std::string& transcoder, const std::string& source,
                                 const std::string& target);

// Seconds of a time text such as "00:03:25.12": each ':'-part times its power of 60, each
// rounded half to even, summed. A part that is no number counts as 0.
int64_t SecondsFromTimeText(const std::string& text);

// Reads the transcoder's output as it comes and reports the percentage done.
class TranscodeProgress {
public:
    explicit TranscodeProgress(TNwProgressCallback progress);
    // Any piece of output; lines may be split across pieces.
    void Feed(const char* data, size_t n);
    // End of output: handles what is left, then reports 100.
    void Finish();
    int64_t Duration() const { return duration_; }

private:
    void Line(const std::string& line);
    TNwProgressCallback progress_;
    std::string pending_;
    int64_t duration_ = 0; // 0: not known yet
    int last_ = 0;
};

// Runs the transcoder from source to target and returns when it has ended: its exit code, or
// -1 when there is no transcoder (reported as progress -1, no process started). Throws
// th::ProcessError when it cannot be started. A failed transcoding still reports 100; a
// partial target it leaves behind is removed.
int Transcode(const std::string& source, const std::string& target,
              const TNwProgressCallback& progress);
} // namespace uploader
