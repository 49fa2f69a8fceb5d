/*
 * Formats sizes, maps file extensions to MIME types and draws random strings. A type lookup goes
 * through one process-wide table that is filled on the first lookup, system file first and
 * built-in entries after it. Changing the file only marks that table stale, so the next lookup
 * rebuilds it. The fixed-type lookup bypasses the table and needs no lock, while the table and the
 * random engine each have their own mutex.
 */
#include "common/Helpers.h"

#include "common/Text.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

// The number follows the C library's numeric locale: "." unless the program has set the
// user's locale (Qt programs do), in which case it is the user's decimal separator.
std::string FormatSize(int64_t size) {
    struct Unit {
        int64_t bytes;
        const char* format;
    };
    // Largest unit first, because the loop takes the first one that fits: 1536 is below 1M but at
    // least 1K, so it gives "1.5K" (with "." as the separator).
    static const Unit units[] = {{int64_t{1} << 40, "%.1fT"},
                                 {int64_t{1} << 30, "%.1fG"},
                                 {int64_t{1} << 20, "%.1fM"},
                                 {int64_t{1} << 10, "%.1fK"}};
    char buf[64];
    for (const auto& u : units) {
        if (size >= u.bytes) {
            std::snprintf(buf, sizeof buf, u.format,
                          static_cast<double>(size) / static_cast<double>(u.bytes));
            return buf;
        }
    }
    // Reached below 1024, and also for every negative size, which stays in bytes: -2048 gives
    // "-2048B".
    std::snprintf(buf, sizeof buf, "%" PRId64 "B", size);
    return buf;
}

namespace {
// Used where the system table has no entry (or there is no system table).
const std::pair<const char*, const char*> kBuiltInTypes[] = {
    // audio
    {"mp3", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"amr", "audio/amr"},
    {"ape", "audio/x-ape"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"ra", "audio/x-pn-realaudio"},
    // video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"flv", "video/x-flv"},
    {"f4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"ts", "video/mp2t"},
    {"mts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"vob", "video/mpeg"},
    {"ogv", "video/ogg"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia-vbr"},
    // images
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"heic", "image/heic"},
    // the question templates
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

const char* const kSystemMimeTypes = "/etc/mime.types";

// The mutex covers the other fields; callers hold it while they read, fill or reset them.
struct MimeTable {
    std::mutex m;
    std::string file = kSystemMimeTypes;
    bool loaded = false;
    std::unordered_map<std::string, std::string> byExt;
};

MimeTable& Table() {
    static MimeTable t;
    return t;
}

// "type ext ext ..." per line, '#' starts a comment; the first type named for an extension wins.
void Load(MimeTable& t) {
    // Drops entries of a previously read file, since emplace below would otherwise keep them.
    t.byExt.clear();
    std::ifstream in(t.file);
    std::string line;
    // A file that cannot be opened ends the loop at once, leaving just the built-in types.
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type) || type.find('/') == std::string::npos)
            continue;
        while (words >> ext)
            t.byExt.emplace(th::Lower(ext), type);
    }
    // Added last: emplace does not replace an existing key, so the built-in types fill only the
    // gaps the file left.
    for (const auto& [ext, type] : kBuiltInTypes)
        t.byExt.emplace(ext, type);
    t.loaded = true;
}
} // namespace

std::string GetMimeType(const std::string& fileName) {
    const std::string unknown = "application/octet-stream";
    size_t base = fileName.find_last_of('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = fileName.find_last_of('.');
    // The dot must lie in the last path component and have text after it: "a.d/file" and "file."
    // are unknown, while ".mp3" counts as extension "mp3".
    if (dot == std::string::npos || dot < base || dot + 1 == fileName.size())
        return unknown;
    const std::string ext = th::Lower(fileName.substr(dot + 1));
    MimeTable& t = Table();
    // Held through the load and the copy of the result, so a concurrent reset cannot clear the map
    // in between.
    std::lock_guard lock(t.m);
    if (!t.loaded)
        Load(t);
    auto it = t.byExt.find(ext);
    return it == t.byExt.end() ? unknown : it->second;
}

// Compares exactly, without lowering the case: "mp3" is found, "MP3" gets the fallback.
std::string BuiltInMimeType(const std::string& extension) {
    for (const auto& [ext, type] : kBuiltInTypes)
        if (extension == ext)
            return type;
    return "application/octet-stream";
}

namespace th {
void SetMimeTypesFile(const std::string& path) {
    MimeTable& t = Table();
    std::lock_guard lock(t.m);
    t.file = path.empty() ? kSystemMimeTypes : path;
    t.loaded = false;
}
} // namespace th

// Characters are drawn by position, so one that is repeated in the alphabet comes up more often:
// "aab" yields 'a' two times in three. An empty alphabet throws even when count is zero or
// negative; otherwise such a count gives an empty string.
std::string RandomString(int count, const std::string& alphabet) {
    if (alphabet.empty())
        throw std::invalid_argument("RandomString: the alphabet is empty");
    static std::mutex m;
    static std::mt19937_64 engine = [] {
        std::random_device rd;
        std::seed_seq seed{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seed);
    }();
    std::string out;
    if (count <= 0)
        return out;
    out.reserve(static_cast<size_t>(count));
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    // The engine is shared by all threads and each draw changes its state.
    std::lock_guard lock(m);
    for (int i = 0; i < count; ++i)
        out += alphabet[pick(engine)];
    return out;
}
