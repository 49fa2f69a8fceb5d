// The file-receiving service: one file per connection, sent with a single-use upload token.
//
// The exchange (client -> server unless marked):
//   token bytes (no length, no terminator)   <- 1 byte: 1 accepted, 0 refused
//   8 bytes size, signed little-endian        <- 1 byte: 1 size accepted; 1 byte: 1 file created
//   exactly `size` bytes of content, then the client closes.
//
// Connections wait for their token on one event thread and cost no thread there; only a
// connection whose token was accepted takes a transfer slot (a thread). While every slot is
// busy, accepted connections wait in a bounded queue.
#pragma once

#include "site/core/ExamSite.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace site {

struct FileServiceOptions {
    std::string address = "0.0.0.0";
    int port = 15858;           // 0 picks a free port (tests)
    int readTimeoutMs = 30000;  // longest wait for the next byte once the token was accepted
    int writeTimeoutMs = 30000; // longest wait to send a reply
    int tokenTimeoutMs = 5000;  // the whole token must arrive within this time of connecting
    int tokenPauseMs = 200;     // a token split over segments: how long to wait for the rest
    size_t maxTokenBytes = 128; // longer tokens are refused
    int maxTransfers = 64;      // transfer slots: connections past their token at once
    int maxPerAddress = 16;     // connections of one client address, in any state
    int maxWaiting = 512;       // connections still waiting for their token, in all
    int maxQueued = 128;        // accepted tokens waiting for a free slot
    int queueWaitMs = 20000;    // how long an accepted token waits for a slot
    std::function<void(const std::string&)> log; // default: standard error
};

class FileService {
public:
    FileService(UploadSink& sink, FileServiceOptions options);
    ~FileService(); // stops
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Binds and starts accepting. Throws SiteError when the address cannot be bound.
    void Start();
    // Stops accepting, ends every connection (their transfers are aborted) and waits for them.
    void Stop();
    int Port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Admitted {
        int fd = -1;
        uint32_t address = 0; // network order
        std::string peer;
        UploadGrant grant;
        Clock::time_point deadline; // while queued
    };
    struct Waiting;

    void EventLoop();
    bool Accept(std::map<int, Waiting>& waiting); // false: out of descriptors
    void OnReadable(std::map<int, Waiting>& waiting, int fd);
    void Admit(Admitted job);
    void Transfers(Admitted job);
    void Serve(Admitted& job);
    void Release(uint32_t address); // under m_
    void EndWaiting(std::map<int, Waiting>& waiting, int fd, bool refuse,
                    const std::string& outcome);
    void Log(const std::string& text) const;

    UploadSink& sink_;
    FileServiceOptions options_;
    int port_ = 0;
    int listen_ = -1;
    int stopFd_ = -1; // eventfd, readable once Stop() began
    int epoll_ = -1;
    std::thread events_;
    std::mutex m_;
    std::condition_variable cv_;
    int active_ = 0;                     // transfer threads running
    std::deque<Admitted> queue_;         // accepted tokens waiting for a slot
    std::map<uint32_t, int> perAddress_; // open connections by client address
    bool stopped_ = false;
    // Refusals at the door are logged once a second at most, with their count.
    Clock::time_point lastRefusalLog_{};
    int refusalsUnlogged_ = 0;
};

} // namespace site
