// Where the panel keeps what backup and restore leave between runs: their lock and the copy of
// the database a restore keeps until it is through. The folder "state" of the program folder,
// which the Debian package links into /var/opt/tessarhost like data/ and logs/, so that nothing
// is ever written into the program folder itself.
#pragma once

#include <string>

namespace panel {
// programFolder + "state/".
std::string StateFolder(const std::string& programFolder);
// The same, made (owner only) when it is missing. Throws std::runtime_error saying why not.
std::string EnsureStateFolder(const std::string& programFolder);
// Where the files of older versions lay: in the program folder itself.
std::string LegacyStatePath(const std::string& programFolder, const std::string& name);
} // namespace panel
