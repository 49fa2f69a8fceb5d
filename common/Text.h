// Text helpers both programs use: letter case, trimming, percent-encoding.
#pragma once

#include <string>
#include <string_view>

namespace th {
// ASCII letters to lower case; other bytes (UTF-8 sequences too) stay as they are.
std::string Lower(std::string_view s);
// Equal when compared without regard to the case of ASCII letters.
bool EqualNoCase(std::string_view a, std::string_view b);
// Blanks and control characters (bytes up to 0x20) removed at both ends.
std::string Trim(std::string_view s);
// Blanks and control characters removed at the end only.
std::string TrimEnd(std::string_view s);
// A control character (bytes below 0x20, and 0x7f) anywhere in s: a line break that would
// start a line of its own in a file or a command.
bool HasControlChar(std::string_view s);
// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (RFC 3986).
std::string PercentEncode(std::string_view s);
} // namespace th
