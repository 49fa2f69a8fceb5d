// Small helpers: size texts, MIME types, file sizes, random strings, inline choice.
#pragma once

#include <cstdint>
#include <string>

std::string FormatSize(int64_t size);
// MIME type by the name's extension (/etc/mime.types, else a built-in table);
// "application/octet-stream" when unknown.
std::string GetMimeType(const std::string& fileName);
// The built-in table's type of an extension (lower case, no dot), whatever the system's table
// says; "application/octet-stream" when it has none. For types that must not differ from one
// machine to the next, such as those stored with media.
std::string BuiltInMimeType(const std::string& extension);
// Size in bytes; throws std::system_error naming the file when it cannot be opened.
int64_t FileSizeOf(const std::string& fileName);
// count characters drawn uniformly from alphabet (which must not be empty).
std::string RandomString(int count, const std::string& alphabet);

// Inline choice: TNwIIF<T>::_(test, a, b) is test ? a : b. The helper's callers know it by
// the name `_`, so it stays.
template <typename T> struct TNwIIF {
    static T _(bool test, const T& A, const T& B) { return test ? A : B; }
};

namespace th {
// Reads the MIME table from another file (tests). Empty restores /etc/mime.types.
void SetMimeTypesFile(const std::string& path);
} // namespace th
