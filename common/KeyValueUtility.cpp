/*
 * Gives typed access to the settings store: text is stored as it is and a double as eight raw
 * bytes, with the binary flag telling the two apart. The getters of the class throw when a value
 * has the other type, while the SettingOr functions fall back to the caller's default. The virtual
 * Do methods forward to the static ones, so both routes reach the same store. Nothing is cached
 * here; a value is read afresh on each call.
 */
#include "common/KeyValueUtility.h"

#include "common/KeyValueStore.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

const char* const KeyValueRoot = "HKEY_CURRENT_USER";
const char* const KeyValuePath = "Software\\KELTA\\KeyValue\\";
const char* const KeyValueProduct = "default-product";

// The stored form is the bit pattern of an IEEE double, and bit_cast to uint64_t needs equal
// sizes.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

namespace {
// Puts the lowest byte first whatever the machine's byte order; FromBytes must shift the same way.
// 1.0 has the bits 0x3FF0000000000000 and becomes six zero bytes, then F0 and 3F.
std::string ToBytes(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

// Needs at least 8 bytes, so callers check the size first. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits.
double FromBytes(const std::string& b) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return std::bit_cast<double>(bits);
}

[[noreturn]] void WrongType(const std::string& key, const char* expected) {
    throw th::KeyValueTypeError("The setting \"" + key + "\" in " + th::KeyValueStoreFile() +
                                " is not " + expected);
}
} // namespace

void TNCRegistryKeyValue::SetKeyValue(const std::string& Key, const std::string& Value,
                                      bool CanCreate) {
    th::kvstore::Write(Key, {false, Value}, CanCreate);
}

void TNCRegistryKeyValue::SetKeyValue(const std::string& Key, double value, bool CanCreate) {
    th::kvstore::Write(Key, {true, ToBytes(value)}, CanCreate);
}

// A missing value reads as empty text, just like a stored empty one; HasKey tells them apart.
std::string TNCRegistryKeyValue::GetKeyValue(const std::string& Key) {
    auto v = th::kvstore::Read(Key);
    if (!v)
        return {};
    if (v->binary)
        WrongType(Key, "text");
    return v->data;
}

// A missing value gives 0. Text such as "5" throws here and is not parsed, unlike in the long long
// SettingOr.
double TNCRegistryKeyValue::GetKeyValueAsDouble(const std::string& Key) {
    auto v = th::kvstore::Read(Key);
    if (!v)
        return 0;
    if (!v->binary || v->data.size() != 8)
        WrongType(Key, "an 8-byte number");
    return FromBytes(v->data);
}

bool TNCRegistryKeyValue::HasKey(const std::string& Key) {
    return th::kvstore::Read(Key).has_value();
}

void TNCRegistryKeyValue::DeleteKey(const std::string& Key) {
    th::kvstore::Remove(Key);
}

void TNCRegistryKeyValue::DoSetKeyValue(const std::string& Key, const std::string& Value,
                                        bool CanCreate) const {
    SetKeyValue(Key, Value, CanCreate);
}
std::string TNCRegistryKeyValue::DoGetKeyValue(const std::string& Key) const {
    return GetKeyValue(Key);
}
bool TNCRegistryKeyValue::DoHasKey(const std::string& Key) const {
    return HasKey(Key);
}
void TNCRegistryKeyValue::DoDeleteKey(const std::string& Key) const {
    DeleteKey(Key);
}

namespace th {
// A value of the other type counts as not set here: the default is the built-in answer for
// anything that is not a usable setting. A broken store still raises.
std::string SettingOr(const std::string& key, const std::string& def) {
    auto v = kvstore::Read(key);
    if (!v || v->binary)
        return def;
    return v->data;
}

// Accepts both stored forms: a double that is a whole number, or text that is a complete decimal
// number.
long long SettingOr(const std::string& key, long long def) {
    auto v = kvstore::Read(key);
    if (!v)
        return def;
    if (v->binary) {
        if (v->data.size() != 8)
            return def;
        double d = FromBytes(v->data);
        // Whole numbers only, and only those a long long holds exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18)
            return def;
        // The limits lie inside 2^63 (about 9.22e18), so the cast cannot overflow. 3.0 gives 3,
        // while 3.5 has already given the default.
        return static_cast<long long>(d);
    }
    long long n = 0;
    const char* b = v->data.data();
    const char* e = b + v->data.size();
    // from_chars skips no blanks and takes no plus sign, and p != e rejects leftovers: "42" gives
    // 42, but "+42", "42 " and a number too large for long long give the default.
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e || b == e)
        return def;
    return n;
}
} // namespace th
