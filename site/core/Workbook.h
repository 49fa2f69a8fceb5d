// A workbook written by libxlsxwriter into memory (through a temporary file, which goes
// whatever happens).
#pragma once

#include <functional>
#include <string>

struct lxw_workbook;

namespace site {

// The bytes of the workbook that fill() writes; SiteError(failed) when it cannot be made.
// fill may throw: the workbook is then closed and the exception goes on.
std::string WorkbookBytes(const std::function<void(lxw_workbook*)>& fill,
                          const std::string& failed);

} // namespace site
