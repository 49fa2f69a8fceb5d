// The dashboard's page, script and style sheet, built into the program from site/web.
#pragma once

#include <string>
#include <string_view>

namespace site {

// The file's bytes and its content type; empty when there is no such asset.
std::string_view DashboardAsset(const std::string& name, std::string& contentType);

} // namespace site
