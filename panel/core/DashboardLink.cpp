/*
 * Builds the browser link to the dashboard. The short overload fills in kWebPort and the stored or
 * default token, then calls the long one, which does the formatting.
 */
#include "panel/core/DashboardLink.h"

#include "common/KeyValueUtility.h"
#include "common/Text.h"
#include "panel/core/Provisioning.h"

namespace panel {
std::string DashboardToken() {
    return th::SettingOr(kDashboardTokenKey, std::string(kDefaultDashboardToken));
}

std::string DashboardLink(const std::string& host, int port, const std::string& token,
                          int firstUse) {
    // Only the token is encoded, so "a&b" travels as "a%26b"; host goes in as given.
    return "http://" + host + ":" + std::to_string(port) +
           "/index.php?option=com_exams&task=dashboard.opn&token=" + th::PercentEncode(token) +
           "&firstuse=" + std::to_string(firstUse);
}

std::string DashboardLink(const std::string& host, int firstUse) {
    return DashboardLink(host, kWebPort, DashboardToken(), firstUse);
}

} // namespace panel
