// Helpers the Windows files share: UTF-8 <-> UTF-16, system error texts, owned handles.
#pragma once

#include <windows.h>

#include <string>

namespace th::win {
// UTF-8 to UTF-16; throws std::system_error for text that is not valid UTF-8.
std::wstring Widen(const std::string& s);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string Narrow(const std::wstring& s);
std::string Narrow(const wchar_t* s, size_t n);
// The system's text for an error code, without the trailing line break.
std::string ErrorText(DWORD err);

// A kernel handle closed on destruction.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& o) noexcept : h_(o.Release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            Reset();
            h_ = o.Release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void Reset(HANDLE h = nullptr) {
        if (h_)
            ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};
} // namespace th::win
