// Started by root, the backend runs under the web server's account: the one whose files the
// web server serves and the backend writes under resources/userdata.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace site {

struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0; // its primary group
};

// The account the web server's workers use for this program folder (the launcher of the web
// server applies the same rule): the folder's owner, or www-data when root owns it or the
// owner has no name. Throws SiteError when that account is missing or is root.
ServiceAccount WebAccountFor(const std::string& programDir);

struct GivenTree {
    size_t changed = 0; // entries that got the new owner
    size_t skipped = 0; // links, special files and files with more than one name, left alone
};

// Gives the folder (created when missing) and every folder and file below it to uid:gid,
// modes unchanged. The account may have planted links and extra names in the tree: links are
// never followed, and a file with a second name, which may lie outside the tree, is left
// alone. Throws SiteError when the folder cannot be opened or an owner cannot be set.
GivenTree GiveTree(const std::string& folder, uid_t uid, gid_t gid);

// Switches the process for good to the account and its groups, each step checked: afterwards
// no id of the process is root, root cannot be regained, and the process is not dumpable, so
// other processes of the account cannot read its memory (which holds the database password).
// Call before any thread starts. Throws SiteError.
void DropTo(const ServiceAccount& account);

} // namespace site
