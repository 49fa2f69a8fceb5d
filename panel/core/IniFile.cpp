/*
 * Looks up one INI value by scanning the text line by line until the first match, without building
 * a table. ReadIniValue loads the whole file and passes it to the same scanner, so each lookup
 * reads the file again.
 */
#include "panel/core/IniFile.h"

#include "common/Text.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace panel {
std::string ReadIniValueFromText(const std::string& text, const std::string& section,
                                 const std::string& key, const std::string& def) {
    std::istringstream in(text);
    std::string line;
    bool first = true;
    bool inSection = false;
    while (std::getline(in, line)) {
        // A UTF-8 byte order mark would hide the "[" of a header on the first line.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        first = false;
        std::string t = th::Trim(line);
        if (t.empty() || t[0] == ';')
            continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // A header without "]" ends the current section. A section that occurs twice is
            // searched in both places.
            inSection = close != std::string::npos &&
                        th::EqualNoCase(th::Trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection)
            continue;
        // The first "=" splits the line, so a value may itself contain "=".
        size_t eq = t.find('=');
        if (eq == std::string::npos || !th::EqualNoCase(th::Trim(t.substr(0, eq)), th::Trim(key)))
            continue;
        std::string value = th::Trim(t.substr(eq + 1));
        // Trimming comes first, so blanks inside the quotes survive. The size test keeps a lone
        // quote from counting as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A key with nothing after "=" yields an empty string, not def.
        return value;
    }
    return def;
}

std::string ReadIniValue(const std::string& path, const std::string& section,
                         const std::string& key, const std::string& def) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return def;
    std::ostringstream buf;
    buf << f.rdbuf();
    return ReadIniValueFromText(buf.str(), section, key, def);
}
} // namespace panel
