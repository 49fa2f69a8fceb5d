// Errors of the exam site that carry a text meant for the person who caused them.
#pragma once

#include <stdexcept>
#include <string>

namespace site {

// The message is safe to show to the client or the administrator as it stands.
class SiteError : public std::runtime_error {
public:
    explicit SiteError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace site
