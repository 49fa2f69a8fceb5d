// Downloading one file on a thread of its own (the transcoder): progress that the UI thread
// shows, cancel, and a SHA-256 check before the file takes its final name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uploader {

// Result codes of a download, the values of the Windows download service where one exists.
enum : uint32_t {
    DL_S_OK = 0,
    DL_E_ABORT = 0x80004004,            // cancelled
    DL_E_OUTOFMEMORY = 0x8007000E,      // out of memory
    DL_E_DOWNLOAD_FAILURE = 0x800C0008, // address does not resolve, refused, HTTP error
    DL_E_WRITEFAULT = 0x8003001D,       // the file cannot be written or put in place
    DL_E_BAD_DIGEST = 0x80096010,       // the file is not the one whose digest is configured
    DL_E_NO_DIGEST = 0x800B0100,        // no digest configured: nothing would be checked
};

class TFileDownLoadThread : public std::enable_shared_from_this<TFileDownLoadThread> {
public:
    using TDownLoadProcessEvent =
        std::function<void(TFileDownLoadThread& sender, uint64_t progress, uint64_t progressMax)>;
    using TDownLoadCompleteEvent = std::function<void(TFileDownLoadThread& sender)>;
    using TDownLoadFailEvent = std::function<void(TFileDownLoadThread& sender, uint32_t code)>;

    // The file goes to a temporary name beside saveFileName and takes that name only after
    // its SHA-256 matched expectedSha256 (hex, any case). The thread keeps itself alive until
    // it ends. onProcess runs on the UI thread (the download thread waits for it);
    // onComplete and onFail run once, on the download thread.
    static std::shared_ptr<TFileDownLoadThread>
    Create(std::string sourceURL, std::string saveFileName, std::string expectedSha256,
           TDownLoadProcessEvent onProcess, TDownLoadCompleteEvent onComplete,
           TDownLoadFailEvent onFail, bool createSuspended = false);
    ~TFileDownLoadThread();

    void Start();
    // Asks the transfer to stop: it ends with DL_E_ABORT at its next progress report.
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    // Waits until the thread has made its final callback.
    void WaitFor();
    bool Finished() const;

    const std::string& SourceURL() const { return FSourceURL; }
    const std::string& SaveFileName() const { return FSaveFileName; }
    uint64_t Progress() const { return FProgress; }
    uint64_t ProgressMax() const { return FProgressMax; }
    // What went wrong in words of the transfer library (for logs); empty after success.
    std::string Detail() const;

    // The text shown for a failure code; empty for codes without one.
    static std::string getError(uint32_t code);
    // progress * 100 / progressMax rounded to the nearest whole number, exact for any size;
    // -1 when progressMax is 0.
    static int Percent(uint64_t progress, uint64_t progressMax);

private:
    TFileDownLoadThread() = default;
    void Execute();
    uint32_t Download();
    // Called by the transfer for each progress report; false stops it.
    bool OnProgress(uint64_t now, uint64_t total);

    std::string FSourceURL;
    std::string FSaveFileName;
    std::string FExpectedSha256;
    TDownLoadProcessEvent FOnProcess;
    TDownLoadCompleteEvent FOnComplete;
    TDownLoadFailEvent FOnFail;
    std::atomic<uint64_t> FProgress{0};
    std::atomic<uint64_t> FProgressMax{0};
    std::atomic<bool> FTerminated{false};
    int FLastPermille = -1;
    uint64_t FLastReported = 0;
    bool FReportedAny = false;

    mutable std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    bool FStarted = false;
    std::string FDetail;

    friend struct DownloadAccess;
};

// SHA-256 of a file as 64 lower-case hex digits; throws std::runtime_error naming the file.
std::string FileSha256(const std::string& path);

// Where the transcoder download comes from and what it must hash to (settings
// "vraffmpegurl" and "vraffmpegsha256").
std::string TranscoderDownloadURL();
std::string TranscoderSha256();
// True when one of the files needs transcoding (the transcoder's own rule).
bool NeedsTranscoder(const std::vector<std::string>& files);

} // namespace uploader
