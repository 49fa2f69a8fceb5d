// Examinees stored by their login value: new ones added, known ones given the list's name and
// class. One place for the dashboard's import and the command line's.
#pragma once

#include "site/core/Database.h"
#include "site/core/ExamineeList.h"

#include <cstdint>
#include <vector>

namespace site {

struct ExamineeCounts {
    int64_t added = 0, changed = 0, unchanged = 0;
};

// Runs in the caller's transaction. Throws SiteError naming the first row whose values are
// too long for the table; the caller's rollback then leaves every row as it was.
ExamineeCounts StoreExaminees(DbConnection& c, const std::vector<ExamineeRow>& rows);

} // namespace site
