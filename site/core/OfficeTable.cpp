#include "site/core/OfficeTable.h"

#include "site/core/OfficeZip.h"
#include "site/core/SiteError.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <pugixml.hpp>

namespace site::office {
namespace {

constexpr std::string_view kXlsxKind = "Excel工作簿（.xlsx）";
constexpr std::string_view kDocxKind = "Word文档（.docx）";

std::string ColumnLetters(size_t column) {
    std::string s;
    for (size_t n = column + 1; n > 0; n = (n - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// Bounds the text handed out, which shared strings can make larger than the XML itself.
class CellCheck {
public:
    CellCheck(const ReaderLimits& limits, ColumnStyle style) : limits_(limits), style_(style) {}

    void Cell(size_t row, size_t column, const std::string& text) {
        if (text.size() > limits_.maxCellBytes)
            throw SiteError(CellName(style_, row, column) + "的内容过长（超过" +
                            FormatLimit(limits_.maxCellBytes) + "）");
        total_ += text.size();
        if (total_ > limits_.maxUnpackedBytes)
            throw SiteError("文件内容超过上限（" + FormatLimit(limits_.maxUnpackedBytes) + "）");
    }
    void Row(RowSink& sink, TableRow& row) {
        if (row.cells.empty())
            return;
        if (++rows_ > limits_.maxRows)
            throw SiteError("行数超过上限（" + std::to_string(limits_.maxRows) + "行）");
        sink.Row(row);
    }

private:
    const ReaderLimits& limits_;
    ColumnStyle style_;
    size_t total_ = 0;
    size_t rows_ = 0;
};

const char* LocalName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool Is(const pugi::xml_node& node, const char* local) {
    return node.type() == pugi::node_element && std::strcmp(LocalName(node), local) == 0;
}

pugi::xml_node Child(const pugi::xml_node& node, const char* local) {
    for (pugi::xml_node c : node.children())
        if (Is(c, local))
            return c;
    return {};
}

pugi::xml_attribute Attr(const pugi::xml_node& node, const char* local) {
    for (pugi::xml_attribute a : node.attributes()) {
        const char* colon = std::strrchr(a.name(), ':');
        if (std::strcmp(colon ? colon + 1 : a.name(), local) == 0)
            return a;
    }
    return {};
}

// An XML part parsed in place; keeps its text alive as long as the tree.
struct XmlPart {
    std::string text;
    pugi::xml_document doc;
};

std::unique_ptr<XmlPart> LoadPart(ZipReader& zip, std::string_view name, std::string_view kind) {
    auto part = std::make_unique<XmlPart>();
    part->text = zip.Read(name);
    // Whitespace-only runs (" " between rich text runs) are text too.
    auto result = part->doc.load_buffer_inplace(part->text.data(), part->text.size(),
                                                pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result)
        throw SiteError(std::string(kind) + "已损坏，无法读取其中的 " + std::string(name));
    return part;
}

[[noreturn]] void NotA(std::string_view kind, std::string_view detail = {}) {
    throw SiteError("文件不是有效的" + std::string(kind) + std::string(detail));
}

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Sheet strings escape characters XML cannot carry as _xHHHH_ (e.g. _x000D_ for CR).
std::string DecodeSheetText(std::string_view s) {
    if (s.find("_x") == std::string_view::npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            bool hex = true;
            for (size_t k = 2; k < 6 && hex; ++k) {
                int v = HexValue(s[i + k]);
                hex = v >= 0;
                cp = cp * 16 + static_cast<unsigned>(v);
            }
            if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
                AppendUtf8(out, cp);
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Text of a shared or inline string: plain <t>, or rich text runs <r><t>; phonetic hints
// (<rPh>) are not part of the text.
std::string RichText(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node c : node.children()) {
        if (Is(c, "t")) {
            out += c.text().get();
        } else if (Is(c, "r")) {
            for (pugi::xml_node t : c.children())
                if (Is(t, "t"))
                    out += t.text().get();
        }
    }
    return DecodeSheetText(out);
}

// "worksheets/sheet1.xml" relative to "xl/", or an absolute "/xl/...", as a part name.
std::string ResolveTarget(std::string_view baseDir, std::string_view target) {
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(baseDir) + std::string(target);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        std::string seg = joined.substr(start, end - start);
        if (seg == "..") {
            if (parts.empty())
                return {};
            parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// "B12" -> 1; npos when the reference has no letters.
size_t ColumnOfRef(std::string_view ref) {
    size_t column = 0, i = 0;
    for (; i < ref.size() && i < 3; ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        column = column * 26 + static_cast<size_t>(c - 'A' + 1);
    }
    if (i == 0 || column > 16384)
        return std::string_view::npos;
    return column - 1;
}

bool ParseSize(std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 18)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

bool IsBlank(std::string_view s, size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        len = 1;
        return true;
    }
    for (std::string_view sp : {"\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF"}) {
        if (s.substr(i, sp.size()) == sp) {
            len = sp.size();
            return true;
        }
    }
    return false;
}

// The walks below recurse; a hostile document must not exhaust the stack.
void CheckDepth(size_t depth) {
    constexpr size_t kMaxDepth = 256;
    if (depth > kMaxDepth)
        throw SiteError(std::string(kDocxKind) + "的结构嵌套过深，无法读取");
}

// Word: paragraphs joined by line breaks, <w:br>/<w:cr> as line breaks, <w:tab> as a tab.
// Property elements (…Pr) carry tab stops, not text; deleted and moved-away text and the
// fallback copy of alternate content are left out.
void CollectWordText(const pugi::xml_node& node, std::vector<std::string>& paragraphs,
                     size_t depth = 0) {
    CheckDepth(depth);
    for (pugi::xml_node c : node.children()) {
        if (c.type() != pugi::node_element)
            continue;
        std::string_view name = LocalName(c);
        if (name.ends_with("Pr") || name == "del" || name == "moveFrom" || name == "Fallback")
            continue;
        if (name == "p") {
            paragraphs.emplace_back();
            CollectWordText(c, paragraphs, depth + 1);
            continue;
        }
        if (paragraphs.empty())
            paragraphs.emplace_back();
        if (name == "t")
            paragraphs.back() += c.text().get();
        else if (name == "tab")
            paragraphs.back() += '\t';
        else if (name == "br" || name == "cr")
            paragraphs.back() += '\n';
        else
            CollectWordText(c, paragraphs, depth + 1);
    }
}

// Rows and cells may sit inside content controls or custom XML wrappers.
void TableChildren(const pugi::xml_node& node, const char* local, std::vector<pugi::xml_node>& out,
                   size_t depth = 0) {
    CheckDepth(depth);
    for (pugi::xml_node c : node.children()) {
        if (Is(c, local))
            out.push_back(c);
        else if (Is(c, "sdt") || Is(c, "sdtContent") || Is(c, "customXml"))
            TableChildren(c, local, out, depth + 1);
    }
}

size_t ValOf(const pugi::xml_node& props, const char* local, size_t fallback) {
    size_t v = 0;
    pugi::xml_node n = Child(props, local);
    if (n && ParseSize(Attr(n, "val").value(), v))
        return v;
    return fallback;
}

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80           ? 0
                   : (c >> 5) == 0x6  ? 1
                   : (c >> 4) == 0xE  ? 2
                   : (c >> 3) == 0x1E ? 3
                                      : 9;
        if (n == 9 || (n == 1 && c < 0xC2) || i + n >= s.size() + (n ? 0 : 1))
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        if (n == 2) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))
                return false;
        } else if (n == 3) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90))
                return false;
        }
        i += n + 1;
    }
    return true;
}

} // namespace

std::string CellName(ColumnStyle style, size_t row, size_t column) {
    std::string r = "第" + std::to_string(row) + "行";
    if (style == ColumnStyle::Letters)
        return r + ColumnLetters(column) + "列";
    return r + "第" + std::to_string(column + 1) + "列";
}

void ReadXlsxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    ZipReader zip(bytes, kXlsxKind, limits.maxUnpackedBytes);
    if (!zip.Has("xl/workbook.xml") || !zip.Has("xl/_rels/workbook.xml.rels"))
        NotA(kXlsxKind);

    // The first sheet in workbook order, through the workbook's relationships.
    std::string sheetId;
    {
        auto wb = LoadPart(zip, "xl/workbook.xml", kXlsxKind);
        pugi::xml_node sheet = Child(Child(Child(wb->doc, "workbook"), "sheets"), "sheet");
        if (!sheet)
            NotA(kXlsxKind, "：工作簿中没有工作表");
        sheetId = Attr(sheet, "id").value();
    }
    std::string sheetPart, sharedPart;
    {
        auto rels = LoadPart(zip, "xl/_rels/workbook.xml.rels", kXlsxKind);
        for (pugi::xml_node rel : Child(rels->doc, "Relationships").children()) {
            if (!Is(rel, "Relationship") ||
                std::strcmp(rel.attribute("TargetMode").as_string("Internal"), "External") == 0)
                continue;
            std::string target = ResolveTarget("xl/", rel.attribute("Target").value());
            if (rel.attribute("Id").value() == sheetId)
                sheetPart = target;
            else if (std::string_view(rel.attribute("Type").value()).ends_with("/sharedStrings"))
                sharedPart = target;
        }
    }
    if (sheetPart.empty() || !zip.Has(sheetPart))
        NotA(kXlsxKind, "：找不到第一个工作表");
    if (sharedPart.empty() && zip.Has("xl/sharedStrings.xml"))
        sharedPart = "xl/sharedStrings.xml";

    std::vector<std::string> shared;
    if (!sharedPart.empty() && zip.Has(sharedPart)) {
        auto sst = LoadPart(zip, sharedPart, kXlsxKind);
        for (pugi::xml_node si : Child(sst->doc, "sst").children())
            if (Is(si, "si"))
                shared.push_back(RichText(si));
    }

    auto sheet = LoadPart(zip, sheetPart, kXlsxKind);
    pugi::xml_node data = Child(Child(sheet->doc, "worksheet"), "sheetData");
    CellCheck check(limits, ColumnStyle::Letters);
    size_t number = 0;
    for (pugi::xml_node rowNode : data.children()) {
        if (!Is(rowNode, "row"))
            continue;
        size_t given = 0;
        number = ParseSize(rowNode.attribute("r").value(), given) && given > 0 ? given : number + 1;
        TableRow row{number, {}};
        size_t column = std::string_view::npos; // before the first
        for (pugi::xml_node c : rowNode.children()) {
            if (!Is(c, "c"))
                continue;
            size_t byRef = ColumnOfRef(c.attribute("r").value());
            column = byRef != std::string_view::npos ? byRef : column + 1;
            if (!sink.Wants(column))
                continue;
            std::string_view type = c.attribute("t").value();
            std::string text;
            if (type == "s") {
                size_t index = 0;
                if (!ParseSize(Trim(Child(c, "v").text().get()), index) || index >= shared.size())
                    throw SiteError(std::string(kXlsxKind) + "已损坏：" +
                                    CellName(ColumnStyle::Letters, number, column) +
                                    "引用了不存在的文字");
                text = shared[index];
            } else if (type == "inlineStr") {
                text = RichText(Child(c, "is"));
            } else if (type == "str") {
                text = DecodeSheetText(Child(c, "v").text().get());
            } else {
                text = Child(c, "v").text().get();
            }
            check.Cell(number, column, text);
            if (!text.empty())
                row.cells[column] = std::move(text);
        }
        check.Row(sink, row);
    }
}

void ReadDocxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    ZipReader zip(bytes, kDocxKind, limits.maxUnpackedBytes);
    if (!zip.Has("word/document.xml"))
        NotA(kDocxKind);
    auto document = LoadPart(zip, "word/document.xml", kDocxKind);
    pugi::xml_node body = Child(Child(document->doc, "document"), "body");
    // Document order: an outer table comes before any table nested in it.
    pugi::xml_node table = body.find_node([](const pugi::xml_node& n) { return Is(n, "tbl"); });
    if (!table)
        throw SiteError("文档中没有表格，请把题目填写在表格中");

    CellCheck check(limits, ColumnStyle::Numbers);
    std::vector<pugi::xml_node> rows;
    TableChildren(table, "tr", rows);
    size_t number = 0;
    for (const pugi::xml_node& tr : rows) {
        TableRow row{++number, {}};
        // Merged cells span several grid columns; headers and values line up by the grid.
        size_t column = ValOf(Child(tr, "trPr"), "gridBefore", 0);
        std::vector<pugi::xml_node> cells;
        TableChildren(tr, "tc", cells);
        for (const pugi::xml_node& tc : cells) {
            size_t span = std::max<size_t>(1, ValOf(Child(tc, "tcPr"), "gridSpan", 1));
            if (sink.Wants(column)) {
                std::vector<std::string> paragraphs;
                CollectWordText(tc, paragraphs);
                std::string text;
                for (size_t i = 0; i < paragraphs.size(); ++i)
                    text += (i ? "\n" : "") + paragraphs[i];
                check.Cell(number, column, text);
                if (!text.empty())
                    row.cells[column] = std::move(text);
            }
            column += std::min<size_t>(span, 16384);
        }
        check.Row(sink, row);
    }
}

void ReadCsvRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (!ValidUtf8(bytes))
        throw SiteError("文件不是UTF-8编码，请在保存时选择“CSV UTF-8（逗号分隔）”格式");
    CellCheck check(limits, ColumnStyle::Numbers);
    size_t i = 0, number = 0;
    while (i < bytes.size()) {
        TableRow row{++number, {}};
        size_t column = 0;
        for (;;) { // one field
            std::string field;
            if (i < bytes.size() && bytes[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= bytes.size())
                        throw SiteError(CellName(ColumnStyle::Numbers, number, column) +
                                        "的引号没有闭合");
                    if (bytes[i] == '"') {
                        if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    field += bytes[i++];
                    if (field.size() > limits.maxCellBytes && sink.Wants(column))
                        check.Cell(number, column, field);
                }
                if (i < bytes.size() && bytes[i] != ',' && bytes[i] != '\n' &&
                    !(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                    throw SiteError(CellName(ColumnStyle::Numbers, number, column) +
                                    "格式错误：引号后面只能是逗号或换行");
            } else {
                size_t end = bytes.find_first_of(",\n", i);
                if (end == std::string_view::npos)
                    end = bytes.size();
                size_t stop = end;
                bool lineEnd = end == bytes.size() || bytes[end] == '\n';
                if (lineEnd && stop > i && bytes[stop - 1] == '\r')
                    --stop;
                field.assign(bytes.substr(i, stop - i));
                i = end;
            }
            if (sink.Wants(column)) {
                check.Cell(number, column, field);
                if (!field.empty())
                    row.cells[column] = std::move(field);
            }
            if (i < bytes.size() && bytes[i] == ',') {
                ++i;
                ++column;
                continue;
            }
            if (i < bytes.size() && bytes[i] == '\r')
                ++i;
            if (i < bytes.size() && bytes[i] == '\n')
                ++i;
            break;
        }
        check.Row(sink, row);
    }
}

std::string Trim(std::string_view s) {
    size_t begin = 0, end = s.size(), len = 0;
    while (begin < end && IsBlank(s, begin, len))
        begin += len;
    while (end > begin) {
        size_t back = end - 1;
        while (back > begin && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80)
            --back;
        if (!IsBlank(s, back, len) || back + len != end)
            break;
        end = back;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           AsciiLower(s.substr(s.size() - suffix.size())) == AsciiLower(suffix);
}

HeaderTable::HeaderTable(std::string document, std::vector<Field> fields, DataRow onRow)
    : document_(std::move(document)), fields_(std::move(fields)), onRow_(std::move(onRow)) {}

bool HeaderTable::Wants(size_t column) const {
    return !haveHeader_ || columnField_.count(column) != 0;
}

void HeaderTable::Row(TableRow& row) {
    if (!haveHeader_) {
        std::vector<bool> seen(fields_.size());
        for (const auto& [column, text] : row.cells) {
            std::string name = Trim(text);
            if (name.empty())
                continue;
            std::string key = AsciiLower(name);
            auto field = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
                return std::find(f.names.begin(), f.names.end(), key) != f.names.end();
            });
            if (field == fields_.end()) {
                unknown_.push_back(name);
                continue;
            }
            size_t index = static_cast<size_t>(field - fields_.begin());
            if (seen[index])
                throw SiteError(document_ + "中有两个“" + field->label + "”列，请只保留一个");
            seen[index] = true;
            columnField_[column] = index;
        }
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].required && !seen[i])
                throw SiteError(document_ + "缺少“" + fields_[i].label + "”列");
        haveHeader_ = true;
        lastNumber_ = row.number;
        return;
    }
    std::vector<std::string> values(fields_.size());
    bool any = false;
    for (auto& [column, text] : row.cells) {
        auto field = columnField_.find(column);
        if (field == columnField_.end())
            continue;
        any = any || !Trim(text).empty();
        values[field->second] = std::move(text);
    }
    if (!any)
        return;
    if (row.number > lastNumber_ + 1)
        emptyRanges_.emplace_back(lastNumber_ + 1, row.number - 1);
    lastNumber_ = std::max(lastNumber_, row.number);
    onRow_(row.number, values);
}

void HeaderTable::Finish(std::vector<std::string>& remarks) const {
    if (!haveHeader_)
        throw SiteError(document_ + "是空的");
    if (!emptyRanges_.empty())
        remarks.push_back("第" + RowList(emptyRanges_) + "行是空行，已跳过");
    if (!unknown_.empty()) {
        std::string names;
        for (const auto& n : unknown_)
            names += (names.empty() ? "“" : "、“") + n + "”";
        remarks.push_back("未识别的列已忽略：" + names);
    }
}

std::string RowList(const std::vector<std::pair<size_t, size_t>>& ranges) {
    constexpr size_t kShown = 20;
    std::string out;
    for (size_t i = 0; i < ranges.size() && i < kShown; ++i) {
        out += i ? "、" : "";
        out += std::to_string(ranges[i].first);
        if (ranges[i].second != ranges[i].first)
            out += "-" + std::to_string(ranges[i].second);
    }
    if (ranges.size() > kShown)
        out += "等";
    return out;
}

} // namespace site::office
