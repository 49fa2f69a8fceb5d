/*
 * Turns a position in an upload, given as file number and percent, into bytes for the progress
 * line. The constructor adds up the file sizes once, and Done then needs only two neighbouring
 * sums, without touching the disk again.
 */
#include "uploader/core/ConsoleProgress.h"

#include "common/Tr.h"
#include "uploader/core/MediaFiles.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace uploader {

th::ProgressLine::Options ConsoleLineOptions(const std::ostream& out) {
    th::ProgressLine::Options o = th::ProgressLine::For(out);
    o.leftFormat = TH_TR("ConsoleProgress", "剩余 %s");
    return o;
}

TNwUploadBytes::TNwUploadBytes(const TNwNeedUploadFiles& files, const std::string& mediaRoot) {
    const std::string folder = WithTrailingSeparator(mediaRoot);
    // Running sums with a leading 0, so one more element than files: sizes 100 and 50 give 0, 100,
    // 150.
    before_.push_back(0);
    for (const auto& entry : files)
        for (const auto& name : entry.path) {
            std::error_code ec;
            uint64_t size = MediaFileExists(folder, name)
                                ? std::filesystem::file_size(MediaFullName(folder, name), ec)
                                : 0;
            // On an error file_size returns the largest possible number, which must not enter the
            // sum.
            before_.push_back(before_.back() + (ec ? 0 : size));
        }
}

uint64_t TNwUploadBytes::Done(int32_t index, int percent) const {
    if (index < 0)
        return 0;
    const size_t n = static_cast<size_t>(index);
    if (n + 1 >= before_.size())
        return Total();
    const uint64_t size = before_[n + 1] - before_[n];
    // With those sums, file 1 at 50 percent gives 100 + 50 * 50 / 100 = 125.
    return before_[n] + size * static_cast<uint64_t>(std::clamp(percent, 0, 100)) / 100;
}

} // namespace uploader
