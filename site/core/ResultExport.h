// Tables of results written as a spreadsheet (.xlsx) or as CSV for spreadsheet programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace site {

struct ExportCell {
    enum class Type { Empty, Number, Text, Time };
    Type type = Type::Empty;
    double number = 0;
    std::string text;
    int64_t ms = 0; // Time: milliseconds since 1970, shown in the server's local time

    static ExportCell Num(double v) { return {Type::Number, v, {}, 0}; }
    static ExportCell Str(std::string v) { return {Type::Text, 0, std::move(v), 0}; }
    static ExportCell At(int64_t v) { return {Type::Time, 0, {}, v}; }
};

struct ExportSheet {
    std::string name; // at most 31 characters, none of []:*?/\ (the spreadsheet's rule)
    std::vector<std::string> headers;
    std::vector<double> widths; // per column, in characters; missing ones keep the default
    std::vector<std::vector<ExportCell>> rows;
};

// A workbook with one worksheet per sheet: numbers as numbers, times as dates in a date
// format, texts as they are. Throws SiteError when it cannot be written.
std::string XlsxOf(const std::vector<ExportSheet>& sheets);

// One sheet as CSV: UTF-8 with a byte order mark (so that spreadsheet programs read Chinese),
// every text quoted, lines ended by CRLF. A text that starts with = + - @ (or a tab or carriage
// return) gets a leading ' so that no spreadsheet takes it for a formula.
std::string CsvOf(const ExportSheet& sheet);

// "2026-01-01 08:30:00" in the server's local time.
std::string LocalTimeText(int64_t ms);

} // namespace site
