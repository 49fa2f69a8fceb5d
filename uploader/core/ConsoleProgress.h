// The progress line of the headless commands: its options, and the bytes of an import's upload.
#pragma once

#include "common/ProgressLine.h"
#include "uploader/core/VraTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace uploader {
// The line's options for a command writing to out, with the uploader's own texts.
th::ProgressLine::Options ConsoleLineOptions(const std::ostream& out);

// The media files in the numbering of the upload (each entry's names in turn), sized in the
// folder before they go. A file that is missing or whose name leaves the folder counts 0; a
// transcoded file counts with the size of its original.
class TNwUploadBytes {
public:
    TNwUploadBytes(const TNwNeedUploadFiles& files, const std::string& mediaRoot);
    uint64_t Total() const { return before_.back(); }
    // Bytes done while the file numbered index is percent through (both clamped).
    uint64_t Done(int32_t index, int percent) const;

private:
    std::vector<uint64_t> before_; // bytes of the files ahead of file n; the last: all
};
} // namespace uploader
