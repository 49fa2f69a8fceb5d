// Putting files in place so that a crash or a failure never leaves a partial one.
#pragma once

#include <string>
#include <string_view>

namespace th {
// Replaces path with content in one step: a temporary file in the same folder is written,
// flushed to the disk and renamed over path, and the folder is flushed so that the rename
// survives a crash. A reader sees the old or the new file, never a part of one. mode: the new
// file's permissions. Throws std::system_error whose text names the file; path is then as it
// was and no temporary file is left.
void WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0644);
// The same for a file that must not exist yet: false, and nothing written, when path exists
// (also when another process created it just before). No reader ever sees it partly written.
bool CreateFileAtomically(const std::string& path, std::string_view content, unsigned mode);
// Flushes a file's data to the disk, so that a rename that puts it in place never leaves an
// empty or partial file behind after a crash. Throws std::system_error naming the file.
void SyncFile(const std::string& path);
// Flushes a folder's entries (the renames made in it). Errors are ignored.
void SyncFolder(const std::string& path);
} // namespace th
