/*
 * Writes examinee rows one upsert at a time on the caller's connection and sorts each into added,
 * changed or unchanged by the affected-row count the statement returns.
 */
#include "site/core/Examinees.h"

#include "site/core/SiteError.h"

namespace site {

ExamineeCounts StoreExaminees(DbConnection& c, const std::vector<ExamineeRow>& rows) {
    ExamineeCounts counts;
    for (const auto& row : rows) {
        // size() counts bytes, not characters: a name of 100 three-byte UTF-8 characters is 300
        // and is refused. Earlier rows have already been written by then.
        if (row.login.size() > 128 || row.name.size() > 255 || row.className.size() > 255)
            throw SiteError("examinee \"" + row.login.substr(0, 128) +
                            "\": login over 128 or name/class over 255 bytes");
        uint64_t n = c.Exec("INSERT INTO examinees (login, name, class_name) VALUES (?, ?, ?)"
                            " ON DUPLICATE KEY UPDATE name = VALUES(name),"
                            " class_name = VALUES(class_name)",
                            {row.login, row.name, row.className});
        // 1: inserted, 2: changed, 0: the same values again
        if (n == 1)
            ++counts.added;
        else if (n == 2)
            ++counts.changed;
        else
            ++counts.unchanged;
    }
    return counts;
}

} // namespace site
