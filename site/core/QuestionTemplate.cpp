/*
 * Turns a template's table rows into questions. The file name picks the xlsx or docx reader, which
 * pushes rows into a HeaderTable; that matches columns to the fields listed here and calls back
 * with one value per field, from which a question is built. The first bad row throws and ends the
 * whole reading, so a caller never gets a partial list.
 */
#include "site/core/QuestionTemplate.h"

#include "site/core/OfficeTable.h"
#include "site/core/OfficeZip.h"
#include "site/core/SiteError.h"

namespace site {
namespace {

using office::Trim;

// Indexes the values of a data row, so the order must stay that of TemplateFields.
enum FieldIndex { kTitle, kType, kOptions, kAnswer, kAnalysis, kMedia };

std::vector<office::Field> TemplateFields() {
    return {
        {"题目", {"题目", "question"}, true},  {"题型", {"题型", "type"}, false},
        {"选项", {"选项", "options"}, false},  {"答案", {"答案", "answer"}, false},
        {"解析", {"解析", "analysis"}, false}, {"媒体文件", {"媒体文件", "media"}, false},
    };
}

// Splits at any of the separators; pieces trimmed, empty ones dropped.
std::vector<std::string> SplitTrimmed(std::string_view text,
                                      std::initializer_list<std::string_view> separators) {
    std::vector<std::string> out;
    size_t start = 0, i = 0;
    auto take = [&](size_t end) {
        std::string piece = Trim(text.substr(start, end - start));
        if (!piece.empty())
            out.push_back(std::move(piece));
    };
    while (i < text.size()) {
        size_t matched = 0;
        // The first match wins, so "\r\n" must be listed before "\r" and "\n" to be taken as one
        // break. With ";" and "；" as separators, "A；B;;C" gives A, B, C.
        for (std::string_view sep : separators)
            if (text.substr(i, sep.size()) == sep) {
                matched = sep.size();
                break;
            }
        if (matched) {
            take(i);
            i += matched;
            start = i;
        } else {
            ++i;
        }
    }
    // The text after the last separator has none to end it, so it is taken here.
    take(text.size());
    return out;
}

// The uploader opens each name inside the media folder the teacher picked, so a name must be
// a plain file name there: no folders, no drive, nothing that climbs out.
bool PlainFileName(std::string_view name) {
    if (name == "." || name == "..")
        return false;
    // Bytes of 0x80 and above pass, which lets Chinese file names through in UTF-8.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    return true;
}

} // namespace

TemplateParse ReadQuestionTemplate(std::string_view bytes, std::string_view fileName,
                                   const ReaderLimits& limits) {
    const bool xlsx = office::EndsWithNoCase(fileName, ".xlsx");
    const bool docx = office::EndsWithNoCase(fileName, ".docx");
    if (!xlsx && !docx)
        throw SiteError("模板只能是 .xlsx 或 .docx 文件");
    // Checked before the document is opened, so an oversized file costs no unpacking.
    if (bytes.size() > limits.maxFileBytes)
        throw SiteError("模板文件超过上限（" + office::FormatLimit(limits.maxFileBytes) + "）");

    TemplateParse parse;
    office::HeaderTable table(
        "模板", TemplateFields(), [&](size_t number, std::vector<std::string>& v) {
            const std::string row = "第" + std::to_string(number) + "行";
            TemplateQuestion q;
            // Counts accepted questions from 0, unlike the row number in messages, which also
            // counts the header and skipped rows.
            q.index = static_cast<int>(parse.questions.size());
            q.title = Trim(v[kTitle]);
            if (q.title.empty())
                throw SiteError(row + "没有填写题目");
            q.type = Trim(v[kType]);
            q.options = SplitTrimmed(v[kOptions], {"\r\n", "\n", "\r"});
            q.answer = Trim(v[kAnswer]);
            q.analysis = Trim(v[kAnalysis]);
            q.media = SplitTrimmed(v[kMedia], {";", "；", "\r\n", "\n", "\r"});
            for (const auto& name : q.media)
                if (!PlainFileName(name))
                    throw SiteError(row + "的媒体文件名“" + name +
                                    "”无效：只能填写媒体文件夹中的文件名，不能带路径");
            parse.questions.push_back(std::move(q));
        });
    if (xlsx)
        office::ReadXlsxRows(bytes, limits, table);
    else
        office::ReadDocxRows(bytes, limits, table);
    // Must follow the last row. It comes before the check for no questions so that a missing
    // header row is reported as such.
    table.Finish(parse.remarks);
    if (parse.questions.empty())
        throw SiteError("模板中没有题目");
    return parse;
}

} // namespace site
