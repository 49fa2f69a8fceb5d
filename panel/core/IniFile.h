// Reading INI files the way the Windows profile functions do: section and key names without
// regard to case, the first match wins, blanks around names and values dropped.
#pragma once

#include <string>

namespace panel {
// The value of key in section of the INI file at path, or def when the file, the section or
// the key is missing. One pair of matching quotes around the value is removed.
std::string ReadIniValue(const std::string& path, const std::string& section,
                         const std::string& key, const std::string& def = "");
// The same over INI text already in memory.
std::string ReadIniValueFromText(const std::string& text, const std::string& section,
                                 const std::string& key, const std::string& def = "");
} // namespace panel
