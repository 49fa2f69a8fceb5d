// The link that opens the exam dashboard in the browser.
#pragma once

#include <string>

namespace panel {

// The dashboard token is a setting; this is its default, the same in every installation.
inline constexpr const char* kDashboardTokenKey = "dashboardtoken";
inline constexpr const char* kDefaultDashboardToken = "c7f05e19ab3d6e82f4a0c95d17be3a6c";

// The token from the settings store, or the default.
std::string DashboardToken();

// http://<host>:<port>/index.php?option=com_exams&task=dashboard.opn&token=<token>&firstuse=<n>
// The token is percent-encoded where it holds other than unreserved URL characters, so a
// setting cannot add parameters to the link.
std::string DashboardLink(const std::string& host, int port, const std::string& token,
                          int firstUse);
// The same with the web port 5858 and the token of the settings store.
std::string DashboardLink(const std::string& host, int firstUse);

} // namespace panel
