/*
 * Holds one process-wide translator guarded by a mutex, and a formatter that measures before it
 * writes.
 */
#include "common/Tr.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace th {
namespace {
std::mutex gMutex;
Translator gTranslator;
} // namespace

void SetTranslator(Translator t) {
    std::lock_guard lock(gMutex);
    gTranslator = std::move(t);
}

std::string Tr(const char* context, const char* source) {
    Translator t;
    {
        std::lock_guard lock(gMutex);
        // Copied under the lock but called outside it, so a translator may itself call Tr.
        t = gTranslator;
    }
    return t ? t(context, source) : std::string(source);
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Measuring uses up ap, so the writing pass needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}
} // namespace th
