// The HTTP server on the web port: the requests the site serves itself go to a handler, every
// other request is passed on to the web server behind it, answers streamed back unbuffered.
#pragma once

#include "site/core/ExamSite.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace site {

struct WebServerOptions {
    std::string address = "0.0.0.0";
    int port = 5858; // 0 picks a free port (tests)
    std::string upstreamHost = "127.0.0.1";
    int upstreamPort = 58580;
    int upstreamConnectTimeoutMs = 5000;
    int upstreamIdleTimeoutMs = 300000; // longest silence of the upstream within an answer
    int upstreamKeepAliveMs = 2000; // reuse of an idle upstream connection (under its own limit)
    int readTimeoutMs = 30000;      // longest silence of a client within a request
    int writeTimeoutMs = 30000;     // longest stall of a client taking an answer
    size_t maxBodyBytes = 8u << 20; // request bodies in general
    size_t maxTemplateBodyBytes = 65u << 20; // the question template upload (64 MiB and its form)
    int threads = 64;       // requests served at once (a forwarded download holds one throughout)
    int maxQueued = 256;    // accepted connections waiting for a thread
    int keepAliveMax = 100; // requests on one connection
    int keepAliveTimeoutMs = 5000; // idle wait for the next request
    int maxIdle = 512; // kept-alive connections waiting for their next request (no thread each)
    std::function<void(const std::string&)> log; // default: standard error
};

using SiteHandler = std::function<std::optional<WebAnswer>(const WebRequest&)>;

// Query text "a=1&b=x+y" (without '?'), decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQueryText(const std::string& text);
// The parts of a multipart/form-data body; false when the body is not well formed.
bool ParseMultipart(const std::string& contentType, const std::string& body,
                    std::vector<std::pair<std::string, std::string>>& fields,
                    std::vector<WebRequest::File>& files);
// "a=1; b=2" of a Cookie header.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::string& header);

class WebServer {
public:
    WebServer(SiteHandler handler, WebServerOptions options);
    ~WebServer(); // stops
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and serves on a thread of its own. Throws SiteError when it cannot bind.
    void Start();
    void Stop();
    int Port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace site
