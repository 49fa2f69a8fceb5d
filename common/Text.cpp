#include "common/Text.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace th {
namespace {
char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Blank(char c) {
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
    return std::string(s.substr(b, e - b));
}

std::string TrimEnd(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && Blank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

std::string PercentEncode(std::string_view s) {
    if (s.empty())
        return std::string();
    if (s.size() > static_cast<size_t>(INT_MAX / 3))
        throw std::length_error("text too long to percent-encode");
    // libcurl ignores the handle since 7.82; the length is given, so NUL bytes are encoded too.
    std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), &curl_free);
    if (!encoded)
        throw std::bad_alloc();
    return std::string(encoded.get());
}
bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}
} // namespace th
