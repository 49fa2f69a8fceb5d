#include "panel/core/StateFolder.h"

#include "common/Tr.h"
#include "panel/core/BackupPlatform.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace panel {

std::string StateFolder(const std::string& programFolder) {
    return programFolder + "state/";
}

std::string EnsureStateFolder(const std::string& programFolder) {
    const std::string folder = StateFolder(programFolder);
    std::error_code ec;
    // A link (the package's, into /var/opt) counts when it leads to a folder.
    if (fs::is_directory(folder, ec))
        return folder;
    if (fs::create_directory(folder, ec)) {
        fs::permissions(folder, fs::perms::owner_all, ec);
        // Made by root in someone's program folder: theirs, so that their own backups can
        // still take the lock.
        Ownership owner;
        if (StatOwnership(programFolder, owner) == 0) {
            try {
                GiveOwner(folder, owner.uid, owner.gid);
            } catch (const std::system_error&) {
                // Stays root's: root's own runs work, as before.
            }
        }
    }
    if (!fs::is_directory(folder)) {
        if (!ec)
            ec = std::make_error_code(std::errc::not_a_directory);
        throw std::runtime_error(
            th::Format(th::Tr("Backup", "The folder %s cannot be made: %s").c_str(), folder.c_str(),
                       ec.message().c_str()));
    }
    return folder;
}

std::string LegacyStatePath(const std::string& programFolder, const std::string& name) {
    return programFolder + name;
}

} // namespace panel
