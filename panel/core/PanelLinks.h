// Dashboard links of the window, the maker's contact values and the optional branding.
#pragma once

#include <string>

namespace panel {

// The address label's rich text: an anchor to the dashboard link (firstuse 0) whose visible
// text is the address.
std::string IpLinkAnchor(const std::string& ip);
// The address label's hint.
std::string IpLinkHint(const std::string& ip);

// The Open Dashboard link for host: firstuse 1 the first time for this user (the marker
// "tessarhost" = "kelta" is then stored), else 0.
std::string OpenDashboardLink(const std::string& host);

// Values the window shows; settings with these defaults.
struct ContactInfo {
    std::string email;           // "supportemail"
    std::string website;         // "supportwebsite"
    std::string purchaseLink;    // "purchaselink"
    std::string purchaseCaption; // "purchasecaption"
    std::string adminLogin;      // "adminlogininfo": name, comma, blank, password
};
ContactInfo ContactFromSettings();

// Optional branding from "config.ini" in the program folder, section "BrandInfo".
struct TBrandInfo {
    std::string title;
    std::string website;
    std::string logo; // relative to the program folder
};
TBrandInfo LoadBrandInfo();

} // namespace panel
