// Where the stack's files are in a Windows program folder (D:\exam\).
#include "panel/core/Provisioning.h"

namespace panel {
namespace {
std::string WithBackslash(std::string folder) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
    return folder;
}
} // namespace

std::string StackProgramPath(const std::string& programFolder, const std::string& program) {
    return WithBackslash(programFolder) + "bin\\" + program + ".exe";
}

std::string StackConfPath(const std::string& programFolder, const std::string& file) {
    return WithBackslash(programFolder) + "conf\\" + file;
}

// The configuration files take "/" between the names: D:\exam\ gives D:/exam.
std::string RootPath(const std::string& programFolder) {
    std::string root = programFolder;
    for (char& c : root)
        if (c == '\\')
            c = '/';
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace panel
