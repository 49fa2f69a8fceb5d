/*
 * Tests the key-value store behind TNCRegistryKeyValue, a text file in registry-export style below
 * XDG_CONFIG_HOME. The fixture points that variable at an empty temporary folder, so the static KV
 * functions, th::SettingOr and the child processes work on a private store. Tests go in through KV
 * and look at the file itself, or write the file by hand and read it through KV. Between them they
 * fix the file format, the rules for names and types, the errors for a damaged store, and that
 * concurrent writers lose no entry.
 */
#include "common/KeyValueUtility.h"
#include "common/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using KV = TNCRegistryKeyValue;

namespace {
// Every test gets its own empty configuration home.
class KeyValueTest : public ::testing::Test {
protected:
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid once the variable changes. hadOld_ tells an unset variable from one set to empty text,
    // which TearDown has to restore differently.
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadOld_)
            setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    // Makes the folders itself, since a test may plant a store before any KV call has created
    // them. Binary mode keeps line ends and stray bytes exactly as given.
    static void WriteFile(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The mask 07777 includes the set-id and sticky bits, so comparing with 0700 also shows that
    // none of those is set.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // The section line that entries must follow; it ends in a newline so that a test can append
    // entries directly.
    std::string Header() const {
        return "[HKEY_CURRENT_USER\\Software\\KELTA\\KeyValue\\default-product]\n";
    }
    testsupport::TempDir home;

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST_F(KeyValueTest, StoreFileLivesUnderTheConfigHome) {
    EXPECT_EQ(th::KeyValueStoreFile(), home / "KELTA/KeyValue/default-product.reg");
}

// A missing name reads as empty text or 0.0, the same as a stored empty text or zero; HasKey tells
// them apart. Deleting a missing name is no error.
TEST_F(KeyValueTest, ReadingACleanProfileGivesNothingAndCreatesNothing) {
    EXPECT_EQ(KV::GetKeyValue("tshasservice"), "");
    EXPECT_EQ(KV::GetKeyValueAsDouble("tshasservice"), 0.0);
    EXPECT_FALSE(KV::HasKey("tshasservice"));
    EXPECT_NO_THROW(KV::DeleteKey("tshasservice"));
    EXPECT_EQ(th::SettingOr("tshasservice", std::string("d")), "d");
    EXPECT_TRUE(fs::is_empty(home.path())) << "reading must not create the store";
}

TEST_F(KeyValueTest, FirstWriteCreatesAPrivateStore) {
    KV::SetKeyValue("tshasservice", "1");
    EXPECT_EQ(KV::GetKeyValue("tshasservice"), "1");
    EXPECT_EQ(Mode(home / "KELTA"), 0700u);
    EXPECT_EQ(Mode(home / "KELTA/KeyValue"), 0700u);
    EXPECT_EQ(Mode(th::KeyValueStoreFile()), 0600u);
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(home / "KELTA/KeyValue"))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before comparing. The lock file is
    // expected to stay beside the store after the write.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"default-product.reg", "default-product.reg.lock"}));
}

TEST_F(KeyValueTest, WithoutCanCreateAMissingStoreIsAnErrorAndNothingIsCreated) {
    // The third argument forbids creating the store, not the entry's replacement: the same call
    // succeeds below once a store exists. The refusal comes before any folder is made.
    EXPECT_THROW(KV::SetKeyValue("a", "b", false), th::KeyValueStoreError);
    EXPECT_TRUE(fs::is_empty(home.path()));
    KV::SetKeyValue("a", "b");
    KV::SetKeyValue("a", "c", false);
    EXPECT_EQ(KV::GetKeyValue("a"), "c");
}

TEST_F(KeyValueTest, EmptyTextIsAValue) {
    KV::SetKeyValue("tessarhost", "");
    EXPECT_TRUE(KV::HasKey("tessarhost"));
    EXPECT_EQ(KV::GetKeyValue("tessarhost"), "");
    // The default stands in for a missing entry only, so stored empty text is returned as it is.
    EXPECT_EQ(th::SettingOr("tessarhost", std::string("d")), "");
}

// Case folding reaches beyond ASCII, to accented Latin and Cyrillic letters. Spaces count, so "a"
// and "a " are two names.
TEST_F(KeyValueTest, NamesAreComparedWithoutRegardToCase) {
    struct Case {
        std::string written, read;
        bool same;
    } cases[] = {
        {"TshAsService", "tshasservice", true},
        {"vramediauploaderIP", "VRAMEDIAUPLOADERip", true},
        {"été", "ÉTÉ", true},
        {"Жук", "жУК", true},
        {"key1", "key2", false},
        {"a", "a ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written + " / " + c.read);
        KV::SetKeyValue(c.written, "v:" + c.written);
        EXPECT_EQ(KV::HasKey(c.read), c.same);
        EXPECT_EQ(KV::GetKeyValue(c.read), c.same ? "v:" + c.written : "");
        // Deletes through the other spelling, which must remove the entry exactly when the two
        // names match. The second delete clears what is left, so the next case starts without it.
        KV::DeleteKey(c.read);
        EXPECT_EQ(KV::HasKey(c.written), !c.same);
        KV::DeleteKey(c.written);
    }
    // Writing under another spelling replaces the value; there is still one entry.
    KV::SetKeyValue("Key", "1");
    KV::SetKeyValue("KEY", "2");
    EXPECT_EQ(KV::GetKeyValue("key"), "2");
    KV::DeleteKey("kEy");
    // One delete is enough, so the two spellings did not leave two entries.
    EXPECT_FALSE(KV::HasKey("Key"));
}

// The bits are compared rather than the doubles, because -0.0 == 0.0 would hide a lost sign and a
// NaN never equals itself. The last value is a NaN with payload bits, which must survive too.
TEST_F(KeyValueTest, NumbersRoundTripBitForBit) {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -2.5,
                             0.1,
                             1e308,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::bit_cast<double>(uint64_t{0x7ff8dead0000beefULL})};
    for (double v : values) {
        SCOPED_TRACE(v);
        KV::SetKeyValue("n", v);
        EXPECT_EQ(std::bit_cast<uint64_t>(KV::GetKeyValueAsDouble("N")),
                  std::bit_cast<uint64_t>(v));
    }
}

TEST_F(KeyValueTest, NumberIsStoredAsEightLittleEndianBytes) {
    // 1.0 has the bits 0x3ff0000000000000; low byte first that is six times 00, then f0 and 3f.
    KV::SetKeyValue("one", 1.0);
    EXPECT_NE(testsupport::ReadFile(th::KeyValueStoreFile())
                  .find("\"one\"=hex:00,00,00,00,00,00,f0,3f\n"),
              std::string::npos);
}

TEST_F(KeyValueTest, ReadingTheOtherTypeRaisesTheTypeError) {
    KV::SetKeyValue("num", 3.0);
    KV::SetKeyValue("text", "3");
    // Neither reader converts: the text "3" is not taken as a number, and 3.0 is not turned into
    // text.
    EXPECT_THROW(KV::GetKeyValue("num"), th::KeyValueTypeError);
    EXPECT_THROW(KV::GetKeyValueAsDouble("text"), th::KeyValueTypeError);
    // A binary value of another length is no number either.
    WriteFile(th::KeyValueStoreFile(), Header() + "\"short\"=hex:01,02\n");
    // Two bytes are not the eight of a double, and a hex value is not text, so both readers refuse
    // this entry.
    EXPECT_THROW(KV::GetKeyValueAsDouble("short"), th::KeyValueTypeError);
    EXPECT_THROW(KV::GetKeyValue("short"), th::KeyValueTypeError);
    // Writing the other type replaces the value and its type.
    KV::SetKeyValue("short", 2.0);
    EXPECT_EQ(KV::GetKeyValueAsDouble("short"), 2.0);
    KV::SetKeyValue("short", "x");
    EXPECT_EQ(KV::GetKeyValue("short"), "x");
}

TEST_F(KeyValueTest, AwkwardNamesAndValuesRoundTrip) {
    // Names and values made of the file's own syntax: quotes, backslashes, line breaks, brackets,
    // "=hex:" and a leading semicolon. Control characters, an embedded NUL, bytes that are not
    // UTF-8 and an empty name must also come back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"quote\"in\"name", "say \"hi\""},
        {"back\\slash", "C:\\Program Files\\"},
        {"new\nline", "line1\nline2\r\nline3"},
        {"tab\tname", "\t"},
        {"登录账号", "教师甲"},
        {"=[x]", "\"=hex:00"},
        {" spaced ", "  both  "},
        {"", "empty name"},
        {"ctl", std::string("a\0b\x01\x7f", 5)},
        {"raw", "\xff\xfe not utf-8"},
        {";comment", "; not a comment"},
    };
    // Everything is written before anything is read, so an entry that was escaped badly would
    // spoil the reading of the others.
    for (const auto& [k, v] : cases)
        KV::SetKeyValue(k, v);
    for (const auto& [k, v] : cases) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(KV::HasKey(k));
        EXPECT_EQ(KV::GetKeyValue(k), v);
    }
    // Each value stays on one line of the file.
    std::string text = testsupport::ReadFile(th::KeyValueStoreFile());
    // The 11 entries take one line each and two more lines belong to the file, 13 line ends in
    // all; an unescaped line break would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + std::size(cases));
}

TEST_F(KeyValueTest, DeleteRemovesOnlyThatValue) {
    KV::SetKeyValue("a", "1");
    KV::SetKeyValue("b", 2.0);
    KV::DeleteKey("A");
    EXPECT_FALSE(KV::HasKey("a"));
    EXPECT_EQ(KV::GetKeyValueAsDouble("b"), 2.0);
    // Deleting a missing name must leave the file the same byte for byte.
    std::string before = testsupport::ReadFile(th::KeyValueStoreFile());
    EXPECT_NO_THROW(KV::DeleteKey("missing"));
    EXPECT_EQ(testsupport::ReadFile(th::KeyValueStoreFile()), before);
}

TEST_F(KeyValueTest, AHandWrittenStoreIsRead) {
    // Collects what the reader tolerates: a byte order mark, a comment, an empty line, CRLF ends,
    // a section name in other case, and blanks after a hex value. The bytes 04,40 at the end make
    // 0x4004000000000000, which is 2.5, and the escape \x41 is the letter A.
    WriteFile(th::KeyValueStoreFile(),
              "\xEF\xBB\xBF; written elsewhere\r\n\r\n"
              "[hkey_current_user\\software\\kelta\\keyvalue\\DEFAULT-PRODUCT]\r\n"
              "\"vramediauploaderip\"=\"192.168.1.5:5858\"\r\n"
              "\"x\"=hex:00,00,00,00,00,00,04,40   \r\n"
              "\"e\"=\"\\x41\\t\"\r\n");
    EXPECT_EQ(KV::GetKeyValue("VraMediaUploaderIP"), "192.168.1.5:5858");
    EXPECT_EQ(KV::GetKeyValueAsDouble("x"), 2.5);
    EXPECT_EQ(KV::GetKeyValue("e"), "A\t");
    KV::SetKeyValue("new", "1");
    // The write rewrites a store that was made by hand, and its earlier entries must come through.
    EXPECT_EQ(KV::GetKeyValue("vramediauploaderip"), "192.168.1.5:5858");
}

TEST_F(KeyValueTest, AnUnreadableStoreRaisesNamingTheFileAndIsLeftAsItIs) {
    // Each text breaks one rule, such as an entry outside the section, a foreign section, a
    // one-digit byte, a trailing comma or an unsupported type. "a" and "A" clash because names
    // ignore case. The last text holds no entry at all and still raises, so the whole file is
    // checked and not just the entry asked for.
    const std::string bad[] = {
        "garbage\n",
        "\"a\"=\"outside a section\"\n",
        "[HKEY_CURRENT_USER\\Software\\Other]\n\"a\"=\"b\"\n",
        Header() + "\"a\"=\"unterminated\n",
        Header() + "\"a\"=\"bad \\q escape\"\n",
        Header() + "\"a\"=hex:0,00\n",
        Header() + "\"a\"=hex:00,\n",
        Header() + "\"a\"=dword:00000001\n",
        Header() + "\"a\"=\"b\" trailing\n",
        Header() + "\"a\"=\"1\"\n\"A\"=\"2\"\n",
        Header() + Header(),
    };
    const std::string file = th::KeyValueStoreFile();
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        WriteFile(file, text);
        try {
            KV::GetKeyValue("a");
            ADD_FAILURE() << "no error";
        } catch (const th::KeyValueStoreError& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
        EXPECT_THROW(KV::HasKey("a"), th::KeyValueStoreError);
        // Writers must refuse as well: rewriting a store that could not be fully read would drop
        // whatever was not understood. The name "z" occurs in none of the texts, so the refusal
        // does not depend on the key.
        EXPECT_THROW(KV::SetKeyValue("a", "new"), th::KeyValueStoreError);
        EXPECT_THROW(KV::SetKeyValue("z", 1.0), th::KeyValueStoreError);
        EXPECT_THROW(KV::DeleteKey("a"), th::KeyValueStoreError);
        EXPECT_EQ(testsupport::ReadFile(file), text);
    }
}

// A file of length zero has no section line, yet it counts as an empty store rather than a damaged
// one, and the next write fills it.
TEST_F(KeyValueTest, AnEmptyStoreFileReadsAsEmpty) {
    WriteFile(th::KeyValueStoreFile(), "");
    EXPECT_FALSE(KV::HasKey("a"));
    KV::SetKeyValue("a", "1");
    EXPECT_EQ(KV::GetKeyValue("a"), "1");
}

TEST_F(KeyValueTest, SettingOrGivesTheStoredValueOrTheDefault) {
    KV::SetKeyValue("text", "abc");
    KV::SetKeyValue("int", "42");
    KV::SetKeyValue("neg", "-7");
    KV::SetKeyValue("junk", "42x");
    KV::SetKeyValue("spaced", " 42");
    KV::SetKeyValue("empty", "");
    KV::SetKeyValue("whole", 3.0);
    KV::SetKeyValue("frac", 3.5);
    EXPECT_EQ(th::SettingOr("TEXT", std::string("d")), "abc");
    // A value of the other type yields the default here, where KV::GetKeyValue would raise.
    EXPECT_EQ(th::SettingOr("whole", std::string("d")), "d");
    // Text counts as an integer only if all of it is one, so "42x" and " 42" fall back to 99. A
    // stored double is accepted when it has no fraction: 3.0 gives 3, but 3.5 gives 99.
    const std::pair<const char*, long long> ints[] = {
        {"int", 42},   {"neg", -7},  {"junk", 99}, {"spaced", 99},
        {"empty", 99}, {"whole", 3}, {"frac", 99}, {"missing", 99},
    };
    for (const auto& [k, want] : ints)
        EXPECT_EQ(th::SettingOr(k, 99LL), want) << k;
}

TEST_F(KeyValueTest, TheClassAnswersThroughItsBase) {
    // The Do methods called through a const base reference work on the same store as the static
    // functions, as the final KV::HasKey confirms.
    TNCRegistryKeyValue impl;
    const TNCCustomKeyValue& base = impl;
    base.DoSetKeyValue("k", "v", true);
    EXPECT_TRUE(base.DoHasKey("K"));
    EXPECT_EQ(base.DoGetKeyValue("K"), "v");
    base.DoDeleteKey("k");
    EXPECT_FALSE(KV::HasKey("k"));
}

TEST_F(KeyValueTest, AnUnwritableFolderFailsAndLeavesTheStore) {
    // Root passes over permission bits, so the write below would succeed.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    KV::SetKeyValue("a", "1");
    const std::string folder = home / "KELTA/KeyValue";
    std::string before = testsupport::ReadFile(th::KeyValueStoreFile());
    // Without write permission the folder takes no new file and no rename, although the store file
    // itself is still writable by its owner.
    chmod(folder.c_str(), 0500);
    EXPECT_THROW(KV::SetKeyValue("a", "2"), th::KeyValueStoreError);
    // Given back so that the folder's entries can be deleted again.
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(testsupport::ReadFile(th::KeyValueStoreFile()), before);
}

TEST_F(KeyValueTest, AStoreFolderThatCannotBeMadeIsAnErrorNamingIt) {
    WriteFile(home / "KELTA", "a file where the folder should be");
    try {
        KV::SetKeyValue("a", "1");
        ADD_FAILURE() << "no error";
    } catch (const th::KeyValueStoreError& e) {
        EXPECT_NE(std::string(e.what()).find(home / "KELTA"), std::string::npos) << e.what();
    }
    // A blocked path is an error for a writer but reads as an empty store.
    EXPECT_FALSE(KV::HasKey("a"));
}

// Each write must read the store, change it and put it back as one step across processes;
// otherwise the later rewrite would drop the other's entry. Both children are started before
// either is waited for, so that their writes overlap.
TEST_F(KeyValueTest, TwoProcessesWritingAtOnceLoseNothing) {
    const int perProcess = 200;
    th::ProcessSpec a, b;
    a.argv = {testsupport::TestProgram("kv_writer"), "first-", std::to_string(perProcess)};
    b.argv = {testsupport::TestProgram("kv_writer"), "second-", std::to_string(perProcess)};
    a.env = b.env = {{"XDG_CONFIG_HOME", home.path()}};
    a.output = b.output = th::ProcessSpec::Output::Separate;
    auto pa = th::ChildProcess::Start(a);
    auto pb = th::ChildProcess::Start(b);
    EXPECT_EQ(pa->Wait(), 0) << pa->ErrorText();
    EXPECT_EQ(pb->Wait(), 0) << pb->ErrorText();
    for (std::string prefix : {"first-", "second-"}) {
        for (int i = 0; i < perProcess; ++i) {
            const std::string key = prefix + std::to_string(i);
            // Even numbers are expected as text and odd ones as doubles, so both kinds of write
            // are mixed. i + 0.25 is exact in binary, which makes plain equality sound.
            if (i % 2 == 0)
                ASSERT_EQ(KV::GetKeyValue(key), "value " + key);
            else
                ASSERT_EQ(KV::GetKeyValueAsDouble(key), i + 0.25) << key;
        }
    }
}

// The same promise inside one process needs its own test, since some file locks, such as those of
// fcntl, belong to the process and do not hold its threads apart. 4 threads with 25 names each
// must leave 100 entries, looked up here with a capital T.
TEST_F(KeyValueTest, ThreadsWritingAtOnceLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                KV::SetKeyValue("t" + std::to_string(t) + "-" + std::to_string(i), "x");
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(KV::HasKey("T" + std::to_string(t) + "-" + std::to_string(i)));
}
} // namespace
