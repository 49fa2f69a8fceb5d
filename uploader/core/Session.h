// Process-wide session state of the uploader: the base address of the exam web application,
// the one HTTP client and the session token of the latest login.
#pragma once

#include <memory>
#include <string>

namespace uploader {
class HttpClient;

// The base address, always ending in "/". Starts as the cloud site's root (a setting).
std::string BaseURL();
void SetBaseURL(const std::string& url); // adds the trailing "/" when missing
// The address a login uses for what the user typed: "http://" in front when it holds no
// "://", and a trailing "/". Nothing else is changed.
std::string BaseURLFromTyped(const std::string& typed);
// The address of a web application task: BaseURL + "index.php?option=com_exams&task=" + task
// + "&format=raw".
std::string TaskURL(const std::string& task);

// The process-wide session record. Safe to use from any thread.
class TNwSessionInfo {
public:
    // The one HTTP client of the process, created on first use with the timeouts of the
    // settings; it lives until the process ends.
    std::shared_ptr<HttpClient> httpClient();
    std::string sessionToken() const;
    void setSessionToken(const std::string& token);
};
TNwSessionInfo& SessionInfo();
} // namespace uploader
