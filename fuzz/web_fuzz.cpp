// libFuzzer entry: the web port's parsers of outside text. The first byte picks the parser;
// the rest is the text. A request-head parser joins this table as one more case.
#include "site/core/Dashboard.h"
#include "site/core/WebServer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool QueryOne(const std::string& text) {
    for (const auto& [name, value] : site::ParseQueryText(text))
        if (name.size() + value.size() > text.size()) // decoding never grows the text
            return false;
    return true;
}

bool CookiesOne(const std::string& text) {
    for (const auto& [name, value] : site::ParseCookies(text))
        if (name.size() + value.size() > text.size())
            return false;
    return true;
}

// The first line is the Content-Type, the rest the body.
bool MultipartOne(const std::string& text) {
    const size_t nl = text.find('\n');
    const std::string type = text.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : text.substr(nl + 1);
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<site::WebRequest::File> files;
    if (!site::ParseMultipart(type, body, fields, files))
        return true;
    size_t total = 0;
    for (const auto& [name, value] : fields)
        total += value.size();
    for (const auto& f : files)
        total += f.content.size();
    return total <= body.size(); // parts are pieces of the body
}

// Eight bytes of file size, then the header.
bool RangeOne(const std::string& text) {
    if (text.size() < 8)
        return true;
    uint64_t size = 0;
    std::memcpy(&size, text.data(), 8);
    size >>= 8 * (text[0] & 7); // small sizes too
    uint64_t first = 0, last = 0;
    const auto ask = site::ParseRange(text.substr(8), size, first, last);
    if (ask == site::RangeAsk::Part)
        return first <= last && last < size;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    bool kept = true;
    switch (data[0] % 4) {
    case 0:
        kept = QueryOne(text);
        break;
    case 1:
        kept = CookiesOne(text);
        break;
    case 2:
        kept = MultipartOne(text);
        break;
    case 3:
        kept = RangeOne(text);
        break;
    }
    if (!kept)
        std::abort();
    return 0;
}
