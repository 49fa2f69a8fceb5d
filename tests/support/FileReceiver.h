// The server side of the file-receiving exchange (token, size, content) on a loopback address,
// with switches for every refusal, for closing early and for stalling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What one connection delivered.
struct FileTransfer {
    std::string token;         // the bytes before the size
    int64_t declaredSize = -1; // -1: no size arrived
    int64_t received = 0;      // content bytes
    std::string path;          // where the content was stored (empty when discarded)
    std::string extra;         // bytes that arrived after a refusal or past the size
    bool complete = false;     // the declared size arrived in full
};

struct FileReceiverOptions {
    unsigned char tokenReply = 1;  // reply to the token (1 accepts)
    unsigned char sizeReply = 1;   // reply to the size (1: go on)
    unsigned char createReply = 1; // reply after the size (1: file created)
    // Non-empty: only these tokens are accepted, others get 0.
    std::set<std::string> acceptedTokens;
    bool closeAfterToken = false;  // read the token, then close without a reply
    bool silentAfterToken = false; // read the token, never answer, hold the connection
    int64_t stopReadingAfter = -1; // >= 0: stop reading content after so many bytes
    bool store = true;             // false: count the content, keep nothing (benchmarks)
    // How the replies leave: by default each reply byte is its own write without Nagle's
    // algorithm. nagle keeps the algorithm on, so a second small write waits for the client's
    // acknowledgement of the first; joinReplies sends the two replies after the size in one
    // write (with onSize run first).
    bool nagle = false;
    bool joinReplies = false;
    // Runs with the size known, before the create reply goes out.
    std::function<void(const FileTransfer&)> onSize;
};

class FileReceiver {
public:
    using Transfer = FileTransfer;
    using Options = FileReceiverOptions;

    // Listens on address:port (port 0 picks a free one). storeDir receives the files as
    // "received-<n>" (n counts connections from 0). Throws std::system_error when it cannot bind.
    FileReceiver(const std::string& address, int port, const std::string& storeDir,
                 Options options = {});
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    void SetOptions(Options options);

    // Connections handled to their end so far, in the order they ended.
    std::vector<Transfer> Transfers() const;
    // Waits until n connections have ended; false on timeout.
    bool WaitForTransfers(size_t n, int timeoutMs = 10000) const;

    // Stops listening and ends every connection; the destructor does it too.
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, int seq);
    // Blocking reads that give up when Stop() is called: >0 bytes, 0 at end, -1 stopped/error.
    long ReadSome(int fd, char* buf, size_t n);
    void HoldUntilStop();
    void Finish(Transfer t);

    std::string address_;
    int port_ = 0;
    std::string storeDir_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    bool stopped_ = false;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Options options_;
    std::vector<Transfer> done_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testsupport
