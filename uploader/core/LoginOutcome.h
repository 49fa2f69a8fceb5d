// What the uploader says about a login outcome; shared by the login page and the headless
// commands.
#pragma once

#include "uploader/core/VraTypes.h"

#include <string>

namespace uploader {
// The message for a failed login (network error, failure, no rights); empty for the others.
std::string LoginFailureText(TNWLoginState state, const std::string& msg);
// The question asked when the server wants a newer uploader.
std::string UpgradeQuestionText();
// Where the update package is downloaded from (setting "vraupdateurl").
std::string UpdatePackageURL();
// The product's web address shown in the login page's footer (setting "vraproducturl").
std::string ProductURL();
} // namespace uploader
