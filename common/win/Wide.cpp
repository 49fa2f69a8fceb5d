/*
 * Converts text between UTF-8 and the UTF-16 of the Windows API, and turns system error codes into
 * readable text. Widen is strict and throws on malformed input, while Narrow gives back an empty
 * string when it fails, so ErrorText, which builds on it, can fall back to the bare number.
 */
#include "common/win/Wide.h"

#include <climits>
#include <system_error>

namespace th::win {
std::wstring Widen(const std::string& s) {
    if (s.empty())
        return {};
    if (s.size() > INT_MAX)
        throw std::system_error(ERROR_BUFFER_OVERFLOW, std::system_category(), "text too long");
    const int n = static_cast<int>(s.size());
    // The first call only measures. Passing the length explicitly keeps embedded NULs and leaves
    // the terminator out of the count: the two bytes of "é" give len 1.
    int len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, nullptr, 0);
    if (len <= 0)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "not valid UTF-8: " + s);
    std::wstring out(static_cast<size_t>(len), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), n, out.data(), len);
    return out;
}

std::string Narrow(const wchar_t* s, size_t n) {
    if (n == 0 || n > INT_MAX)
        return {};
    int len =
        ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return {};
    std::string out(static_cast<size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
}

std::string Narrow(const std::wstring& s) {
    return Narrow(s.data(), s.size());
}

std::string ErrorText(DWORD err) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? Narrow(text, n) : std::string();
    if (text)
        ::LocalFree(text);
    // System messages tend to end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied" and fits inside a longer message.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty())
        out = "system error " + std::to_string(err);
    return out;
}
} // namespace th::win
