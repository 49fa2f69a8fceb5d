/*
 * Pins down small shared helpers: size formatting, MIME lookup by file extension, file sizes,
 * random strings and a typed conditional. Most expectations sit in tables of input and result, and
 * the table loops stream the input into the failure message so that a broken row can be told from
 * its neighbours. The MIME tests share one process-wide setting, the path of the types table,
 * which their fixture resets after each test. The file tests build their inputs in a temporary
 * folder.
 */
#include "common/Helpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// The unit is chosen from the unrounded size and only then is the quotient rounded: 1048575 is
// below 1048576, so it stays in K, and 1048575 / 1024 = 1023.999 prints as 1024.0K. Negative sizes
// stay in bytes whatever their magnitude. T is the largest unit, so INT64_MAX becomes 8388608.0T.
TEST(FormatSize, ChoosesTheUnitAndRoundsToOneDecimal) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0B"},
        {1, "1B"},
        {1023, "1023B"},
        {-1, "-1B"},
        {-5000000, "-5000000B"},
        {1024, "1.0K"},
        {1536, "1.5K"},
        {1048575, "1024.0K"},
        {1048576, "1.0M"},
        {5 * 1048576 + 104858, "5.1M"},
        {1073741823, "1024.0M"},
        {1073741824, "1.0G"},
        {1099511627775, "1024.0G"},
        {1099511627776, "1.0T"},
        {3 * 1099511627776LL + 1099511627776LL / 2, "3.5T"},
        {INT64_MAX, "8388608.0T"},
        {INT64_MIN, "-9223372036854775808B"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(FormatSize(size), text) << size;
}

class MimeTest : public ::testing::Test {
protected:
    // The table path outlives the test object, so without this the next test would still look
    // types up in this test's file.
    void TearDown() override { th::SetMimeTypesFile(""); }
    testsupport::TempDir dir;
};

TEST_F(MimeTest, SystemTableKnowsTheMediaTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},
        {"/x/y/Clip.MP4", "video/mp4"},
        {"song.mp3", "audio/mpeg"},
        {"photo.JPG", "image/jpeg"},
        {"p.png", "image/png"},
        {"a.unknownext", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.d/noext", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(GetMimeType(name), type) << name;
}

// Each line of the table is one parsing rule: extensions match without regard to case, text after
// # is ignored, the first type listed for an extension wins, a type without a slash is skipped,
// and a type with no extensions adds nothing. An extension the file does not name, such as mp3,
// comes from the built-in table.
TEST_F(MimeTest, ReadsTheGivenTableFirstAndFillsGapsFromTheBuiltInOne) {
    std::ofstream(dir / "mime.types") << "# comment line\n"
                                         "video/x-test\tmp4 TSTX # trailing comment\n"
                                         "application/x-first  dup\n"
                                         "application/x-second dup\n"
                                         "notatype foo\n"
                                         "text/plain\n";
    th::SetMimeTypesFile(dir / "mime.types");
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/x-test"},        {"a.tstx", "video/x-test"},
        {"a.dup", "application/x-first"}, {"a.foo", "application/octet-stream"},
        {"a.mp3", "audio/mpeg"},          {"a.plain", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(GetMimeType(name), type) << name;
    // The built-in table alone, for types stored with media, follows no file.
    EXPECT_EQ(BuiltInMimeType("mp4"), "video/mp4");
    EXPECT_EQ(BuiltInMimeType("wav"), "audio/wav");
    // This extension exists only in the file, so the built-in lookup gives the default type.
    EXPECT_EQ(BuiltInMimeType("tstx"), "application/octet-stream");
}

TEST_F(MimeTest, WithoutTheFileTheBuiltInTableAnswers) {
    th::SetMimeTypesFile(dir / "absent.types");
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},
        {"a.MOV", "video/quicktime"},
        {"a.avi", "video/x-msvideo"},
        {"a.wmv", "video/x-ms-wmv"},
        {"a.mkv", "video/x-matroska"},
        {"a.flv", "video/x-flv"},
        {"a.mp3", "audio/mpeg"},
        {"a.wav", "audio/wav"},
        {"a.m4a", "audio/mp4"},
        {"a.wma", "audio/x-ms-wma"},
        {"a.jpeg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.xyz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(GetMimeType(name), type) << name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const char* name : {"a.mp4", "a.mov", "a.avi", "a.3gp", "a.webm", "a.mpg"})
        EXPECT_EQ(GetMimeType(name).rfind("video/", 0), 0u) << name;
}

TEST_F(MimeTest, ConcurrentFirstUseIsSafe) {
    th::SetMimeTypesFile(""); // reload lazily, from many threads at once
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, and the vector never
    // reallocates under them.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&got, i] { got[i] = GetMimeType("x.mp4"); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, "video/mp4");
}

TEST(FileSizeOf, GivesTheSizeOrRaisesNamingTheFile) {
    testsupport::TempDir dir;
    std::ofstream(dir / "empty");
    std::ofstream(dir / "five") << "12345";
    EXPECT_EQ(FileSizeOf(dir / "empty"), 0);
    EXPECT_EQ(FileSizeOf(dir / "five"), 5);
    // Past 4 GiB without writing it: a sparse file.
    {
        // The inner block closes the stream, so the byte is on disk before the size is read. One
        // byte written at offset 5 GiB makes the size 5 GiB + 1, which no 32-bit integer can hold.
        std::ofstream big(dir / "big", std::ios::binary);
        big.seekp(5LL * 1024 * 1024 * 1024);
        big.put('x');
    }
    EXPECT_EQ(FileSizeOf(dir / "big"), 5LL * 1024 * 1024 * 1024 + 1);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, so the size has to come without
    // such an open.
    EXPECT_EQ(FileSizeOf(dir / "fifo"), 0); // and does not hang
    for (const std::string& bad : {dir / "missing", dir.path()}) {
        try {
            FileSizeOf(bad);
            // Without this line a call that returns normally would pass unnoticed.
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

TEST(RandomString, DrawsTheCountFromTheAlphabet) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s = RandomString(12, alphabet);
    EXPECT_EQ(s.size(), 12u);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(RandomString(0, alphabet), "");
    EXPECT_EQ(RandomString(-3, alphabet), "");
    EXPECT_EQ(RandomString(5, "x"), "xxxxx");
    EXPECT_THROW(RandomString(3, ""), std::invalid_argument);
}

// With even draws, 2000 letters out of two miss one of them with a chance of about 2 in 2^2000,
// and 100 strings of 64 random bits practically never collide, so a failure points to the
// generator and not to bad luck.
TEST(RandomString, UsesEveryLetterAndDoesNotRepeatItself) {
    std::set<char> seen;
    std::string all = RandomString(2000, "ab");
    seen.insert(all.begin(), all.end());
    EXPECT_EQ(seen.size(), 2u);
    std::set<std::string> strings;
    for (int i = 0; i < 100; ++i)
        strings.insert(RandomString(16, "0123456789abcdef"));
    EXPECT_EQ(strings.size(), 100u);
}

TEST(TNwIIF, ChoosesByTheTest) {
    EXPECT_EQ(TNwIIF<std::string>::_(true, "a", "b"), "a");
    EXPECT_EQ(TNwIIF<std::string>::_(false, "a", "b"), "b");
    EXPECT_EQ(TNwIIF<int>::_(false, 1, 2), 2);
    enum class Kind { A, B };
    EXPECT_EQ(TNwIIF<Kind>::_(true, Kind::A, Kind::B), Kind::A);
}
} // namespace
