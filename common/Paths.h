// Folders the programs use, and temporary files and folders.
#pragma once

#include <string>

namespace th {
// Folder of the running executable, with a trailing '/'.
std::string ProgramFolder();
// Overrides ProgramFolder (tests and the staged program folder of a test run).
void SetProgramFolder(const std::string& folder);
// The user's temporary folder, with a trailing '/': $TMPDIR or /tmp.
std::string UserTempDir();
// A private (0700) folder of this user inside the temporary folder, with a trailing '/':
// the Linux stand-in for the per-user temporary folder of the uploader (transcoder, log).
std::string PrivateTempDir();
// A new empty 0700 folder in the temporary folder (mkdtemp), with a trailing '/'.
std::string MakeTempDir(const std::string& prefix);
// A new empty file in folder (mkstemp); returns its path.
std::string MakeTempFile(const std::string& folder, const std::string& prefix);
// $XDG_CONFIG_HOME or ~/.config
std::string ConfigHome();
// $XDG_STATE_HOME or ~/.local/state
std::string StateHome();
// $XDG_RUNTIME_DIR, else a private folder in the temporary folder
std::string RuntimeDir();
} // namespace th
