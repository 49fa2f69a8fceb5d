#include "panel/core/DashboardLink.h"

#include "common/KeyValueUtility.h"
#include "panel/core/Provisioning.h"

namespace panel {
namespace {
std::string PercentEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::string DashboardToken() {
    return th::SettingOr(kDashboardTokenKey, std::string(kDefaultDashboardToken));
}

std::string DashboardLink(const std::string& host, int port, const std::string& token,
                          int firstUse) {
    return "http://" + host + ":" + std::to_string(port) +
           "/index.php?option=com_exams&task=dashboard.opn&token=" + PercentEncode(token) +
           "&firstuse=" + std::to_string(firstUse);
}

std::string DashboardLink(const std::string& host, int firstUse) {
    return DashboardLink(host, kWebPort, DashboardToken(), firstUse);
}

} // namespace panel
