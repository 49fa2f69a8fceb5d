// libFuzzer entry: outside documents into the template and examinee-list readers. The first
// byte picks the reader and how the rest arrives: as the whole file, or as one XML part that
// is packed into an otherwise sound .xlsx/.docx (so the XML readers are reached at once).
// Only the readers' own refusals (SiteError) may come out.
#include "site/core/ExamineeList.h"
#include "site/core/QuestionTemplate.h"
#include "site/core/SiteError.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace {

void Put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, unsigned long v) {
    Put16(s, v & 0xFFFF);
    Put16(s, (v >> 16) & 0xFFFF);
}

// A ZIP of stored (uncompressed) entries.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string out, central;
    for (const auto& [name, data] : parts) {
        const unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        const unsigned long offset = out.size();
        std::string header;
        Put16(header, 20); // version needed
        Put16(header, 0);  // flags
        Put16(header, 0);  // stored
        Put32(header, 0);  // time, date
        Put32(header, crc);
        Put32(header, data.size());
        Put32(header, data.size());
        Put16(header, static_cast<unsigned>(name.size()));
        Put16(header, 0); // extra
        Put32(out, 0x04034b50);
        out += header + name + data;
        Put32(central, 0x02014b50);
        Put16(central, 20); // made by
        central += header;
        Put16(central, 0); // comment
        Put32(central, 0); // disk, internal attributes
        Put32(central, 0); // external attributes
        Put32(central, offset);
        central += name;
    }
    const unsigned long at = out.size();
    out += central;
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, static_cast<unsigned>(parts.size()));
    Put16(out, static_cast<unsigned>(parts.size()));
    Put32(out, central.size());
    Put32(out, at);
    Put16(out, 0);
    return out;
}

const char* kWorkbook =
    "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
    "</workbook>";
const char* kRels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"worksheets/s.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"t/sharedStrings\" Target=\"sharedStrings.xml\"/>"
    "</Relationships>";
const char* kSheetOfShared =
    "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\">"
    "<v>1</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\" t=\"s\"><v>3</v>"
    "</c></row></sheetData></worksheet>";
const char* kShared = "<sst><si><t>题目</t></si><si><t>答案</t></si><si><t>Q</t></si>"
                      "<si><t>A</t></si></sst>";

std::string Xlsx(const std::string& sheet, const std::string& shared) {
    return StoredZip({{"xl/workbook.xml", kWorkbook},
                      {"xl/_rels/workbook.xml.rels", kRels},
                      {"xl/worksheets/s.xml", sheet},
                      {"xl/sharedStrings.xml", shared}});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    site::ReaderLimits limits;
    limits.maxElements = 200000; // keeps each run short; the rule is the same
    try {
        switch (data[0] % 7) {
        case 0:
            site::ReadQuestionTemplate(rest, "t.xlsx", limits);
            break;
        case 1:
            site::ReadQuestionTemplate(rest, "t.docx", limits);
            break;
        case 2:
            site::ReadExamineeList(rest, "t.csv", limits);
            break;
        case 3:
            site::ReadExamineeList(rest, "t.xlsx", limits);
            break;
        case 4:
            site::ReadQuestionTemplate(Xlsx(rest, kShared), "t.xlsx", limits);
            break;
        case 5:
            site::ReadQuestionTemplate(Xlsx(kSheetOfShared, rest), "t.xlsx", limits);
            break;
        case 6:
            site::ReadQuestionTemplate(StoredZip({{"word/document.xml", rest}}), "t.docx", limits);
            break;
        }
    } catch (const site::SiteError&) {
    }
    return 0;
}
