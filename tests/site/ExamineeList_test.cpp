/*
 * Runs lists of examinees, as CSV text or as workbooks built in memory, through ReadExamineeList
 * and compares the outcome with literal expectations. Accepted lists are flattened to one string
 * per row and checked together with their remarks; refused ones must throw a SiteError with
 * exactly the expected text. The messages are part of the contract, including the row and column
 * numbers in them, which count from 1 with the header as row 1.
 */
#include "site/core/ExamineeList.h"
#include "site/core/SiteError.h"

#include "tests/site/OfficeFixtures.h"

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

// "login|name|class" per row.
std::vector<std::string> Render(const site::ExamineeList& list) {
    std::vector<std::string> out;
    for (const auto& r : list.rows)
        out.push_back(r.login + "|" + r.name + "|" + r.className);
    return out;
}

// The extension of fileName, not the content, decides how bytes are read. The remarks must match
// in text and order.
struct ListCase {
    const char* name;
    std::string bytes;
    const char* fileName;
    std::vector<std::string> rows;
    std::vector<std::string> remarks;
};

TEST(ExamineeList, ReadsRows) {
    const std::vector<ListCase> cases = {
        {"csv with BOM, CRLF and quotes",
         "\xEF\xBB\xBF登录名,姓名,班级\r\n"
         "s001,张三,\"高一(1)班\"\r\n"
         "\"s002\",\"Li, \"\"Lee\"\" Si\",\"two\r\nlines\"\r\n",
         "list.csv",
         {"s001|张三|高一(1)班", "s002|Li, \"Lee\" Si|two\r\nlines"},
         {}},
        {"csv with LF, headers in any order, padded and case-blind",
         " CLASS ,Name,  login\n1班, Amy , a1 \n2班,Bob,b2",
         "LIST.CSV",
         {"a1|Amy|1班", "b2|Bob|2班"},
         {}},
        {"csv with only the login column and a blank line",
         "Login\nx1\n\nx2\n\n",
         "l.csv",
         {"x1||", "x2||"},
         {"第3行是空行，已跳过"}},
        {"rows without a login are skipped and named",
         "登录名,姓名,备注\n,无名,\nk1,有名,\n ,又无名,x\n",
         "l.csv",
         {"k1|有名|"},
         {"未识别的列已忽略：“备注”", "第2、4行没有登录名，已跳过"}},
        {"xlsx first sheet",
         Xlsx(Cells(1, {"姓名", "登录名"}) + Cells(2, {"王五", "w5"}) +
              XRow(3, Is("B3", "n7") + Num("C3", "3"))),
         "list.xlsx",
         {"w5|王五|", "n7||"},
         {}},
    };
    // A SiteError becomes a failure of its own case, so the remaining cases still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto list = site::ReadExamineeList(c.bytes, c.fileName);
            EXPECT_EQ(Render(list), c.rows);
            EXPECT_EQ(list.remarks, c.remarks);
        } catch (const site::SiteError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(ExamineeList, RefusesBadLists) {
    site::ReaderLimits tinyCell;
    // The limit is inclusive: the header passes and the 10 bytes of 1234567890 do not, so the
    // error points at row 2.
    tinyCell.maxCellBytes = 9; // the header 登录名 is 9 bytes
    const struct {
        const char* name;
        std::string bytes;
        const char* fileName;
        const char* expected;
        site::ReaderLimits limits;
    } cases[] = {
        {"missing login header", "姓名,班级\n张三,1班\n", "l.csv", "考生名单缺少“登录名”列", {}},
        {"duplicate login names both rows",
         "登录名\na\nb\n a \n",
         "l.csv",
         "登录名“a”重复：第2行和第4行",
         {}},
        {"duplicate login in xlsx",
         Xlsx(Cells(1, {"Login"}) + Cells(2, {"a"}) + Cells(9, {"a"})),
         "l.xlsx",
         "登录名“a”重复：第2行和第9行",
         {}},
        {"unclosed quote", "登录名,姓名\na,\"open\n", "l.csv", "第2行第2列的引号没有闭合", {}},
        {"text after a closing quote",
         "登录名,姓名\na,\"x\"y\n",
         "l.csv",
         "第2行第2列格式错误：引号后面只能是逗号或换行",
         {}},
        {"not UTF-8 (saved as GBK)",
         "\xB5\xC7\xC2\xBC\xC3\xFB\nabc\n",
         "l.csv",
         "文件不是UTF-8编码，请在保存时选择“CSV UTF-8（逗号分隔）”格式",
         {}},
        {"cell over its limit", "登录名,姓名\na,1234567890\n", "l.csv",
         "第2行第2列的内容过长（超过9 字节）", tinyCell},
        {"header only", "登录名,姓名\r\n", "l.csv", "考生名单中没有考生", {}},
        {"empty file", "", "l.csv", "考生名单是空的", {}},
        {"other file kind", "登录名\na\n", "l.txt", "考生名单只能是 .csv 或 .xlsx 文件", {}},
        {"csv renamed to .xlsx", "登录名\na\n", "l.xlsx", "文件不是有效的Excel工作簿（.xlsx）", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in place when nothing is thrown, so a list accepted by mistake shows up as a
        // mismatch.
        std::string message = "(no error)";
        try {
            site::ReadExamineeList(c.bytes, c.fileName, c.limits);
        } catch (const site::SiteError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.expected);
    }
}

} // namespace
