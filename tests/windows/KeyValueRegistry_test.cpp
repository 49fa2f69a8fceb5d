// The settings store on the registry: where and how the values are kept, and that programs
// writing at once lose nothing.
#include "common/KeyValueUtility.h"
#include "common/Process.h"
#include "tests/support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <thread>
#include <vector>

namespace {
using KV = TNCRegistryKeyValue;
// Relative to HKEY_CURRENT_USER. The raw helpers and the fixture open this key directly, so it has
// to stay the key that KeyValueStoreFile() reports; otherwise the fixture would clear one key
// while the store writes another.
const wchar_t* const kStoreKey = L"Software\\KELTA\\KeyValue\\default-product";

// RegOpenKeyExW never creates a key, so the check cannot itself bring the store into being. Any
// failure to open counts as absent.
bool StoreExists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

// The value as the registry holds it: its type and bytes.
struct Raw {
    // REG_NONE with no bytes is also what a failed read returns, so a type check on a missing
    // value fails instead of passing by chance.
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
Raw ReadRaw(const wchar_t* name) {
    Raw raw;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size. RRF_RT_ANY accepts whatever type
    // is stored, and RRF_NOEXPAND keeps %NAME% parts as they were written.
    if (::RegGetValueW(HKEY_CURRENT_USER, kStoreKey, name, RRF_RT_ANY | RRF_NOEXPAND, &raw.type,
                       nullptr, &size) != ERROR_SUCCESS)
        return {};
    raw.data.resize(size);
    ::RegGetValueW(HKEY_CURRENT_USER, kStoreKey, name, RRF_RT_ANY | RRF_NOEXPAND, &raw.type,
                   raw.data.data(), &size);
    // The second call stores the count it really copied, which may be smaller than the first
    // answer because RegGetValueW can allow room for a terminating null in strings.
    raw.data.resize(size);
    return raw;
}

// Writes past the store's own code, so a test can plant types that SetKeyValue does not produce.
// The size is in bytes, including a string's terminator. A failed ASSERT here leaves only this
// helper; the calling test runs on.
void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(key);
}

// Each test starts from a profile without the store (the prefix is the build folder's own).
class KeyValueRegistry : public ::testing::Test {
protected:
    // Clearing before as well as after covers a run that ended without TearDown. The result is
    // ignored because the key is normally absent here.
    void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kStoreKey); }
};

TEST_F(KeyValueRegistry, ReadingCreatesNothingAndTheFirstWriteCreatesTheKey) {
    EXPECT_EQ(th::KeyValueStoreFile(),
              "HKEY_CURRENT_USER\\Software\\KELTA\\KeyValue\\default-product");
    // An absent name reads as "" or 0.0 without an error, so HasKey is what tells a missing value
    // from an empty one.
    EXPECT_EQ(KV::GetKeyValue("tshasservice"), "");
    EXPECT_EQ(KV::GetKeyValueAsDouble("tshasservice"), 0.0);
    EXPECT_FALSE(KV::HasKey("tshasservice"));
    EXPECT_NO_THROW(KV::DeleteKey("tshasservice"));
    EXPECT_FALSE(StoreExists()) << "reading must not create the store";
    // With false as the third argument a write to a name that does not exist throws and leaves no
    // key behind; the same write without that argument creates both.
    EXPECT_THROW(KV::SetKeyValue("tshasservice", "1", false), th::KeyValueStoreError);
    EXPECT_FALSE(StoreExists());

    KV::SetKeyValue("tshasservice", "1");
    EXPECT_TRUE(StoreExists());
    EXPECT_EQ(KV::GetKeyValue("tshasservice"), "1");
}

TEST_F(KeyValueRegistry, TextIsRegSzAndNumbersAreEightBinaryBytes) {
    KV::SetKeyValue("vramediauploaderip", "192.168.1.20:5858");
    KV::SetKeyValue("empty", "");
    KV::SetKeyValue("chinese", "考试");
    KV::SetKeyValue("ratio", -2.5);

    Raw text = ReadRaw(L"vramediauploaderip");
    EXPECT_EQ(text.type, static_cast<DWORD>(REG_SZ));
    // The pointer can be read as a C string because RegGetValueW makes sure that string data ends
    // in a null.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(text.data.data())),
              L"192.168.1.20:5858");
    Raw empty = ReadRaw(L"empty");
    EXPECT_EQ(empty.type, static_cast<DWORD>(REG_SZ));
    // HasKey is needed here: GetKeyValue would give "" for a name that was never stored too.
    EXPECT_TRUE(KV::HasKey("empty"));
    EXPECT_EQ(KV::GetKeyValue("empty"), "");
    Raw chinese = ReadRaw(L"chinese");
    // UTF-8 goes in and UTF-16 is stored: the two characters become the single units 8003 and
    // 8BD5.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(chinese.data.data())), L"\u8003\u8bd5");
    EXPECT_EQ(KV::GetKeyValue("chinese"), "考试");

    Raw number = ReadRaw(L"ratio");
    EXPECT_EQ(number.type, static_cast<DWORD>(REG_BINARY));
    // Must stop the test on failure, since the copy below reads exactly eight bytes. For -2.5 the
    // bits are C004000000000000 in hex, stored lowest byte first, so the data ends in 04 C0.
    ASSERT_EQ(number.data.size(), 8u);
    uint64_t bits = 0;
    std::memcpy(&bits, number.data.data(), 8); // x86: little-endian, as the store keeps it
    EXPECT_EQ(std::bit_cast<double>(bits), -2.5);
}

TEST_F(KeyValueRegistry, ValuesOfOtherProgramsAndTypesAreRead) {
    // A value another program wrote: a string in the expandable form, a number, a DWORD.
    const wchar_t path[] = L"%TEMP%\\x";
    // sizeof counts the terminator: eight characters and the null, two bytes each, make 18 bytes.
    SetRaw(L"expand", REG_EXPAND_SZ, path, sizeof path);
    const double d = 1.0 / 3.0;
    SetRaw(L"third", REG_BINARY, &d, sizeof d);
    const DWORD dword = 7;
    SetRaw(L"dword", REG_DWORD, &dword, sizeof dword);

    EXPECT_EQ(KV::GetKeyValue("EXPAND"), "%TEMP%\\x"); // names ignore case, as the registry's
    // One third has no exact binary form, so comparing the bits shows that the number came back
    // without any rounding.
    EXPECT_EQ(std::bit_cast<uint64_t>(KV::GetKeyValueAsDouble("Third")),
              std::bit_cast<uint64_t>(d));
    // Nothing is converted between types: a number is not read as text, text is not read as a
    // number, and a DWORD is refused by both getters. SettingOr turns that same refusal into its
    // default.
    EXPECT_THROW(KV::GetKeyValue("third"), th::KeyValueTypeError);
    EXPECT_THROW(KV::GetKeyValueAsDouble("expand"), th::KeyValueTypeError);
    EXPECT_THROW(KV::GetKeyValue("dword"), th::KeyValueTypeError);
    EXPECT_THROW(KV::GetKeyValueAsDouble("dword"), th::KeyValueTypeError);
    EXPECT_EQ(th::SettingOr("dword", std::string("default")), "default");

    // Deleting works on a type the getters refuse, and it takes only the named value with it.
    KV::DeleteKey("DWORD");
    EXPECT_FALSE(KV::HasKey("dword"));
    EXPECT_TRUE(KV::HasKey("third"));
}

TEST_F(KeyValueRegistry, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
    // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that is cut short. The
    // first call has the bad bytes in the value, the second in the name; both are refused before
    // the key is created.
    EXPECT_THROW(KV::SetKeyValue("name", std::string("\xff\xfe")), th::KeyValueStoreError);
    EXPECT_THROW(KV::SetKeyValue(std::string("\xc3"), "x"), th::KeyValueStoreError);
    EXPECT_FALSE(StoreExists());
}

// Two processes with 100 names each and four threads with 25 each write 300 different names. No
// write replaces another, so a name missing at the end is a lost write.
TEST_F(KeyValueRegistry, TwoProcessesAndThreadsWritingAtOnceLoseNothing) {
    const int perProcess = 100;
    th::ProcessSpec a, b;
    a.argv = {testsupport::TestProgram("kv_writer"), "first-", std::to_string(perProcess)};
    b.argv = {testsupport::TestProgram("kv_writer"), "second-", std::to_string(perProcess)};
    a.output = b.output = th::ProcessSpec::Output::Separate;
    auto pa = th::ChildProcess::Start(a);
    auto pb = th::ChildProcess::Start(b);
    std::vector<std::thread> threads;
    // The lambda takes t by value, because the loop changes it while the threads are already
    // running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                KV::SetKeyValue("t" + std::to_string(t) + "-" + std::to_string(i), "x");
        });
    // All writers, threads and children alike, must have ended before the values are checked.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pa->Wait(), 0) << pa->ErrorText();
    EXPECT_EQ(pb->Wait(), 0) << pb->ErrorText();
    for (std::string prefix : {"first-", "second-"}) {
        for (int i = 0; i < perProcess; ++i) {
            const std::string key = prefix + std::to_string(i);
            // kv_writer stores text under even numbers and a double under odd ones: "first-4"
            // holds "value first-4" and "first-5" holds 5.25. Quarters are exact in binary, so
            // plain equality is enough.
            if (i % 2 == 0)
                ASSERT_EQ(KV::GetKeyValue(key), "value " + key);
            else
                ASSERT_EQ(KV::GetKeyValueAsDouble(key), i + 0.25) << key;
        }
    }
    // Written with a small t and looked up with a capital one, which works because names ignore
    // case.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(KV::HasKey("T" + std::to_string(t) + "-" + std::to_string(i)));
}
} // namespace
