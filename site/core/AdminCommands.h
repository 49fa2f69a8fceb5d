// The administrator's commands of winsvs.
#pragma once

#include "site/core/SiteConfig.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace site {

// "user set NAME [--rights upload|none] [--quota BYTES]", "user list",
// "examinees import FILE.csv", "schema". Password as one line of `in`.
int RunAdminCommand(const SiteConfig& config, const std::vector<std::string>& args,
                    std::istream& in, std::ostream& out, std::ostream& err);

} // namespace site
