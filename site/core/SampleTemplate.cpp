/*
 * Writes a small Excel workbook from a constant table and hands out its bytes. SampleTemplateXlsx
 * calls Build on first use and keeps the result; Build has libxlsxwriter write to a temporary
 * file, reads that back and leaves its removal to TempFile. The failures it checks for all end in
 * the same SiteError message.
 */
#include "site/core/SampleTemplate.h"

#include "site/core/SiteError.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <xlsxwriter.h>

namespace site {
namespace {

struct SampleCell {
    const char* header;
    double width;
    const char* note; // shown on the header cell
    const char* audio;
    const char* video;
};

constexpr SampleCell kColumns[] = {
    {"题目", 40, "必填。每行一道题。", "听录音，选择说话人要去的地方。",
     "观看视频，实验中的溶液最后变成了什么颜色？"},
    {"题型", 10, nullptr, "单选题", "单选题"},
    {"选项", 24, "每个选项占一行（单元格内按 Alt+Enter 换行）。", "A. 图书馆\nB. 体育馆\nC. 食堂",
     "A. 红色\nB. 蓝色\nC. 无色"},
    {"答案", 8, nullptr, "A", "B"},
    {"解析", 30, nullptr, "录音中说“我去图书馆还书”。", "加入试剂后溶液由无色变为蓝色。"},
    {"媒体文件", 24, "只填媒体文件夹中的文件名，不带路径；多个文件用分号（;）分隔。", "听力1.mp3",
     "实验1.mp4"},
};

// Removes the temporary file whatever happens.
struct TempFile {
    // Stays empty until the file exists, so a failed mkstemps leaves nothing to delete.
    std::string path;
    ~TempFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

std::string Build() {
    const std::string failed = "无法生成模板示例";
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        throw SiteError(failed);
    TempFile file;
    std::string pattern = (dir / "th-sample-XXXXXX.xlsx").string();
    // The 5 is the length of ".xlsx", which stands after the six X. mkstemps fills in the X inside
    // pattern itself, so the real name is known only after this call.
    int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0)
        throw SiteError(failed);
    file.path = pattern;
    ::close(fd);

    std::string tmpdir = dir.string();
    lxw_workbook_options options{};
    options.tmpdir = tmpdir.data();
    lxw_workbook* workbook = workbook_new_opt(file.path.c_str(), &options);
    if (!workbook)
        throw SiteError(failed);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "题目");
    lxw_format* header = workbook_add_format(workbook);
    format_set_bold(header);
    format_set_bg_color(header, 0xDDEBF7);
    format_set_border(header, LXW_BORDER_THIN);
    lxw_format* body = workbook_add_format(workbook);
    format_set_text_wrap(body);
    format_set_align(body, LXW_ALIGN_VERTICAL_TOP);
    format_set_border(body, LXW_BORDER_THIN);

    lxw_col_t col = 0;
    for (const SampleCell& c : kColumns) {
        worksheet_set_column(sheet, col, col, c.width, nullptr);
        worksheet_write_string(sheet, 0, col, c.header, header);
        if (c.note)
            worksheet_write_comment(sheet, 0, col, c.note);
        worksheet_write_string(sheet, 1, col, c.audio, body);
        worksheet_write_string(sheet, 2, col, c.video, body);
        ++col;
    }
    worksheet_freeze_panes(sheet, 1, 0);
    // Closing writes the file and frees the workbook with its sheet and formats, so none of them
    // may be used after this line.
    if (workbook_close(workbook) != LXW_NO_ERROR)
        throw SiteError(failed);

    std::ifstream in(file.path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw SiteError(failed);
    if (bytes.empty())
        throw SiteError(failed);
    return bytes;
}

} // namespace

// If Build throws, the static stays unset and the next call tries again; callers arriving together
// wait for one build. Each gets its own copy of the bytes.
std::string SampleTemplateXlsx() {
    // Built once: it never changes while the program runs.
    static const std::string sample = Build();
    return sample;
}

} // namespace site
