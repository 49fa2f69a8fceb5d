// Where the stack's files are in a Linux program folder.
#include "panel/core/Provisioning.h"

namespace panel {

std::string StackProgramPath(const std::string& programFolder, const std::string& program) {
    return programFolder + "bin/" + program;
}

std::string StackConfPath(const std::string& programFolder, const std::string& file) {
    return programFolder + "conf/" + file;
}

// Linux paths already use '/'; a backslash is an ordinary character of a name there and
// stays as it is.
std::string RootPath(const std::string& programFolder) {
    std::string root = programFolder;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace panel
