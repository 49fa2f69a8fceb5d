// Percent-encoding through libcurl (kept apart from the other text helpers: only builds that
// have libcurl have it).
#include "common/Text.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>

namespace th {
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
} // namespace th
