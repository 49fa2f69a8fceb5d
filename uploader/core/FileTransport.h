// The connection and the source file of one transfer to the file-receiving service: the
// platform part of TNwSocketUploader (core/linux/FileTransport.cpp). Blocking calls, each
// bounded by the transfer's limits; errors are system error numbers (ETIMEDOUT when a limit
// ran out).
#pragma once

#include "uploader/core/SocketUploader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace uploader {
// Outcome of one step of the exchange.
enum class Io { Ok, Closed, Error };

// A file opened for sending.
class TransferSource {
public:
    // nullptr when it cannot be opened; err: the system error.
    static std::unique_ptr<TransferSource> Open(const std::string& path, int& err);
    ~TransferSource();
    TransferSource(const TransferSource&) = delete;
    TransferSource& operator=(const TransferSource&) = delete;
    // The size of the open file, -1 with err when it cannot be read.
    int64_t Size(int& err) const;

private:
    friend class TransferConnection;
    explicit TransferSource(int fd) : fd_(fd) {}
    int fd_;
};

class TransferConnection {
public:
    // Connects to the first address of host that answers within limits.connectMs. Small
    // writes leave at once (no waiting for the acknowledgement of an earlier one). nullptr
    // when none answered: err is the last system error, message says what failed.
    static std::unique_ptr<TransferConnection> Open(const std::string& host, int port,
                                                    const SocketLimits& limits, int& err,
                                                    std::string& message);
    ~TransferConnection();
    TransferConnection(const TransferConnection&) = delete;
    TransferConnection& operator=(const TransferConnection&) = delete;

    // All n bytes, within limits.sendMs of no progress.
    Io Send(const void* data, size_t n, int& err);
    // One byte of the server's reply, within limits.replyMs. Closed at the end of the stream.
    Io ReadByte(unsigned char& b, int& err);

    // Between the two, the content leaves in full segments only.
    void BeginContent();
    void EndContent();

    enum class FileSend { Sent, FileEnded, ReadFailed, SendFailed };
    // Sends up to n bytes of file from offset; sent: how many went. ReadFailed and SendFailed
    // set err (0 for a read error without a more precise cause).
    FileSend SendFileRange(const TransferSource& file, uint64_t offset, size_t n, size_t& sent,
                           int& err);

private:
    explicit TransferConnection(int fd) : fd_(fd) {}
    int fd_;
    bool useSendfile_ = true;
    std::vector<char> buffer_;
};
} // namespace uploader
