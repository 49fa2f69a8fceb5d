/*
 * Turns a small table of example texts into the bytes of an .xlsx workbook. On the first call
 * SampleTemplateXlsx runs Build, which hands WorkbookBytes a function that fills the sheet column
 * by column from kColumns. Later calls get a copy of the kept result.
 */
#include "site/core/SampleTemplate.h"

#include "site/core/Workbook.h"

#include <xlsxwriter.h>

namespace site {
namespace {

// Describes a whole column, top to bottom; a null note leaves the header without a comment.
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

std::string Build() {
    return WorkbookBytes(
        [](lxw_workbook* workbook) {
            lxw_worksheet* sheet = workbook_add_worksheet(workbook, "题目");
            lxw_format* header = workbook_add_format(workbook);
            format_set_bold(header);
            format_set_bg_color(header, 0xDDEBF7);
            format_set_border(header, LXW_BORDER_THIN);
            lxw_format* body = workbook_add_format(workbook);
            // Without wrapping, the line breaks between the options would not show as separate
            // lines.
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
        },
        "无法生成模板示例");
}

} // namespace

// The static is initialized once even with several threads calling; if Build throws, the next call
// tries again.
std::string SampleTemplateXlsx() {
    // Built once: it never changes while the program runs.
    static const std::string sample = Build();
    return sample;
}

} // namespace site
