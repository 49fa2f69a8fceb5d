/*
 * Feeds CheckStart a table of templates, media roots and space figures and compares the verdict,
 * the field to focus and the message. The files and folders are made first in a temporary
 * directory, with template sizes on both sides of the limit. Rows with more than one fault fix
 * which of them is reported. A second test covers a media root that cannot be listed, where
 * CheckStart throws instead of returning a result.
 */
#include "uploader/core/MediaImportRun.h"

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
using Check = TNwMediaImportRun::TNwStartCheck;

// The stream is closed when the function returns, so the full size is on disk before CheckStart
// looks at the file. Binary mode keeps the byte count exact.
void WriteBytes(const std::string& path, size_t n) {
    std::ofstream out(path, std::ios::binary);
    std::string block(n, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

TEST(MediaImportRun, StartChecksInTheirOrder) {
    testsupport::TempDir dir;
    const std::string tmpl = dir / "t.docx";
    const std::string big = dir / "big.docx";
    const std::string media = dir / "media";
    const std::string empty = dir / "empty";
    WriteBytes(tmpl, 2097152); // exactly 2 MiB passes
    WriteBytes(big, 2097153);  // one byte more is refused
    fs::create_directory(media);
    fs::create_directory(empty);
    // One file is enough to make this root count as filled; the folder named empty stays without
    // entries for the opposite case.
    WriteBytes(media + "/a.mp3", 1);
    const int64_t gib = 1LL << 30;
    // A refusal can be silent: an empty template or media text gives no message, and the focus
    // alone tells what is wrong. The size and space refusals are the reverse, with a message but
    // sfNone as focus.
    struct Case {
        const char* name;
        std::string tmpl, media;
        // Space runs out when used reaches available: 1 GiB of 1 GiB is refused, one byte less
        // passes. The size of the media files plays no part in these rows.
        int64_t used, available;
        bool ok;
        Check::TNwField focus;
        std::string message;
    } cases[] = {
        {"all good", tmpl, media, 0, gib, true, Check::sfNone, ""},
        {"template empty", "", "", 0, gib, false, Check::sfTemplate, ""},
        {"template missing", dir / "nope.docx", media, 0, gib, false, Check::sfTemplate,
         "您所选择的文件不存在"},
        {"template is a folder", media, media, 0, gib, false, Check::sfTemplate,
         "您所选择的 " + media + " 不是一个普通文件，请选择试题模板文件"},
        {"media root empty text", tmpl, "", 0, gib, false, Check::sfMediaRoot, ""},
        {"media root empty folder", tmpl, empty, 0, gib, false, Check::sfMediaRoot,
         "您选择的文件夹是空文件夹， 请重新选择"},
        {"template too large", big, media, 0, gib, false, Check::sfNone,
         "您的模板文件 " + big + " 大于2M, 请分做几个模板文件进行上传"},
        {"used equals available", tmpl, media, gib, gib, false, Check::sfNone,
         "您当前没有剩余空间了，请升级您的账号会员级别或者购买空间，非常感谢您的支持！"},
        {"one byte left", tmpl, media, gib - 1, gib, true, Check::sfNone, ""},
        // A missing template is reported before an empty media root.
        {"order", dir / "nope.docx", empty, gib, gib, false, Check::sfTemplate,
         "您所选择的文件不存在"},
    };
    for (const auto& c : cases) {
        Check r = TNwMediaImportRun::CheckStart(c.tmpl, c.media, c.used, c.available);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.focus, c.focus) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

TEST(MediaImportRun, AMediaRootThatCannotBeListedRaisesTheSystemText) {
    testsupport::TempDir dir;
    const std::string tmpl = dir / "t.docx";
    WriteBytes(tmpl, 10);
    // The template and the space figures are fine in both calls, so the exception can come from
    // the media root alone: first a path that does not exist, then a regular file in place of a
    // folder.
    EXPECT_THROW(TNwMediaImportRun::CheckStart(tmpl, dir / "missing", 0, 100), std::exception);
    EXPECT_THROW(TNwMediaImportRun::CheckStart(tmpl, tmpl, 0, 100), std::exception);
}

// Which message a file's upload state raises is tested on whole runs (ImportCommand_test), as
// are the step texts and the per-file lines.
} // namespace
