// Small real .xlsx/.docx documents for the reader tests, zipped with minizip.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

namespace fixtures {

// One entry of the archive, given uncompressed. With lyingSize set, claimedSize goes into the
// header in place of the real size; otherwise it is ignored.
struct Part {
    std::string name;
    std::string data;
    // Raw entries only: the uncompressed size the header claims.
    bool lyingSize = false;
    unsigned long claimedSize = 0;
};

// Negative window bits give a bare deflate stream without the zlib header and trailer, which is
// the form a zip entry holds.
inline std::string RawDeflate(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the upper limit for a one-pass compression, so a single deflate call with
    // Z_FINISH has room to end the stream. The spare bytes are cut off by total_out.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Builds the archive in a temporary file, because minizip opens it by path, then returns its bytes
// and removes the file.
inline std::string Zip(const std::vector<Part>& parts) {
    std::string path = (std::filesystem::temp_directory_path() / "th-fixture-XXXXXX").string();
    // mkstemp creates the file and writes the unique name over the X characters, hence the
    // writable buffer. The descriptor isn't needed after that.
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    close(fd);
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    for (const Part& p : parts) {
        zip_fileinfo info{};
        if (p.lyingSize) {
            std::string raw = RawDeflate(p.data);
            // The final 1 selects raw mode: minizip stores the bytes as they are and can't know
            // their uncompressed size or checksum, so both are handed over on closing.
            zipOpenNewFileInZip2(zf, p.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 Z_DEFLATED, Z_BEST_COMPRESSION, 1);
            zipWriteInFileInZip(zf, raw.data(), static_cast<unsigned>(raw.size()));
            // The checksum is taken over the uncompressed data and is correct, so the size is the
            // only false value in the entry.
            uLong crc = crc32(0, reinterpret_cast<const Bytef*>(p.data.data()),
                              static_cast<uInt>(p.data.size()));
            zipCloseFileInZipRaw(zf, p.claimedSize, crc);
        } else {
            zipOpenNewFileInZip(zf, p.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_BEST_COMPRESSION);
            zipWriteInFileInZip(zf, p.data.data(), static_cast<unsigned>(p.data.size()));
            zipCloseFileInZip(zf);
        }
    }
    // Closing writes the central directory, so the file must not be read back before this.
    zipClose(zf, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

// --- .xlsx -----------------------------------------------------------------------------------

inline std::string Esc(const std::string& s) {
    // Covers element text only. Quotes pass through unchanged, so the result isn't fit for an
    // attribute value.
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// Inline string, shared string index, number.
inline std::string Is(const std::string& ref, const std::string& text) {
    // xml:space keeps leading and trailing blanks, which padding tests depend on.
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + Esc(text) +
           "</t></is></c>";
}
// The index counts from 0 through the items passed as sharedSi to XlsxParts.
inline std::string Ss(const std::string& ref, int index) {
    return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}
// A cell without a type attribute is a number. The value is a string so that the caller fixes its
// exact spelling.
inline std::string Num(const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\"><v>" + value + "</v></c>";
}
// The number is written explicitly, so a sheet can skip rows, such as 9 straight after 2.
inline std::string XRow(int r, const std::string& cells) {
    return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
}

constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Takes finished XRow output and inserts it unescaped.
inline std::string SheetXml(const std::string& rows) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMain +
           "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// A workbook whose first sheet (in workbook order) is `rows`; a decoy sheet comes second in
// the workbook but first in the part names, so a reader that guesses by name fails.
inline std::vector<Part> XlsxParts(const std::string& rows, const std::string& sharedSi = "") {
    // The first sheet is found only by following rId7 to sheet2.xml. Its sheetId is the higher
    // one, so sorting by that id also ends at the decoy.
    std::string wb = std::string("<workbook xmlns=\"") + kMain + "\" xmlns:r=\"" + kRel +
                     "\"><sheets><sheet name=\"题目\" sheetId=\"2\" r:id=\"rId7\"/>"
                     "<sheet name=\"Decoy\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    // The targets come in two forms, relative to xl/ and absolute from the package root, and a
    // reader has to resolve both.
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId7\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
        "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
    std::vector<Part> parts{
        {"[Content_Types].xml", "<Types/>"},
        {"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", rels},
        {"xl/worksheets/sheet1.xml",
         SheetXml(XRow(1, Is("A1", "题目")) + XRow(2, Is("A2", "decoy")))},
        {"xl/worksheets/sheet2.xml", SheetXml(rows)},
    };
    // Without shared strings the part is left out although the relationships still name it, so a
    // reader must cope with its absence.
    if (!sharedSi.empty())
        parts.push_back({"xl/sharedStrings.xml",
                         std::string("<sst xmlns=\"") + kMain + "\">" + sharedSi + "</sst>"});
    return parts;
}

inline std::string Xlsx(const std::string& rows, const std::string& sharedSi = "") {
    return Zip(XlsxParts(rows, sharedSi));
}

// A row of inline strings from column A on.
inline std::string Cells(int r, const std::vector<std::string>& texts) {
    std::string cells;
    // An empty text writes no cell but still uses up its column: {"a", "", "c"} in row 1 gives A1
    // and C1. The one-letter column limits a row to 26 texts.
    for (size_t i = 0; i < texts.size(); ++i)
        if (!texts[i].empty())
            cells += Is(std::string(1, static_cast<char>('A' + i)) + std::to_string(r), texts[i]);
    return XRow(r, cells);
}

// --- .docx -----------------------------------------------------------------------------------

// A cell; each line of text becomes a paragraph.
inline std::string Tc(const std::string& text, const std::string& props = "") {
    // props is raw XML placed ahead of the paragraphs, where cell properties belong. Empty text
    // still yields one empty paragraph, since the loop writes before it tests for the end.
    std::string out = "<w:tc>" + props;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        out += "<w:p><w:r><w:t xml:space=\"preserve\">" + Esc(line) + "</w:t></w:r></w:p>";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out + "</w:tc>";
}
// Plain strings are wrapped by Tc, while a string that already starts as a cell is used unchanged,
// so cells with properties can be mixed with simple ones.
inline std::string Tr(const std::vector<std::string>& cells) {
    std::string out = "<w:tr>";
    for (const auto& c : cells)
        out += c.starts_with("<w:tc>") ? c : Tc(c);
    return out + "</w:tr>";
}
// Expects rows already built by Tr.
inline std::string Tbl(const std::vector<std::string>& rows) {
    std::string out = "<w:tbl><w:tblPr/>";
    for (const auto& r : rows)
        out += r;
    return out + "</w:tbl>";
}

// body is raw XML, such as the output of Tbl, so any plain text in it must be escaped beforehand.
inline std::string Docx(const std::string& body) {
    return Zip({{"[Content_Types].xml", "<Types/>"},
                {"word/document.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://"
                 "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                     body + "</w:body></w:document>"}});
}

} // namespace fixtures
