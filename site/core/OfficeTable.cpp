/*
 * Turns the first sheet of an xlsx file, the first table of a docx file or a CSV file into rows
 * that go to a RowSink one by one. For the Office formats, ZipReader inflates a part piece by
 * piece into XmlStream, which runs expat and passes the elements to an XmlHandler; that handler
 * fills a TableRow and sends it through CellCheck to the sink. The parts of a workbook have to be
 * read in order, because the workbook names a relationship id, the relationships name the parts,
 * and sheet cells index the shared strings. HeaderTable offers the matching Wants and Row: it
 * takes the first row it gets as the header and maps later rows to fields. Errors leave as
 * exceptions, mostly SiteError, and may come after earlier rows have already reached the sink.
 */
#include "site/core/OfficeTable.h"

#include "common/SystemInfo.h"

#include "site/core/OfficeZip.h"
#include "site/core/SiteError.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <expat.h>

namespace site::office {
namespace {

constexpr std::string_view kXlsxKind = "Excel工作簿（.xlsx）";
constexpr std::string_view kDocxKind = "Word文档（.docx）";

// Turns a 0-based column into sheet letters. The letters have no zero digit, hence the "- 1"
// before both the remainder and the division: column 25 has n = 26 and gives "Z" at once, column
// 26 has n = 27 and gives "A", then n = 1 and another "A", so "AA".
std::string ColumnLetters(size_t column) {
    std::string s;
    for (size_t n = column + 1; n > 0; n = (n - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// Bounds the text handed out, which shared strings can make larger than the XML itself.
class CellCheck {
public:
    // The limits are kept by reference and have to outlive this object; the readers in this file
    // have the same need.
    CellCheck(const ReaderLimits& limits, ColumnStyle style) : limits_(limits), style_(style) {}

    void Cell(size_t row, size_t column, const std::string& text) {
        if (text.size() > limits_.maxCellBytes)
            throw SiteError(CellName(style_, row, column) + "的内容过长（超过" +
                            FormatLimit(limits_.maxCellBytes) + "）");
        // Counts text per cell, not per stored string: a shared string of 1000 bytes used by 500
        // cells adds 500000 here, though the XML holds it once.
        total_ += text.size();
        if (total_ > limits_.maxUnpackedBytes)
            throw SiteError("文件内容超过上限（" + FormatLimit(limits_.maxUnpackedBytes) + "）");
    }
    // A row without cells is neither counted nor passed on. The sink therefore sees a jump in the
    // row numbers, from which HeaderTable works out the empty rows.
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

// Element names without their prefix: "w:tc" -> "tc". Office parts bind their prefixes to
// fixed namespaces, so the local name is what identifies an element.
std::string_view Local(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The value of an attribute by its local name; nullptr when absent.
const char* AttrLocal(const char** attrs, std::string_view local) {
    // expat passes names and values alternating in one array that ends with a null pointer, so
    // names sit at the even positions.
    for (size_t i = 0; attrs[i]; i += 2)
        if (Local(attrs[i]) == local)
            return attrs[i + 1];
    return nullptr;
}

// The value of an attribute by its exact name; "" when absent.
std::string_view AttrExact(const char** attrs, const char* name, const char* absent = "") {
    // Compares the whole name, prefix included, so "r:id" does not match "id" here as it would in
    // AttrLocal.
    for (size_t i = 0; attrs[i]; i += 2)
        if (std::strcmp(attrs[i], name) == 0)
            return attrs[i + 1];
    return absent;
}

// What a part's reader does with the elements as they stream by. Any method may throw; the
// part then ends with that error.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // A handler tracks its own nesting, since End() is not told which element ends. Start and End
    // come in pairs until the parse stops.
    virtual void Start(std::string_view local, const char** attrs) = 0;
    virtual void End() = 0;
    // expat may split the text of one element over several calls, so an implementation has to
    // append rather than assign.
    virtual void Text(std::string_view text) = 0;
    // True once the reader has what it needs: the rest of the part is not read.
    bool done = false;
};

// Elements and depth of one document, over all the parts read: a small file whose XML holds
// millions of empty elements is refused instead of read at length.
class XmlBudget {
public:
    XmlBudget(const ReaderLimits& limits, std::string_view kind) : limits_(limits), kind_(kind) {}
    // The count runs on from part to part because one budget is passed to the readings of a
    // document. Exactly maxElements elements still pass; the next one is refused.
    void Element(size_t depth) {
        if (++elements_ > limits_.maxElements)
            throw SiteError("文件中的内容过于繁杂（超过" + std::to_string(limits_.maxElements) +
                            "个XML元素），请删除多余的格式或空白单元格后再上传");
        // The depth includes the element itself, so the root has depth 1 and the 257th level is
        // the first to be refused.
        constexpr size_t kMaxDepth = 256;
        if (depth > kMaxDepth)
            throw SiteError(std::string(kind_) + "的结构嵌套过深，无法读取");
    }
    size_t Elements() const { return elements_; }

private:
    const ReaderLimits& limits_;
    std::string_view kind_;
    size_t elements_ = 0;
};

// Streams one part through expat into the handler, inflating it piece by piece, so neither
// the part nor a tree of it is ever held whole.
class XmlStream {
public:
    // expat keeps the address of this object as its user data, which is why copying is deleted
    // below. The handler and the budget are only referenced and must outlive the stream.
    XmlStream(XmlHandler& handler, XmlBudget& budget) : handler_(handler), budget_(budget) {
        parser_ = XML_ParserCreate(nullptr);
        if (!parser_)
            throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlStream::OnStart, &XmlStream::OnEnd);
        XML_SetCharacterDataHandler(parser_, &XmlStream::OnText);
        // Office parts declare no document type; one that does is no Office part, and
        // refusing it keeps entity tricks out.
        XML_SetStartDoctypeDeclHandler(parser_, &XmlStream::OnDoctype);
    }
    ~XmlStream() { XML_ParserFree(parser_); }
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    void Read(ZipReader& zip, std::string_view name, std::string_view kind) {
        // Set before the first Feed, because both Feed and OnDoctype throw this text.
        damaged_ = std::string(kind) + "已损坏，无法读取其中的 " + std::string(name);
        // Returning false ends the inflating early, once the handler has what it needs.
        zip.Stream(name, [&](std::string_view bytes) {
            Feed(bytes, false);
            return !handler_.done;
        });
        // The empty final piece tells expat that the part is over, which is how a part cut off in
        // the middle of an element becomes an error. It is left out after an early stop, since the
        // rest was not read on purpose.
        if (!handler_.done)
            Feed({}, true);
    }

private:
    void Feed(std::string_view bytes, bool last) {
        // expat takes an int length: large inputs go in pieces.
        do {
            // The loop tests its condition at the end so that an empty input still reaches expat
            // once; the final call from Read depends on that.
            const size_t n = std::min<size_t>(bytes.size(), 1u << 20);
            // Worked out before the prefix is removed, and true for the last piece only: 2.5 MiB
            // go in as 1, 1 and 0.5 MiB, and just the third can be final.
            const bool final = last && n == bytes.size();
            XML_Status st = XML_Parse(parser_, bytes.data(), static_cast<int>(n), final);
            bytes.remove_prefix(n);
            // The order of these checks matters. A stop requested in a callback also makes
            // XML_Parse return an error status, so looking at the status first would report a
            // damaged file in place of the real error, or after a normal early end.
            if (error_)
                std::rethrow_exception(error_);
            if (handler_.done)
                return;
            if (st != XML_STATUS_OK)
                throw SiteError(damaged_);
        } while (!bytes.empty());
    }

    // Exceptions must not cross expat's C frames: kept here, the parse stopped, and rethrown
    // once XML_Parse returned.
    template <typename F> static void Guard(void* self, F&& f) {
        auto* s = static_cast<XmlStream*>(self);
        // expat can still make some callbacks after XML_StopParser, for example the end of an
        // empty element. They are dropped here, so the first error is kept and a finished handler
        // is not called again.
        if (s->error_ || s->handler_.done)
            return;
        try {
            f(*s);
        } catch (...) {
            s->error_ = std::current_exception();
        }
        // XML_FALSE ends the parse for good instead of suspending it, so the parser cannot be
        // resumed afterwards.
        if (s->error_ || s->handler_.done)
            XML_StopParser(s->parser_, XML_FALSE);
    }
    static void OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        Guard(self, [&](XmlStream& s) {
            // The budget is charged before the handler runs, so an element over the limit does not
            // reach the handler.
            s.budget_.Element(++s.depth_);
            s.handler_.Start(Local(name), attrs);
        });
    }
    static void OnEnd(void* self, const XML_Char*) {
        Guard(self, [&](XmlStream& s) {
            --s.depth_;
            s.handler_.End();
        });
    }
    static void OnText(void* self, const XML_Char* text, int len) {
        Guard(self, [&](XmlStream& s) { s.handler_.Text({text, static_cast<size_t>(len)}); });
    }
    static void OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        Guard(self, [&](XmlStream& s) -> void { throw SiteError(s.damaged_); });
    }

    XML_Parser parser_ = nullptr;
    XmlHandler& handler_;
    XmlBudget& budget_;
    size_t depth_ = 0;
    // The exception a callback caught, waiting for Feed to rethrow it outside expat.
    std::exception_ptr error_;
    std::string damaged_;
};

void ReadPart(ZipReader& zip, std::string_view name, std::string_view kind, XmlBudget& budget,
              XmlHandler& handler) {
    // Each part gets a parser of its own, while the budget and its count carry over from the
    // caller.
    XmlStream stream(handler, budget);
    stream.Read(zip, name, kind);
}

[[noreturn]] void NotA(std::string_view kind, std::string_view detail = {}) {
    throw SiteError("文件不是有效的" + std::string(kind) + std::string(detail));
}

// Handles code points up to 0xFFFF, which is as far as four hex digits reach; the caller leaves
// out surrogates. For example, 0x4E2D becomes the bytes E4 B8 AD.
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
    // Text without "_x" cannot hold an escape and is returned as it is.
    if (s.find("_x") == std::string_view::npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape is 7 bytes long, and i + 6 < size makes sure that its closing underscore can
        // be read.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            bool hex = true;
            for (size_t k = 2; k < 6 && hex; ++k) {
                int v = HexValue(s[i + k]);
                // For a character that is no hex digit, v is -1 and the next line makes cp
                // meaningless, but the loop ends there and cp is not used.
                hex = v >= 0;
                cp = cp * 16 + static_cast<unsigned>(v);
            }
            // A lone surrogate has no valid UTF-8 form, so such an escape stays in the text
            // literally.
            if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
                AppendUtf8(out, cp);
                // Together with the loop's own step this skips the 7 bytes, closing underscore
                // included, so decoded output is not decoded again: "_x005F_x000D_" becomes the
                // literal "_x000D_".
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// "worksheets/sheet1.xml" relative to "xl/", or an absolute "/xl/...", as a part name.
std::string ResolveTarget(std::string_view baseDir, std::string_view target) {
    // An absolute target ignores baseDir, which has to end with a slash because the two are simply
    // joined.
    std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                                 : std::string(baseDir) + std::string(target);
    std::vector<std::string> parts;
    size_t start = 0;
    // The "<=" gives one last, empty segment when the path ends in a slash; empty segments are
    // dropped below.
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        std::string seg = joined.substr(start, end - start);
        // "xl/" with "../custom/s.xml" gives "custom/s.xml". A path that climbs above the root
        // gives an empty result, which the xlsx reading treats as a part that was not named.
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
    // Reads up to three letters as a number in base 26 with digits 1 to 26, then shifts it to
    // 0-based: "AB7" is 1 * 26 + 2 = 28, so 27.
    size_t column = 0, i = 0;
    for (; i < ref.size() && i < 3; ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            break;
        column = column * 26 + static_cast<size_t>(c - 'A' + 1);
    }
    // 16384 is the number of columns a sheet can have: "XFD" gives 16384 and passes as 16383,
    // "XFE" gives npos.
    if (i == 0 || column > 16384)
        return std::string_view::npos;
    return column - 1;
}

// Accepts plain decimal digits only, no sign and no spaces. Eighteen digits stay below 10^18 and
// cannot overflow 64 bits. After a failure `out` may hold a partial number, so callers have to
// look at the return value first.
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

// Tells whether a blank character starts at byte i, which must lie inside s, and sets `len` to its
// byte length only when it does. Besides the ASCII blanks it knows the no-break space, the
// ideographic space and the byte order mark.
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

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte calls for; 9 marks a byte that
        // cannot start a character.
        size_t n = c < 0x80           ? 0
                   : (c >> 5) == 0x6  ? 1
                   : (c >> 4) == 0xE  ? 2
                   : (c >> 3) == 0x1E ? 3
                                      : 9;
        // 0xC0 and 0xC1 could only start overlong forms. The last test catches a character cut off
        // by the end: with n = 2 and i = 3, bytes 4 and 5 must exist, so a size of 5 fails. For n
        // = 0 it cannot be true.
        if (n == 9 || (n == 1 && c < 0xC2) || i + n >= s.size() + (n ? 0 : 1))
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        if (n == 2) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from
            // 0xA0 on would be a surrogate.
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))
                return false;
        } else if (n == 3) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            // After 0xF0 a second byte below 0x90 would be overlong. 0xF4 0x90 is the first value
            // above U+10FFFF.
            if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90))
                return false;
        }
        i += n + 1;
    }
    return true;
}

// The first <sheet> of workbook/sheets: its relationship id.
class WorkbookReader : public XmlHandler {
public:
    std::string sheetId;
    bool found = false;
    void Start(std::string_view local, const char** attrs) override {
        ++depth_;
        if (depth_ == 1)
            inWorkbook_ = local == "workbook";
        else if (depth_ == 2 && inWorkbook_ && !sawSheets_ && local == "sheets")
            inSheets_ = sawSheets_ = true;
        else if (depth_ == 3 && inSheets_ && local == "sheet") {
            // Found by its local name, because the attribute carries a namespace prefix whose
            // spelling the file chooses. "sheetId" is a different local name and does not match.
            const char* id = AttrLocal(attrs, "id");
            sheetId = id ? id : "";
            // Setting `done` stops the stream, which is also what makes this the first sheet and
            // not the last.
            found = done = true;
        }
    }
    void End() override {
        // Compares the depth of the element that is ending and only then steps out of it.
        if (depth_-- == 2)
            inSheets_ = false;
    }
    void Text(std::string_view) override {}

private:
    size_t depth_ = 0;
    bool inWorkbook_ = false, inSheets_ = false, sawSheets_ = false;
};

// The workbook's relationships: the part of the first sheet and of the shared strings.
class RelsReader : public XmlHandler {
public:
    explicit RelsReader(std::string sheetId) : sheetId_(std::move(sheetId)) {}
    std::string sheetPart, sharedPart;
    void Start(std::string_view local, const char** attrs) override {
        ++depth_;
        if (depth_ == 1)
            inRels_ = local == "Relationships";
        // An external target points outside the package, so it cannot name a part to read.
        if (depth_ != 2 || !inRels_ || local != "Relationship" ||
            AttrExact(attrs, "TargetMode", "Internal") == "External")
            return;
        std::string target = ResolveTarget("xl/", AttrExact(attrs, "Target"));
        // Matched by id, since the id comes from the workbook. The shared strings have no such
        // reference and are known by the end of their type, whose leading part differs between the
        // transitional and strict forms of the format.
        if (AttrExact(attrs, "Id") == sheetId_)
            sheetPart = target;
        else if (AttrExact(attrs, "Type").ends_with("/sharedStrings"))
            sharedPart = target;
    }
    void End() override { --depth_; }
    void Text(std::string_view) override {}

private:
    std::string sheetId_;
    size_t depth_ = 0;
    bool inRels_ = false;
};

// Collects the text of <t> elements, stopping to keep more than `cap` bytes: sheet text
// escapes only shrink when decoded, so what is cut off was over the cell limit anyway.
struct TextRun {
    std::string text;
    bool over = false;
    void Add(std::string_view piece, size_t cap) {
        // Once over, the run stays over and empty until it is replaced, so later pieces take no
        // memory.
        if (over || text.size() + piece.size() > cap) {
            over = true;
            text.clear();
            return;
        }
        text += piece;
    }
};

size_t RawCap(const ReaderLimits& limits) {
    // "_x000D_" is 7 bytes for 1; anything longer raw than this is too long decoded.
    return limits.maxCellBytes * 7 + 7;
}

// Shared strings, one after another in one buffer: each costs its text and one offset.
class SharedStrings {
public:
    void Add(TextRun& run) {
        // A string that is too long still takes its index, with no text, so later indexes stay
        // right. It becomes an error only when a wanted cell refers to it.
        if (run.over)
            tooLong_.insert(ends_.size());
        else
            text_ += DecodeSheetText(run.text);
        ends_.push_back(text_.size());
    }
    size_t Size() const { return ends_.size(); }
    bool TooLong(size_t i) const { return tooLong_.count(i) != 0; }
    std::string Get(size_t i) const {
        // The offsets are ends, so a string begins where the one before it ended: "ab", "" and "c"
        // give 2, 2, 3, and string 1 is the empty range from 2 to 2. The index must be below
        // Size().
        size_t begin = i ? ends_[i - 1] : 0;
        return text_.substr(begin, ends_[i] - begin);
    }

private:
    std::string text_;
    std::vector<size_t> ends_;
    std::set<size_t> tooLong_;
};

// sst/si: plain <t>, or rich text runs <r><t>; phonetic hints (<rPh>) are not part of it.
class SharedStringsReader : public XmlHandler {
public:
    SharedStringsReader(SharedStrings& out, const ReaderLimits& limits)
        : out_(out), cap_(RawCap(limits)) {}
    void Start(std::string_view local, const char** /*attrs*/) override {
        ++depth_;
        if (depth_ == 1)
            inSst_ = local == "sst";
        else if (depth_ == 2 && inSst_ && local == "si") {
            inSi_ = true;
            run_ = {};
        } else if (inSi_ && depth_ == 3 && local == "r")
            inRun_ = true;
        else if (inSi_ && local == "t" && (depth_ == 3 || (depth_ == 4 && inRun_)))
            textDepth_ = depth_;
    }
    void End() override {
        // Undoes what Start set, with the text element first: <t> and <r> can both end at depth 3,
        // and only the latter may clear inRun_.
        if (depth_ == textDepth_)
            textDepth_ = 0;
        else if (depth_ == 3)
            inRun_ = false;
        else if (depth_ == 2 && inSi_) {
            inSi_ = false;
            // An <si> without text is added as well, as an empty string, because cells refer to
            // strings by position.
            out_.Add(run_);
        }
        --depth_;
    }
    void Text(std::string_view text) override {
        // The equality leaves out text of elements nested inside <t>.
        if (textDepth_ && depth_ == textDepth_)
            run_.Add(text, cap_);
    }

private:
    SharedStrings& out_;
    size_t cap_;
    size_t depth_ = 0, textDepth_ = 0;
    bool inSst_ = false, inSi_ = false, inRun_ = false;
    TextRun run_;
};

// worksheet/sheetData/row/c: rows handed on as they end, wanted columns only.
class SheetReader : public XmlHandler {
public:
    // `shared` has to be filled before the sheet is read, as EndCell looks strings up at once.
    SheetReader(const SharedStrings& shared, const ReaderLimits& limits, RowSink& sink)
        : shared_(shared), limits_(limits), sink_(sink), check_(limits, ColumnStyle::Letters),
          cap_(RawCap(limits)) {}

    void Start(std::string_view local, const char** attrs) override {
        ++depth_;
        switch (depth_) {
        case 1:
            inSheet_ = local == "worksheet";
            return;
        case 2:
            // Only the first sheetData counts; sawData_ stays set after it has ended.
            inData_ = inSheet_ && !sawData_ && local == "sheetData";
            sawData_ = sawData_ || inData_;
            return;
        case 3:
            if (!inData_ || local != "row")
                return;
            {
                size_t given = 0;
                // A row without a usable number follows the previous one: after r="5", a row with
                // no "r" is row 6. A stated number is taken as it is, even when it goes backwards.
                number_ =
                    ParseSize(AttrExact(attrs, "r"), given) && given > 0 ? given : number_ + 1;
            }
            row_ = TableRow{number_, {}};
            // npos + 1 wraps round to 0, so a first cell without a reference lands in column 0.
            column_ = std::string_view::npos; // before the first
            inRow_ = true;
            return;
        case 4: {
            if (!inRow_ || local != "c")
                return;
            size_t byRef = ColumnOfRef(AttrExact(attrs, "r"));
            // A cell without a usable reference comes right after the previous cell: after "C4" it
            // is column 3, the letter D.
            column_ = byRef != std::string_view::npos ? byRef : column_ + 1;
            inCell_ = true;
            // Asked anew for each cell, because the sink's answer may change once it has had the
            // header row.
            wanted_ = sink_.Wants(column_);
            type_ = AttrExact(attrs, "t");
            sawV_ = sawIs_ = false;
            value_ = {};
            return;
        }
        default:
            break;
        }
        if (!inCell_ || !wanted_)
            return;
        // Only the first <v> and the first <is> of a cell count. An inline string takes its text
        // from <is>, so its <v> is marked as seen but not collected.
        if (depth_ == 5 && local == "v" && !sawV_) {
            sawV_ = true;
            if (type_ != "inlineStr")
                textDepth_ = 5;
        } else if (depth_ == 5 && local == "is" && !sawIs_) {
            sawIs_ = inIs_ = true;
        } else if (inIs_ && depth_ == 6 && local == "r") {
            inRun_ = true;
        } else if (inIs_ && type_ == "inlineStr" && local == "t" &&
                   (depth_ == 6 || (depth_ == 7 && inRun_))) {
            textDepth_ = depth_;
        }
    }

    void End() override {
        // The element being collected is checked first, because it may end at depth 5, 6 or 7 and
        // must not be mistaken for the <r> or <is> around it.
        if (depth_ == textDepth_) {
            textDepth_ = 0;
        } else if (depth_ == 6) {
            inRun_ = false;
        } else if (depth_ == 5) {
            inIs_ = false;
        } else if (depth_ == 4 && inCell_) {
            inCell_ = false;
            if (wanted_)
                EndCell();
        } else if (depth_ == 3 && inRow_) {
            inRow_ = false;
            // The row goes out as soon as it ends, so one row is held at a time.
            check_.Row(sink_, row_);
        } else if (depth_ == 2) {
            inData_ = false;
        }
        --depth_;
    }

    void Text(std::string_view text) override {
        if (textDepth_ && depth_ == textDepth_)
            value_.Add(text, cap_);
    }

private:
    void EndCell() {
        std::string text;
        const std::string name = CellName(ColumnStyle::Letters, number_, column_);
        auto tooLong = [&] {
            return SiteError(name + "的内容过长（超过" + FormatLimit(limits_.maxCellBytes) + "）");
        };
        if (value_.over)
            throw tooLong();
        // The value of such a cell is a position in the shared strings, not text. Anything but a
        // number below Size() means a damaged file.
        if (type_ == "s") {
            size_t index = 0;
            if (!ParseSize(Trim(value_.text), index) || index >= shared_.Size())
                throw SiteError(std::string(kXlsxKind) + "已损坏：" + name + "引用了不存在的文字");
            if (shared_.TooLong(index))
                throw tooLong();
            text = shared_.Get(index);
        } else if (type_ == "inlineStr" || type_ == "str") {
            text = DecodeSheetText(value_.text);
        } else {
            // Other values are passed on as stored, with no number format applied: 0.5 shown as
            // 50% in the sheet arrives as "0.5". Escapes are not decoded here.
            text = std::move(value_.text);
        }
        check_.Cell(number_, column_, text);
        // Empty cells get no entry, so a row made only of them has no cells and is dropped by
        // CellCheck::Row.
        if (!text.empty())
            row_.cells[column_] = std::move(text);
    }

    const SharedStrings& shared_;
    const ReaderLimits& limits_;
    RowSink& sink_;
    CellCheck check_;
    size_t cap_;
    size_t depth_ = 0, textDepth_ = 0;
    bool inSheet_ = false, inData_ = false, sawData_ = false, inRow_ = false, inCell_ = false;
    bool wanted_ = false, sawV_ = false, sawIs_ = false, inIs_ = false, inRun_ = false;
    std::string type_;
    size_t number_ = 0, column_ = 0;
    TableRow row_;
    TextRun value_;
};

// The first table of word/document.xml, in document order (an outer table comes before any
// table nested in it). Rows and cells may sit inside content controls or custom XML wrappers.
// A cell's text: paragraphs joined by line breaks, <w:br>/<w:cr> as line breaks, <w:tab> as a
// tab. Property elements (…Pr) carry tab stops, not text; deleted and moved-away text and the
// fallback copy of alternate content are left out.
class DocumentReader : public XmlHandler {
public:
    DocumentReader(const ReaderLimits& limits, RowSink& sink)
        : limits_(limits), sink_(sink), check_(limits, ColumnStyle::Numbers) {}
    bool foundTable = false;

    void Start(std::string_view local, const char** attrs) override {
        const Role parent = stack_.empty() ? Role::Outside : stack_.back();
        // The role of an element follows from its own name and the role of its parent, so the
        // stack alone tells where the parse is. Enter runs before the push, and an empty stack
        // therefore means the root.
        stack_.push_back(Enter(parent, local, attrs));
    }
    void End() override {
        const Role role = stack_.back();
        stack_.pop_back();
        if (role == Role::Cell)
            EndCell();
        else if (role == Role::Row)
            check_.Row(sink_, row_);
        else if (role == Role::Table)
            done = true;
    }
    void Text(std::string_view text) override {
        // expat reports character data only inside the root element, so the stack is not empty
        // here.
        if (stack_.back() != Role::Text || !collecting_)
            return;
        size_ += text.size();
        if (size_ > limits_.maxCellBytes) // the joined text only grows from here
            throw TooLong();
        // CellContent makes sure that a paragraph exists before it gives out the role Text.
        paragraphs_.back() += text;
    }

private:
    enum class Role {
        Outside,   // before the table
        Document,  // the root
        Body,      // document/body
        Table,     // the first table
        TableWrap, // a wrapper between the table and its rows
        Row,
        RowWrap, // a wrapper between a row and its cells
        RowProps,
        Cell,
        CellProps,
        Content, // an element inside a cell whose text counts
        Text,    // <w:t> inside a cell
        Skip,    // an element whose content does not count
    };

    // These elements may stand around rows or cells without being either. Start looks through
    // them, keeping the row or table they belong to.
    static bool Wrapper(std::string_view local) {
        return local == "sdt" || local == "sdtContent" || local == "customXml";
    }

    Role Enter(Role parent, std::string_view local, const char** attrs) {
        switch (parent) {
        case Role::Outside:
            if (stack_.empty())
                return local == "document" ? Role::Document : Role::Skip;
            [[fallthrough]];
        case Role::Document:
            if (parent == Role::Document && !sawBody_ && local == "body") {
                sawBody_ = true;
                return Role::Body;
            }
            return Role::Skip;
        case Role::Body:
            return LookForTable(local);
        case Role::Table:
        case Role::TableWrap:
            if (local == "tr") {
                // Rows are counted here, empty ones included, so error texts name the row as it
                // stands in the table.
                row_ = TableRow{++number_, {}};
                column_ = 0;
                sawRowProps_ = false;
                return Role::Row;
            }
            return Wrapper(local) ? Role::TableWrap : Role::Skip;
        case Role::Row:
            if (local == "trPr" && !sawRowProps_) {
                sawRowProps_ = true;
                sawGridBefore_ = false;
                return Role::RowProps;
            }
            // A row holds cells directly as well, so everything but its first trPr is treated as
            // inside a wrapper.
            [[fallthrough]];
        case Role::RowWrap:
            if (local == "tc") {
                span_ = 1;
                sawCellProps_ = false;
                // The column is already known here: it has been moved on by gridBefore and by the
                // spans of the cells to the left.
                collecting_ = sink_.Wants(column_);
                paragraphs_.clear();
                size_ = 0;
                return Role::Cell;
            }
            return Wrapper(local) ? Role::RowWrap : Role::Skip;
        case Role::RowProps:
            if (local == "gridBefore" && !sawGridBefore_) {
                sawGridBefore_ = true;
                // gridBefore is the number of grid columns left free before the first cell: with
                // 2, the first cell is column 2, which messages show as the third.
                column_ = ValOf(attrs, 0);
            }
            return Role::Skip;
        case Role::CellProps:
            if (local == "gridSpan" && !sawGridSpan_) {
                sawGridSpan_ = true;
                // A span of 0 would leave the next cell in the same column, so it counts as 1.
                span_ = std::max<size_t>(1, ValOf(attrs, 1));
            }
            return Role::Skip;
        case Role::Cell:
            if (local == "tcPr" && !sawCellProps_) {
                sawCellProps_ = true;
                sawGridSpan_ = false;
                return Role::CellProps;
            }
            [[fallthrough]];
        case Role::Content:
            // A table nested in the cell takes this path too. Its rows and cells become plain
            // Content, so its paragraphs turn into lines of the outer cell and no rows of their
            // own.
            return CellContent(local);
        case Role::Text:
        case Role::Skip:
            break;
        }
        return Role::Skip;
    }

    // Below body: the first table anywhere, in document order.
    Role LookForTable(std::string_view local) {
        if (foundTable)
            return Role::Skip;
        if (local == "tbl") {
            foundTable = true;
            return Role::Table;
        }
        // Any other element below body, such as a paragraph or a content control, is searched in
        // the same way.
        return Role::Body; // still looking inside
    }

    Role CellContent(std::string_view local) {
        // Skipping an element skips its whole subtree, since Enter answers Skip for children of
        // Skip. Inserted text has no rule here and therefore counts.
        if (local.ends_with("Pr") || local == "del" || local == "moveFrom" || local == "Fallback")
            return Role::Skip;
        if (local == "p") {
            paragraphs_.emplace_back();
            Grow(1);
            return Role::Content;
        }
        // Text() and the lines below use paragraphs_.back(), which needs at least one entry.
        if (paragraphs_.empty())
            paragraphs_.emplace_back();
        if (local == "t")
            return Role::Text;
        if (local == "tab" || local == "br" || local == "cr") {
            paragraphs_.back() += local == "tab" ? '\t' : '\n';
            Grow(1);
            return Role::Skip;
        }
        return Role::Content;
    }

    // Counts the single bytes that paragraphs, tabs and breaks add, so a wanted cell made of
    // nothing but those runs into the limit before EndCell joins it.
    void Grow(size_t n) {
        size_ += n;
        if (collecting_ && size_ > limits_.maxCellBytes + 1)
            throw TooLong();
    }

    // The fallback is used both when the attribute is absent and when it is no plain number.
    static size_t ValOf(const char** attrs, size_t fallback) {
        size_t v = 0;
        const char* text = AttrLocal(attrs, "val");
        return text && ParseSize(text, v) ? v : fallback;
    }

    SiteError TooLong() const {
        return SiteError(CellName(ColumnStyle::Numbers, number_, column_) + "的内容过长（超过" +
                         FormatLimit(limits_.maxCellBytes) + "）");
    }

    void EndCell() {
        if (collecting_) {
            std::string text;
            for (size_t i = 0; i < paragraphs_.size(); ++i)
                text += (i ? "\n" : "") + paragraphs_[i];
            check_.Cell(number_, column_, text);
            if (!text.empty())
                row_.cells[column_] = std::move(text);
        }
        // Switched off until the next cell asks the sink again.
        collecting_ = false;
        // Moves past the grid columns the cell covers: a cell at column 1 with a span of 3 puts
        // the next one at column 4, and its text belongs to column 1 alone. The cap keeps a huge
        // span from the file from running the column number over.
        column_ += std::min<size_t>(span_, 16384);
    }

    const ReaderLimits& limits_;
    RowSink& sink_;
    CellCheck check_;
    std::vector<Role> stack_;
    bool sawBody_ = false, sawRowProps_ = false, sawGridBefore_ = false;
    bool sawCellProps_ = false, sawGridSpan_ = false, collecting_ = false;
    size_t number_ = 0, column_ = 0, span_ = 1, size_ = 0;
    TableRow row_;
    std::vector<std::string> paragraphs_;
};

} // namespace

namespace {
// One count of readings for the whole process. Both numbers are used under the mutex only.
struct Turns {
    std::mutex m;
    std::condition_variable cv;
    size_t running = 0;
    size_t limit = 0; // 0: one per core
    size_t Limit() const {
        // hardware_concurrency() may return 0 when the number is unknown; at least one reading has
        // to be possible or all would wait in vain.
        return limit ? limit : std::max<size_t>(1, std::thread::hardware_concurrency());
    }
};
Turns& TheTurns() {
    static Turns turns;
    return turns;
}
} // namespace

ParseTurn::ParseTurn(const ReaderLimits& limits) {
    Turns& t = TheTurns();
    std::unique_lock lock(t.m);
    // The limit is worked out again at each wake-up, so a change by SetTurns reaches those already
    // waiting. When the time runs out the constructor throws, the destructor does not run, and a
    // turn that was not taken is not given back.
    if (!t.cv.wait_for(lock, std::chrono::milliseconds(limits.turnWaitMs),
                       [&] { return t.running < t.Limit(); }))
        throw SiteError("服务器正忙于读取其他文件，请稍后再试");
    ++t.running;
}

ParseTurn::~ParseTurn() {
    Turns& t = TheTurns();
    bool last = false;
    {
        std::lock_guard lock(t.m);
        // Decided under the lock, while the wake-up and the freeing of memory come after it, so
        // they do not hold up others who want a turn.
        last = --t.running == 0;
    }
    // One turn has come free, so one waiter is enough.
    t.cv.notify_one();
    // A large reading leaves freed pages in the heap; give them back while nothing reads.
    if (last)
        th::ReturnFreeMemory();
}

// A value of 0 goes back to one turn per core. A lower limit does not interrupt running readings;
// it only keeps new ones waiting until enough have ended.
void ParseTurn::SetTurns(size_t turns) {
    Turns& t = TheTurns();
    {
        std::lock_guard lock(t.m);
        t.limit = turns;
    }
    // A higher limit can let several waiters in at once.
    t.cv.notify_all();
}

// Rows count from 1 and columns from 0. Row 3, column 1 reads "第3行B列" with letters and "第3行第2列"
// with numbers.
std::string CellName(ColumnStyle style, size_t row, size_t column) {
    std::string r = "第" + std::to_string(row) + "行";
    if (style == ColumnStyle::Letters)
        return r + ColumnLetters(column) + "列";
    return r + "第" + std::to_string(column + 1) + "列";
}

void ReadXlsxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    // Declared first so that it is destroyed last: the buffers below are freed by then, and the
    // destructor can hand their pages back. The other two readers rely on the same order.
    ParseTurn turn(limits);
    ZipReader zip(bytes, kXlsxKind, limits.maxUnpackedBytes);
    if (!zip.Has("xl/workbook.xml") || !zip.Has("xl/_rels/workbook.xml.rels"))
        NotA(kXlsxKind);
    XmlBudget budget(limits, kXlsxKind);

    // The first sheet in workbook order, through the workbook's relationships.
    WorkbookReader workbook;
    ReadPart(zip, "xl/workbook.xml", kXlsxKind, budget, workbook);
    if (!workbook.found)
        NotA(kXlsxKind, "：工作簿中没有工作表");
    RelsReader rels(workbook.sheetId);
    ReadPart(zip, "xl/_rels/workbook.xml.rels", kXlsxKind, budget, rels);
    std::string sheetPart = rels.sheetPart, sharedPart = rels.sharedPart;
    // The name is empty when no relationship matched the id or its target climbed above the
    // package root.
    if (sheetPart.empty() || !zip.Has(sheetPart))
        NotA(kXlsxKind, "：找不到第一个工作表");
    // Falls back to the usual part name when the relationships do not mention the shared strings.
    if (sharedPart.empty() && zip.Has("xl/sharedStrings.xml"))
        sharedPart = "xl/sharedStrings.xml";

    SharedStrings shared;
    // A workbook may do without shared strings. The list then stays empty, and a wanted cell that
    // refers to it fails in SheetReader::EndCell.
    if (!sharedPart.empty() && zip.Has(sharedPart)) {
        SharedStringsReader reader(shared, limits);
        ReadPart(zip, sharedPart, kXlsxKind, budget, reader);
    }
    SheetReader sheet(shared, limits, sink);
    ReadPart(zip, sheetPart, kXlsxKind, budget, sheet);
}

void ReadDocxRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    ParseTurn turn(limits);
    ZipReader zip(bytes, kDocxKind, limits.maxUnpackedBytes);
    if (!zip.Has("word/document.xml"))
        NotA(kDocxKind);
    XmlBudget budget(limits, kDocxKind);
    DocumentReader document(limits, sink);
    ReadPart(zip, "word/document.xml", kDocxKind, budget, document);
    if (!document.foundTable)
        throw SiteError("文档中没有表格，请把题目填写在表格中");
}

void ReadCsvRows(std::string_view bytes, const ReaderLimits& limits, RowSink& sink) {
    ParseTurn turn(limits);
    // Left in place, the mark would become part of the first column's name, and an opening quote
    // after it would not be seen as the start of a quoted field.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    // Checked over the whole file before the first row goes out, so the sink gets no rows from a
    // file in another encoding.
    if (!ValidUtf8(bytes))
        throw SiteError("文件不是UTF-8编码，请在保存时选择“CSV UTF-8（逗号分隔）”格式");
    CellCheck check(limits, ColumnStyle::Numbers);
    size_t i = 0, number = 0;
    while (i < bytes.size()) {
        // Numbers count records, not lines of text: a quoted field with line breaks in it stays
        // within one row. Blank lines are counted too, though CellCheck does not pass them on.
        TableRow row{++number, {}};
        size_t column = 0;
        for (;;) { // one field
            std::string field;
            const bool wanted = sink.Wants(column);
            // A quote opens a quoted field only as its first character; further on in an unquoted
            // field it is ordinary text.
            if (i < bytes.size() && bytes[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= bytes.size())
                        throw SiteError(CellName(ColumnStyle::Numbers, number, column) +
                                        "的引号没有闭合");
                    if (bytes[i] == '"') {
                        // Inside quotes a doubled quote stands for one: "a""b" in quotes gives
                        // a"b. A single one closes the field.
                        if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                            if (wanted)
                                field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Only wanted columns are kept, so an ignored one costs no memory.
                    if (!wanted) {
                        ++i;
                        continue;
                    }
                    field += bytes[i++];
                    // Stops an overlong field while it is still growing. This call always throws,
                    // so the field is not added to the total twice.
                    if (field.size() > limits.maxCellBytes)
                        check.Cell(number, column, field);
                }
                // After the closing quote only a comma, a line break (LF or CR LF) or the end of
                // the file may follow.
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
                // A CR is dropped only right before a line feed or at the end of the file;
                // elsewhere it stays part of the field.
                if (lineEnd && stop > i && bytes[stop - 1] == '\r')
                    --stop;
                if (wanted)
                    field.assign(bytes.substr(i, stop - i));
                i = end;
            }
            if (wanted) {
                check.Cell(number, column, field);
                if (!field.empty())
                    row.cells[column] = std::move(field);
            }
            // A comma always opens another field, so "a," at the end of the file gives a second,
            // empty one.
            if (i < bytes.size() && bytes[i] == ',') {
                ++i;
                ++column;
                continue;
            }
            // Only a quoted field leaves a CR here; the unquoted branch has already stepped past
            // it.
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
        // Steps back over continuation bytes to the start of the last character, since a blank
        // such as the ideographic space is three bytes long.
        while (back > begin && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80)
            --back;
        // The blank has to reach exactly up to `end`, or it is not the last character.
        if (!IsBlank(s, back, len) || back + len != end)
            break;
        end = back;
    }
    return std::string(s.substr(begin, end - begin));
}

// Changes only A to Z and leaves bytes from 0x80 on alone, so UTF-8 text stays intact whatever the
// locale.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    // The size is compared first, as the subtraction would otherwise wrap round.
    return s.size() >= suffix.size() &&
           AsciiLower(s.substr(s.size() - suffix.size())) == AsciiLower(suffix);
}

HeaderTable::HeaderTable(std::string document, std::vector<Field> fields, DataRow onRow)
    : document_(std::move(document)), fields_(std::move(fields)), onRow_(std::move(onRow)) {}

bool HeaderTable::Wants(size_t column) const {
    // Before the header is known every column is wanted, because the names must be read to choose.
    // Afterwards the readers drop the other columns without keeping their text.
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
            // The key is lowered but the field names are not, so Field::names has to be given in
            // lower case for ASCII letters.
            auto field = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
                return std::find(f.names.begin(), f.names.end(), key) != f.names.end();
            });
            if (field == fields_.end()) {
                unknown_.push_back(name);
                continue;
            }
            size_t index = static_cast<size_t>(field - fields_.begin());
            // Two columns count as the same when they lead to the same field, even under different
            // names of it.
            if (seen[index])
                throw SiteError(document_ + "中有两个“" + field->label + "”列，请只保留一个");
            seen[index] = true;
            columnField_[column] = index;
        }
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].required && !seen[i])
                throw SiteError(document_ + "缺少“" + fields_[i].label + "”列");
        // Set only after the checks have passed. The numbering starts at the header's row, so
        // blank rows above it are not reported.
        haveHeader_ = true;
        lastNumber_ = row.number;
        return;
    }
    // Ordered like fields_, not like the columns; a field with no column or no text in this row
    // stays an empty string.
    std::vector<std::string> values(fields_.size());
    bool any = false;
    for (auto& [column, text] : row.cells) {
        auto field = columnField_.find(column);
        if (field == columnField_.end())
            continue;
        // Has to come before the move below, which leaves the text empty.
        any = any || !Trim(text).empty();
        values[field->second] = std::move(text);
    }
    // A row with only blanks in the known columns counts as empty. lastNumber_ stays as it was, so
    // the next filled row includes it in the gap.
    if (!any)
        return;
    // With 2 as the last row and 6 as this one, rows 3 to 5 are recorded. Empty rows at the end
    // are not recorded, as no later row follows them.
    if (row.number > lastNumber_ + 1)
        emptyRanges_.emplace_back(lastNumber_ + 1, row.number - 1);
    // Sheet rows may state numbers that go backwards; the maximum keeps such a row from making a
    // false gap.
    lastNumber_ = std::max(lastNumber_, row.number);
    onRow_(row.number, values);
}

// To be called after the reading has ended. A document with a header but no data rows passes
// without an error.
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

// Writes the ranges {3,5} and {8,8} as "3-5、8".
std::string RowList(const std::vector<std::pair<size_t, size_t>>& ranges) {
    // Limits the number of ranges shown, not of rows; a longer list ends with "等".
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
