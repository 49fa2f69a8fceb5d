// The backend's command line for scripted set-up:
//   user set NAME [--rights upload|none] [--quota BYTES]   (password: one line of `in`)
//   user list
//   examinees import FILE.csv|FILE.xlsx
//   schema
//   sweep
#pragma once

#include "site/core/SiteConfig.h"

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace site {

// 0 on success; otherwise a message on err and a non-zero result, and nothing changed.
int RunAdminCommand(const SiteConfig& config, const std::vector<std::string>& args,
                    std::istream& in, std::ostream& out, std::ostream& err);

} // namespace site
