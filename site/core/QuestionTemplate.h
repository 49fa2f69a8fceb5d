// Reads a teacher's question template (.xlsx or .docx) into questions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace site {

struct TemplateQuestion {
    int index = 0;                    // position in the template, from 0 (row order)
    std::string title;                // "题目"/"Question", required, trimmed
    std::string type;                 // "题型"/"Type", may be empty
    std::vector<std::string> options; // "选项"/"Options", one a line, blank lines dropped
    std::string answer;               // "答案"/"Answer"
    std::string analysis;             // "解析"/"Analysis"
    std::vector<std::string> media; // "媒体文件"/"Media": plain file names in the media folder
};

struct TemplateParse {
    std::vector<TemplateQuestion> questions;
    std::vector<std::string> remarks; // notes for the teacher (rows skipped because empty, etc.)
};

// Bounds for documents that come from outside.
struct ReaderLimits {
    size_t maxFileBytes = 64u << 20;      // the file itself
    size_t maxUnpackedBytes = 256u << 20; // all XML parts read, in total (zip bombs)
    size_t maxCellBytes = 64u << 10;      // one cell's text
    size_t maxRows = 100000;
    // XML elements in all parts read, in total: a small file of millions of empty elements
    // costs time and memory out of all proportion to its bytes.
    size_t maxElements = 4000000;
    // How long a reading waits for its turn while others run (one per core at once).
    int turnWaitMs = 20000;
};

// fileName decides the kind by its ending (.xlsx or .docx, any case); the content must be a
// ZIP with the parts of that kind. Throws SiteError with a message for the teacher.
TemplateParse ReadQuestionTemplate(std::string_view bytes, std::string_view fileName,
                                   const ReaderLimits& limits = {});

} // namespace site
