// Translation hook for texts that Qt-free code builds. The programs install Qt's
// translator; tests keep the identity.
#pragma once

#include <functional>
#include <string>

namespace th {
using Translator = std::function<std::string(const char* context, const char* source)>;
void SetTranslator(Translator t);
std::string Tr(const char* context, const char* source);
// printf-like formatting of a (translated) format text.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace th

// Marks a source text for lupdate (-tr-function-alias QT_TRANSLATE_NOOP=TH_TR) and translates it.
#define TH_TR(context, source) ::th::Tr(context, source)
