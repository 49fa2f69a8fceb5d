/*
 * Sends one file to the file-receiving service in a fixed dialogue: token, verdict, size, two
 * verdicts, content. performUpload takes the host from the base address, reads the limits and
 * builds a TNwSocketUploader, whose constructor runs the whole exchange in the calling thread. A
 * step that fails reports it and returns false, and the steps after it are skipped. Failures of
 * the exchange go through Fail, which writes the failure text before it calls the progress
 * callback. A finished transfer ends with usComplete at 100.
 */
#include "uploader/core/SocketUploader.h"

#include "common/Helpers.h"
#include "common/KeyValueUtility.h"
#include "common/Tr.h"
#include "uploader/core/FileTransport.h"
#include "uploader/core/Session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {
const char* const kCtx = "TNwSocketUploader";
} // namespace

namespace uploader {
namespace {
// 0 means no redirection; FileServiceTargetPort then answers FileServicePort.
std::atomic<int> gTargetPort{0};

// Falls back to def for a value outside 1 to 86,400,000 ms (24 hours) and for one whose reading
// throws, so a bad setting does not stop an upload. The range is checked as long long before the
// cast, so an oversized number is rejected instead of being cut down to some other int.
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

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later; "?" is left for a value that matches no case.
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
    // A colon may also stand later in a path: "exam/a:1" passes the digit test but leaves
    // "exam/a", which the "/" rules out.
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

// 1 of 200 is 0.5 %: q is 0, the remainder 100 is exactly half, and the even 0 stays. 3 of 200 is
// 1.5 %: q is 1, odd, and goes up to 2. A total of 0 counts as finished, which also avoids the
// division by zero.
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

// The callback already runs during construction, so it must not use the object being built. The
// file and host checks come first and need no connection.
TNwSocketUploader::TNwSocketUploader(const std::string& h, int port, const std::string& source,
                                     const std::string& token, const std::string& key,
                                     TNwUploadFileProgressCallback progress,
                                     const uploader::SocketLimits& limits, std::string* failure)
    : FSource(source), FToken(token), FKey(key), FProgress(std::move(progress)), FLimits(limits),
      FFailure(failure), FHost(h), FPort(port) {
    // An empty callback is replaced by one that does nothing, so the later calls need no test.
    if (!FProgress)
        FProgress = [](TNwUploadState, int) {};
    std::error_code ec;
    const auto status = std::filesystem::status(FSource, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        FProgress(usFileNotExists, 0);
        return;
    }
    if (h.empty()) {
        Fail(usInvalidSocket, 0, Step::Connect,
             TH_TR(kCtx, "服务器地址中没有可用的主机名（需要 http://主机:端口 的形式）"));
        return;
    }
    // A throwing callback leaves the constructor; the connection closes with its member.
    if (Connect(h, port))
        Transfer();
}

// Defined here because the header only forward-declares TransferConnection, and unique_ptr needs
// the complete type to delete it.
TNwSocketUploader::~TNwSocketUploader() = default;

std::string TNwSocketUploader::StepText(Step step) const {
    switch (step) {
    case Step::Connect:
        return TH_TR(kCtx, "连接");
    case Step::Token:
        return TH_TR(kCtx, "发送上传令牌");
    case Step::TokenReply:
        return TH_TR(kCtx, "等待服务器确认上传令牌");
    case Step::Size:
        return TH_TR(kCtx, "发送文件大小");
    case Step::SizeReply:
        return TH_TR(kCtx, "等待服务器确认文件大小");
    case Step::CreateReply:
        return TH_TR(kCtx, "等待服务器创建文件");
    case Step::Content:
        return th::Format(TH_TR(kCtx, "发送文件内容（已发送 %s，共 %s）").c_str(),
                          FormatSize(FSent).c_str(), FormatSize(FSize).c_str());
    case Step::Read:
        return th::Format(TH_TR(kCtx, "读取本地文件 %s").c_str(), FSource.c_str());
    }
    return {};
}

// The limit named for ETIMEDOUT has to match the one the step waits under: connecting, sending or
// waiting for a reply. Seconds are rounded up, so 1500 ms reads as 2 and a limit below one second
// never reads as 0.
std::string TNwSocketUploader::ErrorText(Step step, int err) const {
    switch (err) {
    case ETIMEDOUT: {
        const int ms = step == Step::Connect ? FLimits.connectMs
                       : step == Step::Token || step == Step::Size || step == Step::Content
                           ? FLimits.sendMs
                           : FLimits.replyMs;
        return th::Format(TH_TR(kCtx, "%d 秒没有响应").c_str(), (ms + 999) / 1000);
    }
    case ECONNREFUSED:
        return TH_TR(kCtx, "连接被拒绝（服务没有运行、端口不对或被防火墙拒绝）");
    case ECONNRESET:
    case EPIPE:
        return TH_TR(kCtx, "连接被服务器断开");
    case EHOSTUNREACH:
    case ENETUNREACH:
        return TH_TR(kCtx, "无法到达服务器");
    case 0:
        return TH_TR(kCtx, "找不到该主机名");
    default:
        return std::strerror(err);
    }
}

// The text is stored before the callback runs, so the callback can already read it. Returning
// false lets a step report and leave in one statement.
bool TNwSocketUploader::Fail(TNwUploadState state, int value, Step step, const std::string& cause) {
    if (FFailure)
        *FFailure = th::Format(TH_TR(kCtx, "文件接收服务 %s:%d，%s时失败：%s").c_str(),
                               FHost.c_str(), FPort, StepText(step).c_str(), cause.c_str());
    FProgress(state, value);
    return false;
}

bool TNwSocketUploader::Connect(const std::string& host, int port) {
    int err = 0;
    std::string message;
    FConnection = TransferConnection::Open(host, port, FLimits, err, message);
    if (!FConnection)
        return Fail(usInvalidSocket, err, Step::Connect, ErrorText(Step::Connect, err));
    return true;
}

// The callback gets the raw error code as its value, while the failure text gets the words.
bool TNwSocketUploader::SocketError(Step step, int err) {
    return Fail(usInvalidSocket, err, step, ErrorText(step, err));
}

// A closed connection comes in as -1, because 0 is a reply byte the server can really send.
bool TNwSocketUploader::Refuse(TNwUploadState state, Step step, int reply) {
    return Fail(state, 0, step,
                reply < 0 ? TH_TR(kCtx, "服务器关闭了连接")
                          : th::Format(TH_TR(kCtx, "服务器拒绝（回答 %d）").c_str(), reply));
}

// The token is settled before the file is opened, so a refused token ends the transfer without
// touching the file.
void TNwSocketUploader::Transfer() {
    if (!SendToken())
        return;
    int err = 0;
    std::unique_ptr<TransferSource> file = TransferSource::Open(FSource, err);
    // A failed open and a failed size query both end up as a negative size with the cause in err,
    // so one branch handles them.
    const int64_t size = file ? file->Size(err) : -1;
    if (size < 0) {
        Fail(usUploadFailed, 0, Step::Read, std::strerror(err));
        return;
    }
    FSize = size;
    if (!SendSize(size) || !SendContent(*file, size))
        return;
    // The source is released before usComplete is reported, so the callback no longer finds it
    // held open by this transfer. The connection is closed only after the callback returns.
    file.reset();
    FProgress(usComplete, 100);
    FConnection.reset();
}

// 1-2: the token, then the server's verdict on it. The key stays here.
bool TNwSocketUploader::SendToken() {
    int err = 0;
    unsigned char reply = 0;
    if (FConnection->Send(FToken.data(), FToken.size(), err) != Io::Ok)
        return SocketError(Step::Token, err);
    Io io = FConnection->ReadByte(reply, err);
    if (io == Io::Error)
        return SocketError(Step::TokenReply, err);
    if (io == Io::Closed || reply != 1)
        return Refuse(usInvalidToken, Step::TokenReply, io == Io::Closed ? -1 : reply);
    return true;
}

// 3-5: the size as signed 64-bit little-endian, then two verdicts.
bool TNwSocketUploader::SendSize(int64_t size) {
    int err = 0;
    // Shifting byte by byte gives the same order on any host: a size of 1000 (0x3E8) goes out as
    // E8 03 and six zero bytes.
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
    if (FConnection->Send(sizeBytes, 8, err) != Io::Ok)
        return SocketError(Step::Size, err);
    // The order matches the two reply bytes: the first accepts the size, the second confirms that
    // the file was created. The same refusal therefore means a different state depending on its
    // position.
    const std::pair<TNwUploadState, Step> verdicts[] = {
        {usServerError, Step::SizeReply}, {usServerCanNotCreateFile, Step::CreateReply}};
    for (const auto& [refused, step] : verdicts) {
        unsigned char reply = 0;
        Io io = FConnection->ReadByte(reply, err);
        if (io == Io::Error)
            return SocketError(step, err);
        if (io == Io::Closed || reply != 1)
            return Refuse(refused, step, io == Io::Closed ? -1 : reply);
    }
    return true;
}

// 6: the content in blocks of at most 61440 bytes, with a progress report whenever it moved
// on by more than 3 %.
bool TNwSocketUploader::SendContent(const TransferSource& file, int64_t size) {
    using FileSend = TransferConnection::FileSend;
    FConnection->BeginContent();
    // Reports depend on the distance from the last one: in steps of 1 % they come at 4, 8, 12 and
    // so on. An empty file skips the loop and gets only the usComplete of Transfer.
    int lastReported = 0;
    FSent = 0;
    while (FSent < size) {
        const int64_t block = std::min<int64_t>(uploader::TransferBlockSize, size - FSent);
        // One call may send less than asked, so the loop resumes at FSent + done until the block
        // is complete.
        for (int64_t done = 0; done < block;) {
            size_t n = 0;
            int err = 0;
            switch (FConnection->SendFileRange(file, static_cast<uint64_t>(FSent + done),
                                               static_cast<size_t>(block - done), n, err)) {
            case FileSend::Sent:
                done += static_cast<int64_t>(n);
                continue;
            case FileSend::SendFailed:
                // Counts the part of the block already sent, because the failure text quotes
                // FSent.
                FSent += done;
                return SocketError(Step::Content, err);
            case FileSend::ReadFailed:
                return Fail(usUploadFailed, 0, Step::Read,
                            err != 0 ? std::string(std::strerror(err)) : TH_TR(kCtx, "读取错误"));
            case FileSend::FileEnded:
                // The file became shorter than the size announced: the server would wait for
                // bytes that never come.
                return Fail(usUploadFailed, 0, Step::Read, TH_TR(kCtx, "文件在发送时变短了"));
            }
        }
        FSent += block;
        int pct = uploader::PercentHalfEven(FSent, size);
        if (pct - lastReported > 3) {
            lastReported = pct;
            FProgress(usUploading, pct);
        }
    }
    FConnection->EndContent();
    return true;
}

// The constructor returns only after the last report, so failed is final by then and the lambda
// may capture locals by reference. Any state other than usUploading and usComplete counts as a
// failure, even when the caller gave no progress callback.
bool performUpload(const std::string& source, const std::string& token, const std::string& key,
                   const TNwUploadFileProgressCallback& progress, std::string* failure) {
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
        uploader::SocketLimitsFromSettings(), failure);
    return failed;
}
