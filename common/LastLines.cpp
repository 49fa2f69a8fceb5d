// The end of a text file (a service's log), on every platform.
#include "common/Listeners.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace th {

std::string LastLines(const std::string& path, size_t maxLines, size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Binary mode makes the end position a byte count: a 20000-byte file with maxBytes 16384 is
    // read from byte 3616.
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    std::streamoff from = size > static_cast<std::streamoff>(maxBytes)
                              ? size - static_cast<std::streamoff>(maxBytes)
                              : 0;
    in.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have become shorter since it was measured, so what was really read counts.
    text.resize(static_cast<size_t>(in.gcount()));
    if (from > 0) {
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1); // a cut line
    }
    std::vector<std::string> lines;
    std::istringstream f(text);
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // Blank lines at the end go before counting, so they use up none of maxLines.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    // The subtraction happens only when there are too many lines, as size_t would wrap below zero.
    for (size_t i = lines.size() > maxLines ? lines.size() - maxLines : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

} // namespace th
