/*
 * Writes tables of results as .xlsx through libxlsxwriter or as CSV text built by hand. XlsxOf
 * gives WorkbookBytes a callback that makes the formats and has WriteSheet fill each sheet, with
 * Check turning the library's error codes into SiteError. Both outputs take their times from
 * LocalTm, so a moment reads the same in either.
 */
#include "site/core/ResultExport.h"

#include "site/core/SiteError.h"
#include "site/core/Workbook.h"

#include <cstdio>
#include <ctime>

#include <xlsxwriter.h>

namespace site {
namespace {

constexpr const char* kFailed = "The spreadsheet could not be written.";

// Plain division rounds towards zero and would put -1 ms at second 0; (-1 - 999) / 1000 gives -1,
// and -1000 ms also stays at -1.
std::tm LocalTm(int64_t ms) {
    // Whole seconds, rounded down also before 1970.
    std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Fifteen significant digits hide binary rounding, so 0.1 + 0.2 reads 0.3, and trailing zeros are
// dropped. From 1e15 on the text takes exponent form.
std::string NumberText(double v) {
    char out[32];
    std::snprintf(out, sizeof out, "%.15g", v);
    return out;
}

// The apostrophe goes in before the quoting, so it ends up inside the quotes: =a"b becomes
// "'=a""b".
std::string Quoted(std::string s) {
    if (!s.empty() &&
        (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
        s.insert(s.begin(), '\'');
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Numbers bypass Quoted, so -5 stays a plain number without quotes or a leading apostrophe.
std::string CsvCell(const ExportCell& c) {
    switch (c.type) {
    case ExportCell::Type::Empty:
        return "";
    case ExportCell::Type::Number:
        return NumberText(c.number);
    case ExportCell::Type::Time:
        return Quoted(LocalTimeText(c.ms));
    case ExportCell::Type::Text:
        break;
    }
    return Quoted(c.text);
}

void Check(lxw_error e) {
    if (e != LXW_NO_ERROR)
        throw SiteError(std::string(kFailed) + " (" + lxw_strerror(e) + ")");
}

void WriteSheet(lxw_workbook* wb, const ExportSheet& s, lxw_format* head, lxw_format* time) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.c_str());
    // The library returns null for a name it rejects, such as one that is too long or already used
    // in the workbook.
    if (!ws)
        throw SiteError(kFailed);
    for (size_t c = 0; c < s.widths.size(); ++c)
        Check(worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                   s.widths[c], nullptr));
    for (size_t c = 0; c < s.headers.size(); ++c)
        Check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), s.headers[c].c_str(), head));
    for (size_t r = 0; r < s.rows.size(); ++r) {
        // Row 0 holds the headers, so the data starts one row down.
        const auto row = static_cast<lxw_row_t>(r + 1);
        for (size_t c = 0; c < s.rows[r].size(); ++c) {
            const ExportCell& cell = s.rows[r][c];
            const auto col = static_cast<lxw_col_t>(c);
            switch (cell.type) {
            case ExportCell::Type::Empty:
                break;
            case ExportCell::Type::Number:
                Check(worksheet_write_number(ws, row, col, cell.number, nullptr));
                break;
            case ExportCell::Type::Text:
                Check(worksheet_write_string(ws, row, col, cell.text.c_str(), nullptr));
                break;
            case ExportCell::Type::Time: {
                const std::tm tm = LocalTm(cell.ms);
                // tm counts years from 1900 and months from 0, the library takes calendar values:
                // 126 and 0 become 2026 and 1.
                lxw_datetime dt{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour,        tm.tm_min,     static_cast<double>(tm.tm_sec)};
                // A date is stored as a plain serial number; without the time format the cell
                // would show that number.
                Check(worksheet_write_datetime(ws, row, col, &dt, time));
                break;
            }
            }
        }
    }
    worksheet_freeze_panes(ws, 1, 0);
}

} // namespace

std::string LocalTimeText(int64_t ms) {
    const std::tm tm = LocalTm(ms);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

std::string XlsxOf(const std::vector<ExportSheet>& sheets) {
    return WorkbookBytes(
        [&](lxw_workbook* wb) {
            // Formats belong to the workbook they were made in, so they are created once here and
            // shared by its sheets.
            lxw_format* head = workbook_add_format(wb);
            format_set_bold(head);
            format_set_bg_color(head, 0xDDEBF7);
            lxw_format* time = workbook_add_format(wb);
            format_set_num_format(time, "yyyy-mm-dd hh:mm:ss");
            for (const auto& s : sheets)
                WriteSheet(wb, s, head, time);
        },
        kFailed);
}

std::string CsvOf(const ExportSheet& sheet) {
    std::string out = "\xEF\xBB\xBF";
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i)
            out += (i ? "," : "") + cells[i];
        out += "\r\n";
    };
    std::vector<std::string> cells;
    for (const auto& h : sheet.headers)
        cells.push_back(Quoted(h));
    line(cells);
    for (const auto& row : sheet.rows) {
        cells.clear();
        for (const auto& c : row)
            cells.push_back(CsvCell(c));
        line(cells);
    }
    return out;
}

} // namespace site
