/*
 * Supplies the window's texts and links from the settings store and config.ini. Links are all
 * built by DashboardLink; the hint takes its website from ContactFromSettings. Apart from
 * OpenDashboardLink, which stores a marker on first use, the functions only read.
 */
#include "panel/core/PanelLinks.h"

#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/Tr.h"
#include "panel/core/DashboardLink.h"
#include "panel/core/IniFile.h"

#include <filesystem>

namespace panel {

std::string IpLinkAnchor(const std::string& ip) {
    return "<a href=\"" + DashboardLink(ip, 0) + "\">" + ip + "</a>";
}

std::string IpLinkHint(const std::string& ip) {
    return th::Format(TH_TR("panel", "Click to using IP %s to open the dashboard, for some IP may "
                                     "be only available in internal,")
                          .c_str(),
                      ip.c_str()) +
           "\n\r" +
           TH_TR("panel", " if you want to access by the outside, please choose the right IP. If "
                          "you don't know how, please visit: ") +
           ContactFromSettings().website + TH_TR("panel", " to know more.");
}

std::string OpenDashboardLink(const std::string& host) {
    int firstUse = 0;
    // An empty marker counts as first use. It is stored before the link is returned, so the next
    // call gives firstuse 0 even if the browser never opened.
    if (TNCRegistryKeyValue::GetKeyValue("tessarhost").empty()) {
        TNCRegistryKeyValue::SetKeyValue("tessarhost", "kelta", true);
        firstUse = 1;
    }
    return DashboardLink(host, firstUse);
}

ContactInfo ContactFromSettings() {
    ContactInfo c;
    c.email = th::SettingOr("supportemail", "support@tessarhost.example");
    c.website = th::SettingOr("supportwebsite", "https://www.tessarhost.example/");
    c.purchaseLink = th::SettingOr("purchaselink", "https://www.tessarhost.example/purchase");
    // This default is translated, so it follows the panel's language until a setting replaces it.
    c.purchaseCaption = th::SettingOr("purchasecaption", TH_TR("panel", "Purchase enquiries"));
    c.adminLogin = th::SettingOr("adminlogininfo", "admin, admin");
    return c;
}

TBrandInfo LoadBrandInfo() {
    TBrandInfo b;
    const std::string ini = th::ProgramFolder() + "config.ini";
    std::error_code ec;
    // With the error code, a failed check does not throw; a missing config.ini or a folder of that
    // name leaves the fields empty.
    if (!std::filesystem::is_regular_file(ini, ec))
        return b;
    // A missing key gives an empty string, so partial branding is possible.
    b.title = ReadIniValue(ini, "BrandInfo", "title");
    b.website = ReadIniValue(ini, "BrandInfo", "website");
    b.logo = ReadIniValue(ini, "BrandInfo", "logo");
    return b;
}

} // namespace panel
