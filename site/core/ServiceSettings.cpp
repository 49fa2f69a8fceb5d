/*
 * Turns two JSON files into the options of the web server and the file service.
 * LoadServiceSettings parses both files first, then has Text, Positive and SplitAddress check the
 * values before they are stored. A missing key keeps the default already in the options struct or
 * the one passed here, while a wrong value stops the loading with a SiteError. Where both files
 * can set the same option, web.json wins.
 */
#include "site/core/ServiceSettings.h"

#include "site/core/SiteError.h"

#include <arpa/inet.h>
#include <fstream>
#include <nlohmann/json.hpp>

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

// T comes from the default passed in, so the result has the type of the option it is stored in. A
// key set to null counts as present and is refused, as are 0, negative numbers and 1.0.
template <typename T>
T Positive(const nlohmann::json& j, const std::string& path, const char* key, T def) {
    if (!j.contains(key))
        return def;
    const auto& v = j[key];
    if (!v.is_number_integer() || v.get<long long>() <= 0)
        throw SiteError(path + ": \"" + key + "\" must be a positive whole number");
    return static_cast<T>(v.get<long long>());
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

    w.upstreamConnectTimeoutMs =
        Positive(proxy, proxyPath, "connectTimeoutMs", w.upstreamConnectTimeoutMs);
    w.upstreamIdleTimeoutMs = Positive(proxy, proxyPath, "idleTimeoutMs", w.upstreamIdleTimeoutMs);
    // Older installs kept the waiting requests' limit here.
    w.maxQueued = Positive(proxy, proxyPath, "maxConnections", w.maxQueued);

    w.readTimeoutMs = Positive(web, webPath, "readTimeoutMs", w.readTimeoutMs);
    w.writeTimeoutMs = Positive(web, webPath, "writeTimeoutMs", w.writeTimeoutMs);
    w.maxBodyBytes = Positive(web, webPath, "maxBodyBytes", w.maxBodyBytes);
    w.maxTemplateBodyBytes = Positive(web, webPath, "maxTemplateBodyBytes", w.maxTemplateBodyBytes);
    w.threads = Positive(web, webPath, "threads", w.threads);
    // Read after "maxConnections" of proxy.json so that this key overrides it; with neither key
    // the default stays.
    w.maxQueued = Positive(web, webPath, "maxQueued", w.maxQueued);
    w.keepAliveMax = Positive(web, webPath, "keepAliveMax", w.keepAliveMax);
    w.keepAliveTimeoutMs = Positive(web, webPath, "keepAliveTimeoutMs", w.keepAliveTimeoutMs);
    // Idle kept-alive connections hold no worker and count among "maxConnections" now; the
    // older key is still checked, so that a damaged value is reported.
    Positive(web, webPath, "keepAliveIdleMax", 1);
    w.headTimeoutMs = Positive(web, webPath, "headTimeoutMs", w.headTimeoutMs);
    w.bodyTimeoutMs = Positive(web, webPath, "bodyTimeoutMs", w.bodyTimeoutMs);
    w.bodyMinBytesPerSecond =
        Positive(web, webPath, "bodyMinBytesPerSecond", w.bodyMinBytesPerSecond);
    w.maxHeadBytes = Positive(web, webPath, "maxHeadBytes", w.maxHeadBytes);
    w.maxHeadFields = Positive(web, webPath, "maxHeadFields", w.maxHeadFields);
    w.maxConnectionsPerAddress =
        Positive(web, webPath, "maxConnectionsPerAddress", w.maxConnectionsPerAddress);
    w.maxConnections = Positive(web, webPath, "maxConnections", w.maxConnections);
    f.readTimeoutMs = Positive(web, webPath, "fileReadTimeoutMs", f.readTimeoutMs);
    // One key sets both timeouts; without it the write timeout takes the read timeout's default,
    // not its own.
    f.writeTimeoutMs = f.readTimeoutMs;
    f.maxConnections = Positive(web, webPath, "fileMaxConnections", f.maxConnections);
    return s;
}

} // namespace site
