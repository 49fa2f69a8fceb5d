#include "site/core/ServiceSettings.h"

#include "site/core/SiteError.h"

#include <arpa/inet.h>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

namespace site {
namespace {

// A missing file is an error, not an empty set of settings; a file holding {} is enough to get the
// defaults. Library exceptions become SiteError so that the message carries the path.
nlohmann::json ReadJson(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw SiteError("cannot read " + path);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw SiteError(path + ": " + e.what());
    }
    if (!j.is_object())
        throw SiteError(path + ": not a JSON object");
    return j;
}

// "a.b.c.d:port" into its parts.
void SplitAddress(const std::string& text, const std::string& what, std::string& host, int& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw SiteError(what + " must be address:port, not \"" + text + "\"");
    host = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1)
        throw SiteError(what + ": \"" + host + "\" is not an IPv4 address");
    char* end = nullptr;
    long v = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
    // For an empty port v is -1, so the test stops at v < 1 and never reads through end, which is
    // still null then. For "80x" v is 80 but end points at the x, so it is refused.
    if (v < 1 || v > 65535 || *end != '\0')
        throw SiteError(what + ": \"" + p + "\" is not a port");
    port = static_cast<int>(v);
}

template <typename T>
T Positive(const nlohmann::json& j, const std::string& path, const char* key, T def) {
    if (!j.contains(key))
        return def;
    const auto& v = j[key];
    // Whole numbers from 0 up are read as unsigned, negative ones as signed.
    const bool positive = v.is_number_unsigned() ? v.get<unsigned long long>() > 0
                                                 : v.is_number_integer() && v.get<long long>() > 0;
    if (!positive)
        throw SiteError(path + ": \"" + key + "\" must be a positive whole number");
    // Beyond the field's range it would be cut to another number.
    const unsigned long long n = v.is_number_unsigned()
                                     ? v.get<unsigned long long>()
                                     : static_cast<unsigned long long>(v.get<long long>());
    if (n > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        throw SiteError(path + ": \"" + key + "\" is too large");
    return static_cast<T>(n);
}

// A limit: the key of its file and the field it sets. Read in the order of its table, so a
// key listed after another of the same field (a newer name) wins.
struct Limit {
    const char* key;
    std::variant<int*, size_t*> field;
};

void ReadLimits(const nlohmann::json& j, const std::string& path,
                std::initializer_list<Limit> limits) {
    for (const Limit& l : limits)
        std::visit([&](auto* field) { *field = Positive(j, path, l.key, *field); }, l.field);
}

std::string Text(const nlohmann::json& j, const std::string& path, const char* key,
                 const std::string& def) {
    if (!j.contains(key))
        return def;
    if (!j[key].is_string())
        throw SiteError(path + ": \"" + key + "\" must be a text");
    return j[key].get<std::string>();
}

} // namespace

ServiceSettings LoadServiceSettings(const std::string& webPath, const std::string& proxyPath) {
    const nlohmann::json web = ReadJson(webPath);
    const nlohmann::json proxy = ReadJson(proxyPath);
    ServiceSettings s;
    WebServerOptions& w = s.web;
    FileServiceOptions& f = s.files;

    std::string listen = web.contains("listen") ? Text(web, webPath, "listen", "")
                                                : Text(proxy, proxyPath, "listen", "0.0.0.0:5858");
    SplitAddress(listen, "listen", w.address, w.port);
    SplitAddress(Text(proxy, proxyPath, "upstream", "127.0.0.1:58580"), "upstream", w.upstreamHost,
                 w.upstreamPort);
    SplitAddress(Text(web, webPath, "fileListen", "0.0.0.0:15858"), "fileListen", f.address,
                 f.port);

    // Older installs kept the waiting requests' limit in proxy.json; web.json's comes after.
    ReadLimits(proxy, proxyPath,
               {{"connectTimeoutMs", &w.upstreamConnectTimeoutMs},
                {"idleTimeoutMs", &w.upstreamIdleTimeoutMs},
                {"maxConnections", &w.maxQueued}});
    ReadLimits(web, webPath,
               {{"readTimeoutMs", &w.readTimeoutMs},
                {"writeTimeoutMs", &w.writeTimeoutMs},
                {"maxBodyBytes", &w.maxBodyBytes},
                {"maxTemplateBodyBytes", &w.maxTemplateBodyBytes},
                {"threads", &w.threads},
                {"maxQueued", &w.maxQueued},
                {"keepAliveMax", &w.keepAliveMax},
                {"keepAliveTimeoutMs", &w.keepAliveTimeoutMs},
                {"headTimeoutMs", &w.headTimeoutMs},
                {"bodyTimeoutMs", &w.bodyTimeoutMs},
                {"bodyMinBytesPerSecond", &w.bodyMinBytesPerSecond},
                {"maxHeadBytes", &w.maxHeadBytes},
                {"maxHeadFields", &w.maxHeadFields},
                {"maxConnectionsPerAddress", &w.maxConnectionsPerAddress},
                {"maxConnections", &w.maxConnections},
                {"fileReadTimeoutMs", &f.readTimeoutMs},
                // "fileMaxConnections" is the older name of the transfer slots.
                {"fileMaxConnections", &f.maxTransfers},
                {"fileMaxTransfers", &f.maxTransfers},
                {"fileTokenTimeoutMs", &f.tokenTimeoutMs},
                {"fileMaxPerAddress", &f.maxPerAddress},
                {"fileMaxWaiting", &f.maxWaiting},
                {"fileMaxQueued", &f.maxQueued},
                {"fileQueueWaitMs", &f.queueWaitMs}});
    // Idle kept-alive connections hold no worker and count among "maxConnections" now; the
    // older key is still checked, so that a damaged value is reported.
    Positive(web, webPath, "keepAliveIdleMax", 1);
    f.writeTimeoutMs = f.readTimeoutMs;
    return s;
}

} // namespace site
