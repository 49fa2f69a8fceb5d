/*
 * Turns an uploaded CSV or XLSX file into a list of examinees. The extension picks the reader,
 * which feeds rows through a shared header table into a callback that trims, checks and collects
 * them. Bad input throws SiteError, while skipped rows become remarks.
 */
#include "site/core/ExamineeList.h"

#include "site/core/OfficeTable.h"
#include "site/core/OfficeZip.h"
#include "site/core/SiteError.h"

#include <unordered_map>

namespace site {

ExamineeList ReadExamineeList(std::string_view bytes, std::string_view fileName,
                              const ReaderLimits& limits) {
    const bool csv = office::EndsWithNoCase(fileName, ".csv");
    const bool xlsx = office::EndsWithNoCase(fileName, ".xlsx");
    if (!csv && !xlsx)
        throw SiteError("考生名单只能是 .csv 或 .xlsx 文件");
    // Checked before any parsing; a file of exactly the limit passes.
    if (bytes.size() > limits.maxFileBytes)
        throw SiteError("考生名单文件超过上限（" + office::FormatLimit(limits.maxFileBytes) + "）");

    ExamineeList list;
    std::vector<std::pair<size_t, size_t>> withoutLogin;
    std::unordered_map<std::string, size_t> rowOfLogin;
    office::HeaderTable table(
        "考生名单",
        {{"登录名", {"登录名", "login"}, true},
         {"姓名", {"姓名", "name"}, false},
         {"班级", {"班级", "class"}, false}},
        [&](size_t number, std::vector<std::string>& v) {
            ExamineeRow row{office::Trim(v[0]), office::Trim(v[1]), office::Trim(v[2])};
            if (row.login.empty()) {
                // Stored as a range of one row, first and last being equal.
                withoutLogin.emplace_back(number, number);
                return;
            }
            // emplace keeps the first row's number: a login in rows 3 and 9 is reported with both.
            auto [it, fresh] = rowOfLogin.emplace(row.login, number);
            if (!fresh)
                throw SiteError("登录名“" + row.login + "”重复：第" + std::to_string(it->second) +
                                "行和第" + std::to_string(number) + "行");
            list.rows.push_back(std::move(row));
        });
    if (csv)
        office::ReadCsvRows(bytes, limits, table);
    else
        office::ReadXlsxRows(bytes, limits, table);
    table.Finish(list.remarks);
    if (!withoutLogin.empty())
        list.remarks.push_back("第" + office::RowList(withoutLogin) + "行没有登录名，已跳过");
    // Also reached when every row lacked a login.
    if (list.rows.empty())
        throw SiteError("考生名单中没有考生");
    return list;
}

} // namespace site
