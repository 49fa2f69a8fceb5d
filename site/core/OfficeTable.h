// Rows of a table document (first sheet of an .xlsx, first table of a .docx, a CSV) and the
// header row that names their columns. Shared by the template and examinee readers.
#pragma once

#include "site/core/QuestionTemplate.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace site::office {

struct TableRow {
    size_t number = 0;                   // as the teacher counts it, from 1
    std::map<size_t, std::string> cells; // column from 0 -> raw text; only non-empty ones
};

// Receives rows in document order. Readers skip rows without text in a wanted column and
// only materialise wanted columns, so ignored columns cost no memory.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual bool Wants(size_t column) const = 0;
    virtual void Row(TableRow& row) = 0;
};

enum class ColumnStyle { Letters, Numbers }; // "C" in a sheet, "第3列" in a table or CSV

// "第5行C列" or "第5行第3列".
std::string CellName(ColumnStyle style, size_t row, size_t column);

// Readings of outside documents at once: at most one per core, each holding its turn from
// start to end; a reading that gets no turn within limits.turnWaitMs is refused with a
// sentence for the teacher. Memory a reading freed goes back once none runs.
class ParseTurn {
public:
    explicit ParseTurn(const ReaderLimits& limits); // throws SiteError when the server is busy
    ~ParseTurn();
    ParseTurn(const ParseTurn&) = delete;
    ParseTurn& operator=(const ParseTurn&) = delete;
    // Turns at once; 0 restores one per core (tests).
    static void SetTurns(size_t turns);
};

void ReadXlsxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink);
void ReadDocxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink);
void ReadCsvRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink);

// Surrounding blanks, including no-break and full-width spaces.
std::string Trim(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);

struct Field {
    std::string label;              // as named in messages
    std::vector<std::string> names; // header texts that select it, lower case
    bool required = false;
};

// Maps the first row with text to fields and hands on each later row as field values
// (raw text, "" where absent). Rows without text in a known column are skipped and noted.
class HeaderTable : public RowSink {
public:
    using DataRow = std::function<void(size_t number, std::vector<std::string>& values)>;
    HeaderTable(std::string document, std::vector<Field> fields, DataRow onRow);

    bool Wants(size_t column) const override;
    void Row(TableRow& row) override;
    // After the last row: the notes for the teacher. Throws when there was no header row.
    void Finish(std::vector<std::string>& remarks) const;

private:
    std::string document_;
    std::vector<Field> fields_;
    DataRow onRow_;
    bool haveHeader_ = false;
    std::map<size_t, size_t> columnField_;
    std::vector<std::string> unknown_;
    size_t lastNumber_ = 0;
    std::vector<std::pair<size_t, size_t>> emptyRanges_;
};

// "3、5-7、9": row numbers for a remark, the first few ranges only.
std::string RowList(const std::vector<std::pair<size_t, size_t>>& ranges);

} // namespace site::office
