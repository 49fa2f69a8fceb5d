// What the headless commands share: their words, the help switch and the password.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace uploader {
// "--name=value" becomes "--name" "value"; other words stay as they are.
std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args);
// "--help", "-h" or "help" among the words.
bool WantsHelp(const std::vector<std::string>& args);

// The password: VRAUPLOAD_PASSWORD when set, which is then taken out of the environment so
// that no child process (the transcoder) inherits it; else, when in is a terminal's standard
// input, typed after a prompt on err without echo; else one line of in. A trailing CR goes.
// False when there is none.
bool ReadPassword(std::istream& in, std::ostream& err, std::string& password);
} // namespace uploader
