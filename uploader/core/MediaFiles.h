// The media files a question import needs: names under the chosen folder, their check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uploader/core/VraTypes.h"

namespace uploader {
// The folder with a trailing '/'.
std::string WithTrailingSeparator(const std::string& folder);
// folder (with a trailing '/') followed by the trimmed name.
std::string MediaFullName(const std::string& folder, const std::string& name);
// False when the name from the web application would leave the chosen folder (an absolute
// name or a ".." part): such a name is treated as a file that is not there.
bool MediaNameStaysInside(const std::string& name);
// The file exists, is a regular file (no folder, FIFO or device), and its name stays inside
// the folder.
bool MediaFileExists(const std::string& folder, const std::string& name);

// Checks the first name of each entry: it must exist and be audio or video. The callback runs
// once, before the return: (true, "") or (false, the messages joined by "\n\r").
void CheckMediaFiles(const std::vector<std::vector<std::string>>& entryNames,
                     const std::string& basePath, const TNWCheckFileCallback& callback);

// Sum of the sizes of each entry's first file, as named before transcoding (missing: 0).
int64_t SizeOfFirstFiles(const std::vector<std::vector<std::string>>& entryNames,
                         const std::string& basePath);
} // namespace uploader
