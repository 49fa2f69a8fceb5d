/*
 * Byte-wise ASCII helpers independent of the locale; both case functions share one letter mapping
 * and both trims one test for blanks, so their results agree.
 */
#include "common/Text.h"

namespace th {
namespace {
char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Blank(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a blank
    // without the cast.
    return static_cast<unsigned char>(c) <= ' ';
}
} // namespace

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = LowerChar(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i]))
            return false;
    return true;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && Blank(s[b]))
        ++b;
    while (e > b && Blank(s[e - 1]))
        --e;
    // For an all-blank text b has reached e, giving an empty string.
    return std::string(s.substr(b, e - b));
}

std::string TrimEnd(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && Blank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}
} // namespace th
