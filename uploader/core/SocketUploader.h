// Sending one file to the exam server's file-receiving service (TCP, port 15858).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uploader/core/VraTypes.h"

// TNwUploadFileProgressCallback values: a percentage for usUploading/usComplete, the socket
// error code for usInvalidSocket when there is one, 0 otherwise.

namespace uploader {
constexpr int FileServicePort = 15858;
constexpr int64_t TransferBlockSize = 61440;

// "usComplete" and so on, for logs and test messages.
const char* UploadStateName(TNwUploadState state);

// Host of the file-receiving service for a base address: every "http://" removed, then the
// text before the first ':'. Empty when that leaves no usable host (another scheme, no port).
std::string FileServiceHost(const std::string& baseUrl);

// Port performUpload connects to: 15858 unless a test redirected it (0 restores 15858).
int FileServiceTargetPort();
void SetFileServiceTargetPort(int port);

// Time limits of one transfer, in milliseconds.
struct SocketLimits {
    int connectMs = 10000; // connecting
    int replyMs = 30000;   // each one-byte reply of the server
    int sendMs = 60000;    // a send that makes no progress (the server stopped reading)
};
// The limits from the settings "vrasocketconnectms", "vrasocketreplyms", "vrasocketsendms";
// the defaults above when a value is absent, unreadable or not positive.
SocketLimits SocketLimitsFromSettings();

// Percentage done/total × 100 rounded to the nearest integer, halves to the even neighbour.
int PercentHalfEven(int64_t done, int64_t total);
} // namespace uploader

namespace uploader {
class TransferConnection;
class TransferSource;
} // namespace uploader

// One file over one connection; the whole exchange runs inside the constructor.
class TNwSocketUploader {
public:
    // failure, when given, receives what went wrong (the service's address and port, the
    // step and the cause) before a failure state is reported.
    TNwSocketUploader(const std::string& h, int port, const std::string& source,
                      const std::string& token, const std::string& key,
                      TNwUploadFileProgressCallback progress,
                      const uploader::SocketLimits& limits = uploader::SocketLimits(),
                      std::string* failure = nullptr);
    ~TNwSocketUploader();
    TNwSocketUploader(const TNwSocketUploader&) = delete;
    TNwSocketUploader& operator=(const TNwSocketUploader&) = delete;

private:
    bool Connect(const std::string& host, int port);
    void Transfer();
    // The steps of Transfer; each reports its own failure and answers whether to go on.
    bool SendToken();
    bool SendSize(int64_t size);
    bool SendContent(const uploader::TransferSource& file, int64_t size);
    // The steps of the exchange, as a failure names them.
    enum class Step { Connect, Token, TokenReply, Size, SizeReply, CreateReply, Content, Read };
    // Reports a failure of step (state, value) with its cause in words; false.
    bool Fail(TNwUploadState state, int value, Step step, const std::string& cause);
    bool SocketError(Step step, int err); // a system error of the exchange
    // The server's reply other than 1 (reply < 0: it closed the connection instead).
    bool Refuse(TNwUploadState state, Step step, int reply);
    std::string StepText(Step step) const;
    std::string ErrorText(Step step, int err) const;

    std::unique_ptr<uploader::TransferConnection> FConnection;
    std::string FSource;
    std::string FToken;
    std::string FKey; // kept for the caller's bookkeeping; never sent
    TNwUploadFileProgressCallback FProgress;
    uploader::SocketLimits FLimits;
    std::string* FFailure;
    std::string FHost;
    int FPort;
    int64_t FSize = 0;
    int64_t FSent = 0;
};

// Sends source to the file-receiving service on the host of BaseURL. Every report reaches
// progress in the calling thread before the return. True when the transfer failed; failure,
// when given, then says where, at which step and why (set before the failure is reported).
bool performUpload(const std::string& source, const std::string& token, const std::string& key,
                   const TNwUploadFileProgressCallback& progress, std::string* failure = nullptr);
