// Reads an examinee list (.csv or .xlsx) into login, name and class rows.
#pragma once

#include "site/core/QuestionTemplate.h"

#include <string>
#include <string_view>
#include <vector>

namespace site {

struct ExamineeRow {
    std::string login, name, className;
};

struct ExamineeList {
    std::vector<ExamineeRow> rows;
    std::vector<std::string> remarks;
};

// CSV (UTF-8, optional BOM, comma separated, RFC 4180 quotes, CRLF or LF) or .xlsx (first
// sheet): a header row with "登录名"/"Login" required, "姓名"/"Name" and "班级"/"Class" optional,
// any order. Rows without a login are skipped with a remark; a repeated login is an error.
ExamineeList ReadExamineeList(std::string_view bytes, std::string_view fileName,
                              const ReaderLimits& limits = {});

} // namespace site
