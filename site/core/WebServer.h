// The HTTP server on the web port: the requests of the site's route table go to the site,
// every other request is passed on to the web server behind it, both ways streamed.
#pragma once

#include "site/core/Routes.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace site {

struct WebServerOptions {
    std::string address = "0.0.0.0";
    int port = 5858; // 0 picks a free port (tests)
    std::string upstreamHost = "127.0.0.1";
    int upstreamPort = 58580;
    int upstreamConnectTimeoutMs = 5000;
    int upstreamIdleTimeoutMs = 300000; // longest silence of the upstream within an answer
    int upstreamKeepAliveMs = 2000; // reuse of an idle upstream connection (under its own limit)
    // A request's whole head must arrive within this, counted from its first byte (from the
    // connection's start for its first request).
    int headTimeoutMs = 10000;
    // A body must arrive within bodyTimeoutMs plus its size at bodyMinBytesPerSecond.
    int bodyTimeoutMs = 10000;
    size_t bodyMinBytesPerSecond = 50 * 1024;
    size_t maxHeadBytes = 64 * 1024; // request line and fields; 431 beyond
    size_t maxHeadFields = 100;      // 431 beyond
    int maxConnectionsPerAddress = 32;
    int maxConnections = 1024;
    int readTimeoutMs = 30000;       // longest silence of a client within a forwarded body
    int writeTimeoutMs = 30000;      // longest stall of a client taking an answer
    size_t maxBodyBytes = kFormBody; // bodies kept in memory, and forwarded ones
    size_t maxTemplateBodyBytes = kTemplateBody; // bodies streamed to a file
    int ioThreads = 0;             // event loops for the connections; 0: one per core, at least 2
    int threads = 64;              // workers for the site's handlers (database, hashing)
    int maxQueued = 256;           // requests waiting for a worker; 503 beyond
    int keepAliveMax = 100;        // requests on one connection
    int keepAliveTimeoutMs = 5000; // idle wait for the next request
    // The longest a request that asks to be run again (a long poll) is held in all.
    int maxHoldMs = 30000;
    std::string tempDir; // streamed bodies; default: the system's temporary folder
    std::function<void(const std::string&)> log; // default: standard error
};

// Query text "a=1&b=x+y" (without '?'), decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQueryText(const std::string& text);
// The parts of a multipart/form-data body; false when the body is not well formed.
bool ParseMultipart(const std::string& contentType, std::string_view body,
                    std::vector<std::pair<std::string, std::string>>& fields,
                    std::vector<WebRequest::File>& files);
// "a=1; b=2" of a Cookie header.
std::vector<std::pair<std::string, std::string>> ParseCookies(const std::string& header);

class WebServer {
public:
    WebServer(WebSite& site, WebServerOptions options);
    ~WebServer(); // stops
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and serves on threads of its own. Throws SiteError when it cannot bind.
    void Start();
    void Stop();
    int Port() const { return port_; }

    // What the server holds now, for tests and benchmarks.
    struct Stats {
        int connections = 0;
        uint64_t bodyBytesRead = 0; // request body bytes taken for the site's own routes
    };
    Stats Current() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace site
