// Interpreters of the answers of the media upload run (needed files, upload tokens). Pure
// functions: they never throw, whatever the body holds.
#pragma once

#include "uploader/core/VraTypes.h"

#include <string>

namespace vra {

struct NeedUploadAnswer {
    TNWPostResult result;     // rsSuccess, or rsError with the text to show
    TNwNeedUploadFiles files; // with rsSuccess: one entry per element of "files", in order
    int32_t fileCount = 0;    // the number of names over all entries
};
NeedUploadAnswer InterpretNeedUploadFiles(const std::string& body);

// The key and token per file with "status" "ok"; empty for any other answer.
std::vector<TNwKeyToken> InterpretUploadTokens(const std::string& body);

} // namespace vra
