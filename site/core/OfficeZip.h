// Reads the parts of an Office document (a ZIP) from memory, within size limits.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace site::office {

// A ZIP held in memory. Part names are looked up case-blind, as Office treats them.
class ZipReader {
public:
    // Throws SiteError naming `kind` (e.g. "Excel 工作簿（.xlsx）") when bytes are no ZIP.
    // maxUnpackedBytes bounds the bytes inflated by all Read calls together.
    ZipReader(std::string_view bytes, std::string_view kind, size_t maxUnpackedBytes);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool Has(std::string_view name) const;
    // The whole part; counts inflated bytes as it goes, so a lying header gains nothing.
    std::string Read(std::string_view name);
    // The part in pieces as it is inflated, within the same count. chunk returns false once
    // it needs no more; the CRC is checked only when the whole part was read.
    void Stream(std::string_view name, const std::function<bool(std::string_view)>& chunk);

private:
    struct Source;
    struct Position {
        unsigned long long posInCentralDir = 0;
        unsigned long long numFile = 0;
    };
    Source* stream_ = nullptr;
    void* unz_ = nullptr;
    std::string kind_;
    size_t limit_ = 0;
    size_t budget_ = 0;                     // what is left of limit_
    std::map<std::string, Position> parts_; // lower-case name -> entry
};

// "64 MB", "64 KB" or "100 字节": a limit as the teacher reads it.
std::string FormatLimit(size_t bytes);

} // namespace site::office
