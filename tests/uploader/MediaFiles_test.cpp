/*
 * Runs the media-file check and the size count on a temporary folder that is filled anew for each
 * test. Check turns the callback style of CheckMediaFiles into a plain Result, so one table can
 * compare the verdict, the text and the number of callbacks. The message helpers hold the exact
 * expected texts, and the cases feed them full paths below the folder. A second temporary
 * directory holds a file that entry names must not be able to reach.
 */
#include "uploader/core/MediaFiles.h"

#include "common/Helpers.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {
struct Result {
    // Starts at zero and is counted up, so a callback that never comes or comes twice fails the
    // test, not just a wrong verdict.
    int calls = 0;
    bool valid = false;
    std::string message;
};

Result Check(const std::vector<std::vector<std::string>>& entries, const std::string& base) {
    Result r;
    // The lambda writes to a local by reference and the result is returned right after, so the
    // callback has to run before CheckMediaFiles returns.
    uploader::CheckMediaFiles(entries, base, [&](bool valid, const std::string& msg) {
        ++r.calls;
        r.valid = valid;
        r.message = msg;
    });
    return r;
}

std::string FormatMessage(const std::string& full, const std::string& mime) {
    return "不正确的文件格式， 当前支持上传 MP3, Mp4(h.264) 格式的 音频、视频文件， 文件 " + full +
           " 不是有效的音视频文件; " + mime;
}
std::string MissingMessage(const std::string& full) {
    return "文件 " + full + " 不存在，请检查后重试";
}
std::string OutsideMessage(const std::string& name) {
    return "文件名 " + name + " 指向媒体目录之外，不会被读取";
}
std::string EmptyMessage(const std::string& full) {
    return "文件 " + full + " 是空的，请检查后重试";
}
} // namespace

class MediaFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of these files is ten bytes long; the expected sum in SizeCountsFirstFilesOnly is
        // built on that.
        for (auto name : {"clip.avi", "song.mp3", "notes.txt", "sub/film.mp4"}) {
            std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
            std::ofstream(dir / name) << "0123456789";
        }
        std::ofstream(dir / "empty.mp3");
        std::filesystem::create_directories(dir / "folder.mp3");
        std::ofstream(outside / "secret.mp3") << "x";
    }
    testsupport::TempDir dir;
    testsupport::TempDir outside;
};

TEST_F(MediaFilesTest, ChecksTheFirstFileOfEachEntry) {
    const std::string base = dir.path();
    const std::string bare = base.substr(0, base.size() - 1); // without the trailing '/'
    // The path ends in '/', so parent_path() strips the separator and filename() then yields the
    // directory's own name. The result climbs out of dir and down into its sibling, which needs
    // both temporary directories to share one parent.
    const std::string escape =
        "../" + std::filesystem::path(outside.path()).parent_path().filename().string() +
        "/secret.mp3";
    // Several problems arrive as one message, joined by "\n\r" in the order of the entries. Names
    // after the first in an entry may be missing or of the wrong type without effect, but an empty
    // file among them is still refused.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> entries;
        std::string folder;
        std::string message; // empty: valid
    } cases[] = {
        {"audio and video pass", {{"clip.avi"}, {" song.mp3 "}, {"sub/film.mp4"}}, base, ""},
        {"folder without separator", {{"clip.avi"}}, bare, ""},
        {"not audio or video",
         {{"notes.txt"}},
         base,
         FormatMessage(base + "notes.txt", "text/plain")},
        {"missing", {{"gone.mp3"}}, bare, MissingMessage(base + "gone.mp3")},
        {"two problems, one message",
         {{"gone.mp3"}, {"clip.avi"}, {"notes.txt"}},
         base,
         MissingMessage(base + "gone.mp3") + "\n\r" +
             FormatMessage(base + "notes.txt", "text/plain")},
        {"second name not checked", {{"clip.avi", "gone.mp3", "notes.txt"}}, base, ""},
        {"entry without names", {{}}, base, ""},
        {"no entries", {}, base, ""},
        {"a folder is no file", {{"folder.mp3"}}, base, MissingMessage(base + "folder.mp3")},
        {"names may not leave the folder", {{escape}}, base, OutsideMessage(escape)},
        {"absolute names neither",
         {{outside / "secret.mp3"}},
         base,
         OutsideMessage(outside / "secret.mp3")},
        {"an empty file is refused by name",
         {{"empty.mp3"}},
         base,
         EmptyMessage(base + "empty.mp3")},
        {"also when it is not the first",
         {{"clip.avi", "empty.mp3"}},
         base,
         EmptyMessage(base + "empty.mp3")},
    };
    for (const auto& c : cases) {
        Result r = Check(c.entries, c.folder);
        EXPECT_EQ(r.calls, 1) << c.name;
        EXPECT_EQ(r.valid, c.message.empty()) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

TEST_F(MediaFilesTest, SizeCountsFirstFilesOnly) {
    std::ofstream(dir / "long.wav") << std::string(1000, 'a');
    // The sum is 1000 for long.wav, whose leading space is trimmed, plus 10 for song.mp3. The
    // missing file and the entry without names add 0, and clip.avi is skipped as a second name;
    // counting it would give 1020.
    EXPECT_EQ(uploader::SizeOfFirstFiles(
                  {{" long.wav", "clip.avi"}, {"song.mp3"}, {"gone.mp3"}, {}}, dir.path()),
              1010);
}
