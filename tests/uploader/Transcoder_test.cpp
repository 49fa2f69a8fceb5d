/*
 * Tests the steps from a source file to a browser-playable MP4: deciding whether to transcode,
 * building the arguments, running the transcoder and turning its output into percentages. The
 * rules are tested on fixed text, without a process. The TranscodeTest cases run either the
 * installed ffmpeg or a small shell script put where a downloaded transcoder would be. Both are
 * chosen through the environment, so the fixture sets TMPDIR before a test asks for a path and
 * restores PATH afterwards. Cases that need the real tools are skipped when these are not
 * installed.
 */
#include "uploader/core/Transcoder.h"

#include "common/Paths.h"
#include "common/Process.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

// Hours, minutes and seconds are added up and the fraction is rounded: 00:03:25.12 is 3 * 60 + 25
// = 205. Exact halves go to the even second, so 2.50 gives 2 and 3.50 gives 4. Text without colons
// is taken as seconds, and text that cannot be read gives 0 instead of an error.
TEST(TranscoderRules, SecondsFromTimeText) {
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"00:03:25.12", 205},
        {"00:00:02.50", 2}, // half to even
        {"00:00:03.50", 4},
        {"00:01:42.50", 102},
        {"01:00:00.00", 3600},
        {"10:00:00.00", 36000},
        {"42", 42},
        {"00:x:10", 10}, // not a number: 0
        {"", 0},
        {"::", 0},

        {"00:00:0.5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::SecondsFromTimeText(c.text), c.seconds) << c.text;
}

// Only the last extension counts, in either case and with spaces around the name ignored:
// "clip.mp4.avi" is an AVI file. A dot in a folder name is no extension, so "dir.mp3/x" needs
// transcoding.
TEST(TranscoderRules, WhatNeedsTranscoding) {
    struct Case {
        const char* name;
        bool needs;
    } cases[] = {{"a.mp3", false},       {"a.MP3", false},   {"b.Mp4", false},
                 {"clip.wav", true},     {"clip.avi", true}, {" clip.MP3 ", false},
                 {"clip.mp4.avi", true}, {"noext", true},    {"dir.mp3/x", true}};
    for (const auto& c : cases)
        EXPECT_EQ(uploader::NeedsTranscoding(c.name), c.needs) << c.name;
}

// In the argument list the source is one element and keeps its own quotes and spaces as they are.
// Only the command line, which is a single text, puts the source in quotes.
TEST(TranscoderRules, ArgumentsFollowTheCommandFormat) {
    std::vector<std::string> expected = {"/t/ff",   "-i",      "/m/my \"clip\".wav",
                                         "-c:v",    "libx264", "-crf",
                                         "19",      "-preset", "slow",
                                         "-c:a",    "aac",     "-b:a",
                                         "192k",    "-ac",     "2",
                                         "/o/X.mp4"};
    EXPECT_EQ(uploader::TranscodeArguments("/t/ff", "/m/my \"clip\".wav", "/o/X.mp4"), expected);
    EXPECT_EQ(uploader::TranscodeCommandLine("/t/ff", "/m/a.wav", "/o/X.mp4"),
              "/t/ff -i \"/m/a.wav\" -c:v libx264 -crf 19 -preset slow -c:a aac -b:a 192k -ac 2 "
              "/o/X.mp4");
}

namespace {
// Each piece stands for one read from the transcoder. Finish comes once after the last piece and
// accounts for the closing 100 in each case below.
std::vector<int> Feed(const std::vector<std::string>& pieces) {
    std::vector<int> reports;
    uploader::TranscodeProgress p([&](int v) { reports.push_back(v); });
    for (const auto& s : pieces)
        p.Feed(s.data(), s.size());
    p.Finish();
    return reports;
}
} // namespace

// The percentage is the rounded time over the rounded duration. In the first case 102.50 becomes
// 102, and 102 of 205 s is 49.8, reported as 50. A duration of 0.40 rounds to 0 and is raised to 1
// s, so the division stays valid; time 0 is then 0 percent, which is no rise and gives no report.
TEST(TranscoderRules, ProgressFromOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<int> reports;
    } cases[] = {
        {"duration then time",
         {"  Duration: 00:03:25.00, start: 0.000000, bitrate: 1411 kb/s\n",
          "size=  1kB time=00:01:42.50 bitrate=1.0kbits/s\r"},
         {50, 100}},
        {"lines split across reads",
         {"  Durat", "ion: 00:00:10.00, sta", "rt: 0\nframe= 1 time=00:00:0", "2.00 x\rframe",
          "= 2 time=00:00:05.00 x\r"},
         {20, 50, 100}},
        {"no rise, no report",
         {"Duration: 00:00:10.00,\n", "time=00:00:05.00\r", "time=00:00:05.00\r",
          "time=00:00:04.00\r", "time=00:00:06.00\r"},
         {50, 60, 100}},
        {"at or past the end stays below the final 100",
         {"Duration: 00:00:10.00,\n", "time=00:00:10.00\r", "time=00:00:12.00\r"},
         {99, 100}},
        {"duration 0 counts as 1 s", {"Duration: 00:00:00.40,\n", "time=00:00:00.00\r"}, {100}},
        {"unknown duration reports only the end",
         {"Duration: N/A, start: 0\n", "time=00:00:05.00\r"},
         {100}},
        {"nothing at all", {}, {100}},
        {"time without newline at the end",
         {"Duration: 00:00:04.00,\ntime=00:00:01.00"},
         {25, 100}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Feed(c.pieces), c.reports) << c.name;
}

namespace {
// Each test gets its own private temporary folder (where the downloaded transcoder lives).
class TranscodeTest : public ::testing::Test {
protected:
    // Keep PATH, since a test may replace it, and point the temporary folder at tmp before any
    // transcoder path is worked out.
    void SetUp() override {
        if (const char* p = std::getenv("PATH"))
            savedPath_ = p;
        setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    // Also runs after a failed assertion, so a changed PATH does not reach the next test.
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("TMPDIR");
    }
    // Makes a media file with the real ffmpeg. A failed ASSERT here leaves only this helper, not
    // the test that called it.
    void Make(const std::vector<std::string>& args) {
        th::ProcessSpec spec;
        spec.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        auto r = th::RunProcess(spec);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // The csv format with p=0 leaves out the section names, so the output is the bare values, one
    // line for each stream.
    std::string Probe(const std::string& file, const std::string& entries) {
        th::ProcessSpec spec;
        spec.argv = {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", file};
        return th::RunProcess(spec).output;
    }

    testsupport::TempDir tmp;
    testsupport::TempDir media;
    std::string savedPath_;
};

// The stream is closed before chmod, so the script is complete and no longer open for writing when
// it is run.
void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}
} // namespace

TEST_F(TranscodeTest, RealTranscoderMakesH264AacMp4) {
    if (th::FindOnPath("ffmpeg").empty() || th::FindOnPath("ffprobe").empty())
        GTEST_SKIP() << "ffmpeg is not installed";
    // The temporary folder is new and holds no downloaded transcoder, so the one on PATH must be
    // found.
    ASSERT_EQ(uploader::TranscoderPath(), th::FindOnPath("ffmpeg"));
    Make({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", media / "clip.wav"});
    // Neither codec is one the result may have, so both streams have to be encoded again. The
    // space in the name checks that the source arrives as one argument.
    Make({"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-f", "lavfi", "-i",
          "sine=duration=3", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-shortest",
          media / "clip one.avi"});

    // The WAV source has no picture, so its result holds a single audio stream.
    struct Case {
        std::string source;
        std::string streams; // codec names as ffprobe lists them
    } cases[] = {{media / "clip.wav", "aac\n"}, {media / "clip one.avi", "h264\naac\n"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string target = media / ("OUT" + std::to_string(n++) + ".mp4");
        // The number of reports depends on how often ffmpeg writes its status. The fixed rules are
        // checked instead: the first is above 0, each is higher than the one before, and the last
        // is 100.
        std::vector<int> reports;
        int code = uploader::Transcode(c.source, target, [&](int v) { reports.push_back(v); });
        EXPECT_EQ(code, 0);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 100);
        for (size_t i = 1; i < reports.size(); ++i)
            EXPECT_GT(reports[i], reports[i - 1]);
        EXPECT_GT(reports.front(), 0);
        EXPECT_EQ(Probe(target, "stream=codec_name"), c.streams);
        EXPECT_NE(Probe(target, "format=format_name").find("mp4"), std::string::npos);
    }
}

TEST_F(TranscodeTest, MissingTranscoderReportsMinusOne) {
    // An empty folder as PATH, with nothing downloaded either, leaves no transcoder to find.
    setenv("PATH", tmp.path().c_str(), 1);
    ASSERT_EQ(uploader::TranscoderPath(), "");
    std::vector<int> reports;
    EXPECT_EQ(
        uploader::Transcode(media / "a.wav", media / "b.mp4", [&](int v) { reports.push_back(v); }),
        -1);
    // -1 is both the result and the sole report. The closing 100 stays away because no process
    // ran.
    EXPECT_EQ(reports, std::vector<int>{-1});
    EXPECT_FALSE(fs::exists(media / "b.mp4"));
}

TEST_F(TranscodeTest, DownloadedTranscoderComesFirstAndGetsTheArgv) {
    // A stand-in that records its arguments, prints ffmpeg-like output, writes a partial
    // target and fails.
    std::string args = media / "args.txt";
    // The script gets 15 arguments, so the eval line becomes last=${15}, which is the target path.
    // Its status text goes to stderr, so the 50 expected below, 5 s of 10 s, also shows that this
    // stream is read.
    WriteScript(uploader::TranscoderDownloadPath(),
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                    "'\n"
                    "echo '  Duration: 00:00:10.00, start: 0.0' >&2\n"
                    "printf 'frame=1 time=00:00:05.00 x\\r' >&2\n"
                    "eval last=\\${$#}; echo partial > \"$last\"\n"
                    "exit 3\n");
    // The downloaded file wins even when ffmpeg is on PATH as well.
    ASSERT_EQ(uploader::TranscoderPath(), uploader::TranscoderDownloadPath());
    // A shell would take the quotes away and replace $HOME. The name must reach the transcoder
    // unchanged.
    std::string source = media / "my \"clip\" $HOME.wav";
    std::string target = media / "T.mp4";
    std::vector<int> reports;
    // The exit code of the transcoder is passed on as it is.
    EXPECT_EQ(uploader::Transcode(source, target, [&](int v) { reports.push_back(v); }), 3);
    // 100 is reported after a failure too. It means that the run has ended; whether it worked is
    // told by the exit code.
    EXPECT_EQ(reports, (std::vector<int>{50, 100}));

    std::ifstream in(args);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    // The script's "$@" does not hold the program itself, so drop the first element before
    // comparing.
    auto expected = uploader::TranscodeArguments("", source, target);
    expected.erase(expected.begin());
    EXPECT_EQ(got, expected);
    // A failed run leaves no half-written target behind.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(TranscodeTest, FailedTranscoderKeepsAFileThatWasThere) {
    // Fails without writing anything. As it prints no duration either, the closing 100 is the only
    // report.
    WriteScript(uploader::TranscoderDownloadPath(), "exit 1\n");
    std::string target = media / "existing.mp4";
    std::ofstream(target) << "mine";
    std::vector<int> reports;
    EXPECT_EQ(uploader::Transcode(media / "a.wav", target, [&](int v) { reports.push_back(v); }),
              1);
    EXPECT_EQ(reports, std::vector<int>{100});
    // The clean-up after a failed run applies to a target that the run created, not to one that
    // was there before it.
    EXPECT_TRUE(fs::exists(target));
}

TEST(TranscoderRules, ProbeOutputAndWhatBrowsersPlay) {
    const std::string mp4 = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n";
    const std::string mp3 = "Input #0, mp3, from 'x.mp3':\n";
    // Builds a stream line as ffmpeg prints it. The details after the codec name are there to
    // check that the parser stops at the name.
    auto stream = [](const char* kind, const char* codec, const char* tail = "") {
        return std::string("  Stream #0:0[0x1](und): ") + kind + ": " + codec +
               " (High) (avc1 / 0x31637661), yuv420p, 64x64" + tail + "\n";
    };
    // The container and the codecs must both fit: H.264 in a Matroska file is refused although its
    // name ends in .mp4. A cover picture in an MP3 does not count as video. Output without a
    // recognised input leaves the decision to the name, while a .wav name is refused whatever was
    // found.
    struct Case {
        const char* what;
        std::string name, output;
        bool playable;
    } cases[] = {
        {"H.264 and AAC", "a.mp4", mp4 + stream("Video", "h264") + stream("Audio", "aac"), true},
        {"AAC only", "a.MP4", mp4 + stream("Audio", "aac"), true},
        {"H.264 and MP3", "a.mp4", mp4 + stream("Video", "h264") + stream("Audio", "mp3"), true},
        {"MPEG-4 Part 2 video", "a.mp4", mp4 + stream("Video", "mpeg4") + stream("Audio", "aac"),
         false},
        {"AC-3 audio", "a.mp4", mp4 + stream("Video", "h264") + stream("Audio", "ac3"), false},
        {"no streams", "a.mp4", mp4, false},
        {"a Matroska file named .mp4", "a.mp4",
         "Input #0, matroska,webm, from 'a.mp4':\n" + stream("Video", "h264"), false},
        {"MP3", "a.mp3", mp3 + stream("Audio", "mp3"), true},
        {"MP3 with a cover picture", "a.mp3",
         mp3 + stream("Audio", "mp3") + stream("Video", "mjpeg", " (attached pic)"), true},
        {"WAV named .mp3", "a.mp3", "Input #0, wav, from 'a.mp3':\n" + stream("Audio", "pcm_s16le"),
         false},
        {"not recognised: left to its name", "a.mp3", "a.mp3: Invalid data found\n", true},
        {"a name that needs transcoding anyway", "a.wav", "Input #0, wav, from 'a.wav':\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::PlayableAsIs(c.name, uploader::ParseMediaProbe(c.output)), c.playable)
            << c.what;
    // The codec names are kept apart by kind and without the profile text that follows them.
    const auto probe =
        uploader::ParseMediaProbe(mp4 + stream("Video", "h264") + stream("Audio", "aac"));
    EXPECT_EQ(probe.video, std::vector<std::string>{"h264"});
    EXPECT_EQ(probe.audio, std::vector<std::string>{"aac"});
}

// .mp3 and .mp4 files are looked at with the real transcoder: what browsers cannot play is
// transcoded like any other format.
TEST_F(TranscodeTest, Mp3AndMp4ThatBrowsersCannotPlayNeedTranscoding) {
    if (th::FindOnPath("ffmpeg").empty())
        GTEST_SKIP() << "ffmpeg is not installed";
    Make({"-f", "lavfi", "-i", "testsrc=duration=0.3:size=64x64:rate=10", "-f", "lavfi", "-i",
          "sine=duration=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
          media / "fine.mp4"});
    // The same container as fine.mp4 and the same audio codec; only the video codec differs, so
    // that alone must bring about the transcoding.
    Make({"-f", "lavfi", "-i", "testsrc=duration=0.3:size=64x64:rate=10", "-f", "lavfi", "-i",
          "sine=duration=0.3", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", media / "part2.mp4"});
    Make({"-f", "lavfi", "-i", "sine=duration=0.3", "-c:a", "libmp3lame", "-f", "mp3",
          media / "fine.mp3"});
    // The format is forced, so the content is WAV under an .mp3 name.
    Make({"-f", "lavfi", "-i", "sine=duration=0.3", "-f", "wav", media / "wave.mp3"});
    // ffmpeg finds no streams here, so the name decides and the file is left as it is.
    std::ofstream(media / "bytes.mp3") << "ID3 nothing a transcoder knows";
    struct Case {
        const char* file;
        bool transcode;
    } cases[] = {{"fine.mp4", false},
                 {"part2.mp4", true},
                 {"fine.mp3", false},
                 {"wave.mp3", true},
                 {"bytes.mp3", false}};
    for (const auto& c : cases)
        EXPECT_EQ(uploader::NeedsTranscodingFile(media / c.file), c.transcode) << c.file;
}
