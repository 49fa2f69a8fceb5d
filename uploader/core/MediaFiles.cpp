/*
 * Builds paths for media names below a chosen folder and decides whether the files can be used.
 * Each entry is a list of names: the first gets the full check and counts towards the size, the
 * others are only tested for being empty files. Disk access for a name is preceded by
 * MediaNameStaysInside, through MediaFileExists, so a name leading out of the folder is not opened
 * or measured.
 */
#include "uploader/core/MediaFiles.h"

#include "common/Helpers.h"
#include "common/Text.h"
#include "common/Tr.h"

#include <filesystem>

namespace uploader {

// "/data" becomes "/data/" and "/data/" stays as it is; an empty folder becomes "/", the root.
std::string WithTrailingSeparator(const std::string& folder) {
    if (folder.empty() || folder.back() != '/')
        return folder + '/';
    return folder;
}

std::string MediaFullName(const std::string& folder, const std::string& name) {
    return WithTrailingSeparator(folder) + th::Trim(name);
}

bool MediaNameStaysInside(const std::string& name) {
    // Trimmed just as MediaFullName does, so the test sees the text that ends up in the path: "
    // /a.mp3" counts as absolute.
    std::string n = th::Trim(name);
    if (n.empty() || n.front() == '/')
        return false;
    // Whole path parts are compared: "a..b.mp3" passes, while "x/../y.mp3" is refused although it
    // would resolve inside the folder.
    for (const auto& part : std::filesystem::path(n))
        if (part == "..")
            return false;
    return true;
}

bool MediaFileExists(const std::string& folder, const std::string& name) {
    if (!MediaNameStaysInside(name))
        return false; // never looked at: the check names it as missing
    // With an error code the status call does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    const auto st = std::filesystem::status(MediaFullName(folder, name), ec);
    // Only a regular file: reading a FIFO or a device would block or never end.
    return !ec && std::filesystem::is_regular_file(st);
}

void CheckMediaFiles(const std::vector<std::vector<std::string>>& entryNames,
                     const std::string& basePath, const TNWCheckFileCallback& callback) {
    std::string messages;
    auto add = [&](const std::string& m) {
        if (!messages.empty())
            messages += "\n\r";
        messages += m;
    };
    for (const auto& names : entryNames) {
        // An entry without a name has nothing to check here.
        if (names.empty())
            continue;
        // An empty file would be imported as a question without sound or picture.
        for (const std::string& name : names) {
            std::string path = MediaFullName(basePath, name);
            // Missing names are passed over here; only the first name's absence is reported below.
            // An empty first file of a wrong type therefore yields two messages.
            if (MediaFileExists(basePath, name) && FileSizeOf(path) == 0)
                add(th::Format(TH_TR("TNwVraUpload", "文件 %s 是空的，请检查后重试").c_str(),
                               path.c_str()));
        }
        std::string full = MediaFullName(basePath, names.front());
        // Tested before existence, because MediaFileExists is false for such a name too and it
        // would be reported as merely missing.
        if (!MediaNameStaysInside(names.front())) {
            add(th::Format(TH_TR("TNwVraUpload", "文件名 %s 指向媒体目录之外，不会被读取").c_str(),
                           names.front().c_str()));
        } else if (MediaFileExists(basePath, names.front())) {
            std::string mime = GetMimeType(full);
            if (mime.find("video/") == std::string::npos &&
                mime.find("audio/") == std::string::npos)
                add(th::Format(TH_TR("TNwVraUpload",
                                     "不正确的文件格式， 当前支持上传 MP3, Mp4(h.264) 格式的 "
                                     "音频、视频文件， 文件 %s 不是有效的音视频文件; %s")
                                   .c_str(),
                               full.c_str(), mime.c_str()));
        } else {
            add(th::Format(TH_TR("TNwVraUpload", "文件 %s 不存在，请检查后重试").c_str(),
                           full.c_str()));
        }
    }
    // No collected message means valid, so each problem found above has to go through add.
    if (callback)
        callback(messages.empty(), messages);
}

int64_t SizeOfFirstFiles(const std::vector<std::vector<std::string>>& entryNames,
                         const std::string& basePath) {
    int64_t total = 0;
    for (const auto& names : entryNames)
        if (!names.empty() && MediaFileExists(basePath, names.front()))
            total += FileSizeOf(MediaFullName(basePath, names.front()));
    return total;
}
} // namespace uploader
