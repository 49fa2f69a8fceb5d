// The keep-alive thread of a logged-in client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace uploader {
class HttpClient;
}

// Every interval it posts the session-token field to clientapi.ticket through the client's
// HTTP client, so the ticket call carries the session cookie. It ends by itself: after
// Terminate (cutting the current wait short and making one more call) or after a call that got
// no answer. Nobody waits for it.
class TNwTicketThread {
public:
    static std::shared_ptr<TNwTicketThread> Start(std::shared_ptr<uploader::HttpClient> http,
                                                  std::string sessionToken,
                                                  std::chrono::milliseconds interval);
    // Returns at once.
    void Terminate();
    bool Finished() const;
    const std::string& sessionToken() const { return FSesstionToken; }

    // Waits until every keep-alive thread started so far has ended (program exit, tests);
    // false when the timeout passed first.
    static bool WaitAll(std::chrono::milliseconds timeout);
    // Keep-alive threads running now.
    static int Live();

private:
    TNwTicketThread(std::shared_ptr<uploader::HttpClient> http, std::string token,
                    std::chrono::milliseconds interval);
    void Execute();

    std::shared_ptr<uploader::HttpClient> FHttp; // shares the cookie store of every call
    const std::string FSesstionToken;
    const std::chrono::milliseconds FInterval;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool terminated_ = false;
    bool finished_ = false;
};
