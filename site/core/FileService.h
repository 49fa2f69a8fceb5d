// The file-receiving service: one file per connection, sent with a single-use upload token.
//
// The exchange (client -> server unless marked):
//   token bytes (no length, no terminator)   <- 1 byte: 1 accepted, 0 refused
//   8 bytes size, signed little-endian        <- 1 byte: 1 size accepted; 1 byte: 1 file created
//   exactly `size` bytes of content, then the client closes.
#pragma once

#include "site/core/ExamSite.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace site {

struct FileServiceOptions {
    std::string address = "0.0.0.0";
    int port = 15858;           // 0 picks a free port (tests)
    int readTimeoutMs = 30000;  // longest wait for the next byte from the client
    int writeTimeoutMs = 30000; // longest wait to send a reply
    int tokenPauseMs = 200;     // a token split over segments: how long to wait for the rest
    size_t maxTokenBytes = 128; // longer tokens are refused
    int maxConnections = 64;    // more are closed at once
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
    void AcceptLoop();
    void Serve(int fd);
    void Log(const std::string& text) const;

    UploadSink& sink_;
    FileServiceOptions options_;
    int port_ = 0;
    int listen_ = -1;
    int stopFd_ = -1; // eventfd, readable once Stop() began
    std::thread acceptor_;
    std::mutex m_;
    std::condition_variable cv_;
    int active_ = 0;
    bool stopped_ = false;
};

} // namespace site
