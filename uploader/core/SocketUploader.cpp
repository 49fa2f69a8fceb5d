#include "uploader/core/SocketUploader.h"

#include "common/KeyValueUtility.h"
#include "uploader/core/FileTransport.h"
#include "uploader/core/Session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace uploader {
namespace {
std::atomic<int> gTargetPort{0};

int PositiveSetting(const char* key, int def) {
    try {
        long long v = th::SettingOr(key, static_cast<long long>(def));
        if (v > 0 && v <= 24LL * 3600 * 1000)
            return static_cast<int>(v);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socket limits: setting %s unreadable: %s\n", key, e.what());
    }
    return def;
}

} // namespace

const char* UploadStateName(TNwUploadState state) {
    switch (state) {
    case usFileNotExists:
        return "usFileNotExists";
    case usInvalidToken:
        return "usInvalidToken";
    case usUploading:
        return "usUploading";
    case usComplete:
        return "usComplete";
    case usUploaderNotExists:
        return "usUploaderNotExists";
    case usUploadFailed:
        return "usUploadFailed";
    case usInvalidSocket:
        return "usInvalidSocket";
    case usTranscoding:
        return "usTranscoding";
    case usTranscodeFailure:
        return "usTranscodeFailure";
    case usServerError:
        return "usServerError";
    case usServerCanNotCreateFile:
        return "usServerCanNotCreateFile";
    }
    return "?";
}

std::string FileServiceHost(const std::string& baseUrl) {
    std::string s = baseUrl;
    const std::string scheme = "http://";
    for (size_t p; (p = s.find(scheme)) != std::string::npos;)
        s.erase(p, scheme.size());
    size_t colon = s.find(':');
    // Without a ':' the rule keeps the whole text, path and all: no host name.
    if (colon == std::string::npos)
        return {};
    std::string host = s.substr(0, colon);
    // What follows must be a port; "https://..." leaves "//" there.
    const bool port =
        colon + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[colon + 1]));
    if (host.empty() || !port || host.find_first_of("/?#@[] \t") != std::string::npos)
        return {};
    return host;
}

int FileServiceTargetPort() {
    int p = gTargetPort.load();
    return p > 0 ? p : FileServicePort;
}

void SetFileServiceTargetPort(int port) {
    gTargetPort.store(port > 0 ? port : 0);
}

SocketLimits SocketLimitsFromSettings() {
    SocketLimits def;
    SocketLimits l;
    l.connectMs = PositiveSetting("vrasocketconnectms", def.connectMs);
    l.replyMs = PositiveSetting("vrasocketreplyms", def.replyMs);
    l.sendMs = PositiveSetting("vrasocketsendms", def.sendMs);
    return l;
}

int PercentHalfEven(int64_t done, int64_t total) {
    if (total <= 0)
        return 100;
    // Integer arithmetic: exact halves, no floating-point drift on large files.
    __int128 num = static_cast<__int128>(done) * 100;
    __int128 q = num / total;
    __int128 r = num % total;
    if (2 * r > total || (2 * r == total && (q & 1)))
        ++q;
    return static_cast<int>(q);
}
} // namespace uploader

using uploader::Io;
using uploader::TransferConnection;
using uploader::TransferSource;

TNwSocketUploader::TNwSocketUploader(const std::string& h, int port, const std::string& source,
                                     const std::string& token, const std::string& key,
                                     TNwUploadFileProgressCallback progress,
                                     const uploader::SocketLimits& limits)
    : FSource(source), FToken(token), FKey(key), FProgress(std::move(progress)), FLimits(limits) {
    if (!FProgress)
        FProgress = [](TNwUploadState, int) {};
    std::error_code ec;
    const auto status = std::filesystem::status(FSource, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        FProgress(usFileNotExists, 0);
        return;
    }
    if (h.empty()) {
        std::fprintf(stderr, "file upload: the server address names no usable host\n");
        FProgress(usInvalidSocket, 0);
        return;
    }
    // A throwing callback leaves the constructor; the connection closes with its member.
    if (Connect(h, port))
        Transfer();
}

TNwSocketUploader::~TNwSocketUploader() = default;

bool TNwSocketUploader::Connect(const std::string& host, int port) {
    int err = 0;
    std::string message;
    FConnection = TransferConnection::Open(host, port, FLimits, err, message);
    if (!FConnection) {
        std::fprintf(stderr, "file upload: %s\n", message.c_str());
        FProgress(usInvalidSocket, err);
        return false;
    }
    return true;
}

bool TNwSocketUploader::SocketError(int err) {
    std::fprintf(stderr, "file upload: socket error: %s\n", std::strerror(err));
    FProgress(usInvalidSocket, err);
    return false;
}

bool TNwSocketUploader::Refuse(TNwUploadState state) {
    FProgress(state, 0);
    return false;
}

void TNwSocketUploader::Transfer() {
    if (!SendToken())
        return;
    int err = 0;
    std::unique_ptr<TransferSource> file = TransferSource::Open(FSource, err);
    const int64_t size = file ? file->Size(err) : -1;
    if (size < 0) {
        std::fprintf(stderr, "file upload: cannot read %s: %s\n", FSource.c_str(),
                     std::strerror(err));
        Refuse(usUploadFailed);
        return;
    }
    if (!SendSize(size) || !SendContent(*file, size))
        return;
    file.reset();
    FProgress(usComplete, 100);
    FConnection.reset();
}

// 1-2: the token, then the server's verdict on it. The key stays here.
bool TNwSocketUploader::SendToken() {
    int err = 0;
    unsigned char reply = 0;
    if (FConnection->Send(FToken.data(), FToken.size(), err) != Io::Ok)
        return SocketError(err);
    Io io = FConnection->ReadByte(reply, err);
    if (io == Io::Error)
        return SocketError(err);
    if (io == Io::Closed || reply != 1)
        return Refuse(usInvalidToken);
    return true;
}

// 3-5: the size as signed 64-bit little-endian, then two verdicts.
bool TNwSocketUploader::SendSize(int64_t size) {
    int err = 0;
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    if (FConnection->Send(sizeBytes, 8, err) != Io::Ok)
        return SocketError(err);
    for (TNwUploadState refused : {usServerError, usServerCanNotCreateFile}) {
        unsigned char reply = 0;
        Io io = FConnection->ReadByte(reply, err);
        if (io == Io::Error)
            return SocketError(err);
        if (io == Io::Closed || reply != 1)
            return Refuse(refused);
    }
    return true;
}

// 6: the content in blocks of at most 61440 bytes, with a progress report whenever it moved
// on by more than 3 %.
bool TNwSocketUploader::SendContent(const TransferSource& file, int64_t size) {
    using FileSend = TransferConnection::FileSend;
    FConnection->BeginContent();
    int64_t sent = 0;
    int lastReported = 0;
    while (sent < size) {
        const int64_t block = std::min<int64_t>(uploader::TransferBlockSize, size - sent);
        for (int64_t done = 0; done < block;) {
            size_t n = 0;
            int err = 0;
            switch (FConnection->SendFileRange(file, static_cast<uint64_t>(sent + done),
                                               static_cast<size_t>(block - done), n, err)) {
            case FileSend::Sent:
                done += static_cast<int64_t>(n);
                continue;
            case FileSend::SendFailed:
                return SocketError(err);
            case FileSend::ReadFailed:
                if (err != 0)
                    std::fprintf(stderr, "file upload: cannot read %s: %s\n", FSource.c_str(),
                                 std::strerror(err));
                else
                    std::fprintf(stderr, "file upload: cannot read %s\n", FSource.c_str());
                return Refuse(usUploadFailed);
            case FileSend::FileEnded:
                // The file became shorter than the size announced: the server would wait for
                // bytes that never come.
                std::fprintf(stderr, "file upload: %s shrank while it was sent\n", FSource.c_str());
                return Refuse(usUploadFailed);
            }
        }
        sent += block;
        int pct = uploader::PercentHalfEven(sent, size);
        if (pct - lastReported > 3) {
            lastReported = pct;
            FProgress(usUploading, pct);
        }
    }
    FConnection->EndContent();
    return true;
}

bool performUpload(const std::string& source, const std::string& token, const std::string& key,
                   const TNwUploadFileProgressCallback& progress) {
    bool failed = false;
    TNwSocketUploader transfer(
        uploader::FileServiceHost(uploader::BaseURL()), uploader::FileServiceTargetPort(), source,
        token, key,
        [&](TNwUploadState state, int value) {
            if (state != usUploading && state != usComplete)
                failed = true;
            if (progress)
                progress(state, value);
        },
        uploader::SocketLimitsFromSettings());
    return failed;
}
