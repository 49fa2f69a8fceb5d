// What the headless commands share: their words, the help switch and the password.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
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

// One headless command's words and password. options: each "--name" with the string its value
// goes to (preset for a default); every one must end up non-empty, and valid (when given) must
// accept the values, before the password is read. Returns -1 when the command may run, else
// the status to end with, its message written: 0 after the help (usage on out), 2 after a
// wrong command line, a password on it, or no password.
int ParseHeadlessCommand(const std::vector<std::string>& words,
                         const std::vector<std::pair<std::string, std::string*>>& options,
                         const std::string& usage, const std::function<bool()>& valid,
                         std::istream& in, std::ostream& out, std::ostream& err,
                         std::string& password);
} // namespace uploader
