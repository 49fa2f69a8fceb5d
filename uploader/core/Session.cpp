/*
 * Holds the base address, session token and HTTP client that the whole process shares. Address and
 * token sit behind one mutex and are handed out as copies, so a caller keeps its value when
 * another thread changes them. TaskURL builds on BaseURL and so follows the latest SetBaseURL.
 */
#include "uploader/core/Session.h"

#include "common/KeyValueUtility.h"
#include "uploader/core/HttpClient.h"

#include <mutex>
#include <optional>

namespace uploader {
namespace {
std::mutex gMutex;
std::optional<std::string> gBaseURL;
std::string gSessionToken;

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}
} // namespace

// The setting is read only when no address is stored yet; after SetBaseURL or a first successful
// read the stored value wins.
std::string BaseURL() {
    std::lock_guard lock(gMutex);
    if (!gBaseURL)
        gBaseURL = WithSlash(th::SettingOr("vracloudroot", "https://exam.example.com/"));
    return *gBaseURL;
}

void SetBaseURL(const std::string& url) {
    std::lock_guard lock(gMutex);
    gBaseURL = WithSlash(url);
}

std::string BaseURLFromTyped(const std::string& typed) {
    std::string url = typed;
    if (url.find("://") == std::string::npos)
        url = "http://" + url;
    return WithSlash(url);
}

std::string TaskURL(const std::string& task) {
    return BaseURL() + "index.php?option=com_exams&task=" + task + "&format=raw";
}

std::shared_ptr<HttpClient> TNwSessionInfo::httpClient() {
    // Never destroyed: worker threads and the keep-alive may still use it while the process
    // exits.
    static auto* client = new std::shared_ptr<HttpClient>(
        std::make_shared<HttpClient>(HttpClient::Options::FromSettings()));
    return *client;
}

std::string TNwSessionInfo::sessionToken() const {
    std::lock_guard lock(gMutex);
    return gSessionToken;
}

void TNwSessionInfo::setSessionToken(const std::string& token) {
    std::lock_guard lock(gMutex);
    gSessionToken = token;
}

TNwSessionInfo& SessionInfo() {
    static TNwSessionInfo info;
    return info;
}
} // namespace uploader
