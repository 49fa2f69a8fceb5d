// Random tokens and the comparison of secrets, for sessions, grants and file names alike.
#pragma once

#include <cstddef>
#include <string>

namespace site {

// `length` characters [a-z0-9] from the system's random source; throws SiteError when there is
// none.
std::string RandomToken(size_t length);
bool TokenShape(const std::string& s, size_t length); // what RandomToken(length) gives
// Equal and not empty, compared in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

} // namespace site
