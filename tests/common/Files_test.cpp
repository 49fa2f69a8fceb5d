/*
 * Drives th::WriteFileAtomically and th::CreateFileAtomically against real files, with a fresh
 * temporary folder in each test. After a call, the tests read the content, the mode bits and the
 * list of names back from disk, so a forgotten temporary file shows up as an extra name. Writing
 * replaces what is there, while creating reports an existing entry with false and raises
 * std::system_error for a real failure.
 */
#include "common/Files.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace {
namespace fs = std::filesystem;

// The order is whatever directory_iterator yields, so callers expect a single name or compare only
// the count.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    return out;
}

// Whether the folder's file system keeps the mode bits a program sets (Windows' does not).
bool KeepsModes(const std::string& folder) {
    // Joined without a separator, so the folder must end in a slash for the probe to land inside
    // it.
    const std::string probe = folder + "mode-probe";
    std::ofstream(probe).close();
    // 0640 differs from the 0644 a new file gets under the common umask 022, so an ignored change
    // is noticed.
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(probe, mode);
    const bool kept = (fs::status(probe).permissions() & fs::perms::all) == mode;
    fs::remove(probe);
    return kept;
}

TEST(Files, AtomicWriteReplacesTheWholeFile) {
    testsupport::TempDir dir;
    const std::string file = dir / "settings";
    th::WriteFileAtomically(file, "first\n", 0600);
    // The explicit length 7 keeps the bytes after the NUL; a write that stopped there would leave
    // just "se".
    th::WriteFileAtomically(file, std::string("se\0cond", 7), 0640);
    EXPECT_EQ(testsupport::ReadFile(file), std::string("se\0cond", 7));
    th::WriteFileAtomically(file, "", 0644);
    EXPECT_EQ(testsupport::ReadFile(file), "");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings"}); // no temporary left
}

TEST(Files, AtomicWriteGivesTheFileItsMode) {
    testsupport::TempDir dir;
    if (!KeepsModes(dir.path()))
        GTEST_SKIP() << "the file system keeps no mode bits";
    const std::string file = dir / "settings";
    th::WriteFileAtomically(file, "first\n", 0600);
    // The target already has 0600 here, so this shows that the new mode wins over that of the
    // replaced file.
    th::WriteFileAtomically(file, "second\n", 0640);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Files, AFailedWriteNamesTheFileAndLeavesTheOldOne) {
    testsupport::TempDir dir;
    const std::string missing = dir / "missing/unit";
    try {
        th::WriteFileAtomically(missing, "x");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // A folder in the way of the rename: the old entry stays, the temporary goes.
    fs::create_directory(dir / "taken");
    // Gives the test something to look for afterwards: it would be gone if the folder had been
    // replaced or emptied.
    fs::create_directory(dir / "taken/inside");
    EXPECT_THROW(th::WriteFileAtomically(dir / "taken", "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir / "taken/inside"));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

// A file that must be new: made whole, and an existing one (or a link in its place) is left
// as it is.
TEST(Files, CreateLeavesAnExistingFileAlone) {
    testsupport::TempDir dir;
    const std::string file = dir / "password";
    EXPECT_TRUE(th::CreateFileAtomically(file, "secret\n", 0600));
    EXPECT_EQ(testsupport::ReadFile(file), "secret\n");
    EXPECT_FALSE(th::CreateFileAtomically(file, "other\n", 0644));
    EXPECT_EQ(testsupport::ReadFile(file), "secret\n");
    EXPECT_EQ(Names(dir.path()).size(), 1u); // no temporary left
    EXPECT_THROW(th::CreateFileAtomically(dir / "missing/file", "x", 0600), std::system_error);
}

TEST(Files, CreateGivesTheFileItsModeAndFollowsNoLink) {
    testsupport::TempDir dir;
    if (!KeepsModes(dir.path()))
        GTEST_SKIP() << "the file system keeps no mode bits";
    const std::string file = dir / "password";
    EXPECT_TRUE(th::CreateFileAtomically(file, "secret\n", 0600));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The link dangles, so an existence check that follows links would take the name for free and
    // create "elsewhere" through it.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_FALSE(th::CreateFileAtomically(dir / "link", "x", 0600));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(Names(dir.path()).size(), 2u); // no temporary left
}
} // namespace
