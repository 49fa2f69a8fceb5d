/*
 * Fetches a file with libcurl on a detached thread and gives it its final name after its SHA-256
 * has matched the expected digest. Execute runs Download, which writes a temporary file and hashes
 * the same bytes as they arrive; libcurl calls back for progress, and the answer to that call also
 * carries a cancel. The result code then selects the completion or failure callback, and after it
 * the object counts as finished. FMutex guards the started and finished flags and the detail text,
 * while the cancel flag and byte counts are atomics.
 */
#include "uploader/core/UrlDownLoad.h"

#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/SystemInfo.h"
#include "common/Tasks.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "uploader/core/Transcoder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <stdexcept>
#include <thread>

namespace uploader {
namespace {
namespace fs = std::filesystem;

// Good for one digest: Hex finalises the context, so it has to be called once, after the last
// Update.
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() {
        // Execute turns this exception into DL_E_OUTOFMEMORY.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
    }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::string Hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            // High half first, so the byte 0xA7 becomes "a7". The digits are lower case to match
            // the expected digest, which Create lowers.
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }
};

bool IsSha256Hex(const std::string& s) {
    // The lambda takes unsigned char because isxdigit is undefined for negative values.
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// What the write callback works on. It lives in Download's frame for the whole transfer, and
// Download opens and closes the file.
struct Transfer {
    std::FILE* file = nullptr;
    Sha256 sha;
    bool writeFailed = false;
};
} // namespace

// libcurl takes plain function pointers; these static functions turn its user pointer back into an
// object, and being a friend lets them reach the private OnProgress.
struct DownloadAccess {
    static size_t Write(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * n;
        if (std::fwrite(data, 1, bytes, t->file) != bytes) {
            t->writeFailed = true;
            // Any count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR.
            return 0;
        }
        t->sha.Update(data, bytes);
        return bytes;
    }
    static int Progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
        auto* self = static_cast<TFileDownLoadThread*>(user);
        // A non-zero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
        return self->OnProgress(static_cast<uint64_t>(now), static_cast<uint64_t>(total)) ? 0 : 1;
    }
};

std::shared_ptr<TFileDownLoadThread>
TFileDownLoadThread::Create(std::string sourceURL, std::string saveFileName,
                            std::string expectedSha256, TDownLoadProcessEvent onProcess,
                            TDownLoadCompleteEvent onComplete, TDownLoadFailEvent onFail,
                            bool createSuspended) {
    // The constructor is private, so make_shared cannot be used. Shared ownership must exist
    // before Start, which calls shared_from_this.
    std::shared_ptr<TFileDownLoadThread> t(new TFileDownLoadThread());
    t->FSourceURL = std::move(sourceURL);
    t->FSaveFileName = std::move(saveFileName);
    t->FExpectedSha256 = th::Lower(expectedSha256);
    t->FOnProcess = std::move(onProcess);
    t->FOnComplete = std::move(onComplete);
    t->FOnFail = std::move(onFail);
    // A suspended object lets the caller store the pointer before a callback can run.
    if (!createSuspended)
        t->Start();
    return t;
}

TFileDownLoadThread::~TFileDownLoadThread() = default;

void TFileDownLoadThread::Start() {
    {
        // The flag is tested and set under one lock, so two simultaneous calls still start one
        // thread.
        std::lock_guard lock(FMutex);
        if (FStarted)
            return;
        FStarted = true;
    }
    // The thread holds the object until it has ended, so nobody has to keep it.
    std::thread([self = shared_from_this()] { self->Execute(); }).detach();
}

// The predicate covers a thread that ended earlier as well as spurious wake-ups. Do not call this
// from onComplete or onFail: FFinished is set after they return, so the wait would not end. The
// same holds for an object that is not started.
void TFileDownLoadThread::WaitFor() {
    std::unique_lock lock(FMutex);
    FDone.wait(lock, [this] { return FFinished; });
}

bool TFileDownLoadThread::Finished() const {
    std::lock_guard lock(FMutex);
    return FFinished;
}

std::string TFileDownLoadThread::Detail() const {
    // Returns a copy made under the lock, since the download thread may replace the text at any
    // moment.
    std::lock_guard lock(FMutex);
    return FDetail;
}

std::string TFileDownLoadThread::getError(uint32_t code) {
    switch (code) {
    case DL_E_OUTOFMEMORY:
        return TH_TR("TFileDownLoadThread", "内存不足下载失败");
    case DL_E_DOWNLOAD_FAILURE:
        return TH_TR("TFileDownLoadThread", "下载失败，可能的原因是不正确的下载地址");
    case DL_E_WRITEFAULT:
        return TH_TR("TFileDownLoadThread", "无法保存下载的文件，请检查临时文件夹的空间和权限");
    case DL_E_BAD_DIGEST:
        return TH_TR("TFileDownLoadThread", "下载的文件未通过校验，可能已损坏或被篡改，已删除");
    case DL_E_NO_DIGEST:
        return TH_TR("TFileDownLoadThread", "没有配置转码工具的校验值，无法确认下载的文件");
    case DL_E_ABORT:
        return TH_TR("TFileDownLoadThread", "下载已取消");
    default:
        return std::string();
    }
}

int TFileDownLoadThread::Percent(uint64_t progress, uint64_t progressMax) {
    if (progressMax == 0)
        return -1;
    // 128 bits, because progress * 100 can exceed 64. Adding half the divisor rounds to nearest: 2
    // of 3 gives (200 + 1) / 3 = 67.
    unsigned __int128 p = static_cast<unsigned __int128>(progress) * 100;
    return static_cast<int>((p + progressMax / 2) / progressMax);
}

bool TFileDownLoadThread::OnProgress(uint64_t now, uint64_t total) {
    // Stored before any throttling, so Progress and ProgressMax are current even when no event is
    // sent.
    FProgress = now;
    FProgressMax = total;
    // One hand-over per tenth of a percent (per MiB without a total), not per block.
    bool report = false;
    if (total > 0) {
        // 1,234,567 of 10,000,000 bytes gives 123, and the next report comes at 1,240,000.
        // FLastPermille starts at -1, so 0 is reported as well.
        int permille = static_cast<int>(static_cast<unsigned __int128>(now) * 1000 / total);
        report = permille != FLastPermille;
        if (report)
            FLastPermille = permille;
    } else {
        // The first call reports at once, later ones after at least 1,048,576 further bytes.
        report = !FReportedAny || now >= FLastReported + (1u << 20);
    }
    // Once cancelled, the thread no longer waits for the UI.
    if (report && FOnProcess && !FTerminated) {
        FReportedAny = true;
        FLastReported = now;
        uint64_t p = now, m = total;
        th::Dispatcher().RunAndWait([this, p, m] { FOnProcess(*this, p, m); });
    }
    // Read again after the hand-over, so a Terminate made inside onProcess stops the transfer with
    // this very report.
    return !FTerminated;
}

uint32_t TFileDownLoadThread::Download() {
    // Refused before a file is created or a connection opened.
    if (!IsSha256Hex(FExpectedSha256)) {
        std::lock_guard lock(FMutex);
        FDetail = "no SHA-256 digest configured for " + FSourceURL;
        return DL_E_NO_DIGEST;
    }
    fs::path target(FSaveFileName);
    fs::path folder = target.parent_path();
    std::string tempName;
    try {
        // The temporary file sits in the target's folder so that the final rename stays within one
        // file system. A target "vraffmpeg" gives the prefix ".vraffmpeg.part-", and a target
        // without a folder uses the current one.
        tempName = th::MakeTempFile(folder.empty() ? "." : folder.string(),
                                    "." + target.filename().string() + ".part-");
    } catch (const std::exception& e) {
        std::lock_guard lock(FMutex);
        FDetail = e.what();
        return DL_E_WRITEFAULT;
    }
    // Whatever happens below, nothing half-written stays behind.
    struct RemoveTemp {
        std::string path;
        ~RemoveTemp() {
            // An empty path means that the file has been handed over and nothing is to be removed.
            if (!path.empty()) {
                std::error_code ec;
                fs::remove(path, ec);
            }
        }
    } guard{tempName};

    Transfer t;
    t.file = std::fopen(tempName.c_str(), "wb");
    if (!t.file) {
        std::lock_guard lock(FMutex);
        FDetail = "cannot write " + tempName;
        return DL_E_WRITEFAULT;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        std::fclose(t.file);
        return DL_E_OUTOFMEMORY;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, FSourceURL.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects get the same limit, so a server cannot lead the transfer to another scheme such as
    // file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Makes an HTTP status of 400 or above an error; otherwise the error page would be stored as
    // the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for timeouts, which does not go with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(th::SettingOr("httpconnecttimeoutms", 10000LL)));
    // A large file may take long; a transfer that stalls for a minute is given up.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DownloadAccess::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // libcurl leaves the progress callback off by default; without this line neither progress nor
    // cancel would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &DownloadAccess::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    bool closeFailed = std::fclose(t.file) != 0;
    {
        std::lock_guard lock(FMutex);
        // errbuf holds the more precise text; when libcurl left it empty, the general text for the
        // code is used.
        FDetail = rc == CURLE_OK ? std::string()
                                 : (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    }
    // Tested first, so a cancel that arrives as the last bytes come in still ends as cancelled,
    // even with a complete file.
    if (FTerminated || rc == CURLE_ABORTED_BY_CALLBACK)
        return DL_E_ABORT;
    if (rc == CURLE_OUT_OF_MEMORY)
        return DL_E_OUTOFMEMORY;
    // A failed close counts only after a good transfer; otherwise the transfer's own error
    // decides.
    if (rc == CURLE_WRITE_ERROR || t.writeFailed || (rc == CURLE_OK && closeFailed))
        return DL_E_WRITEFAULT;
    if (rc != CURLE_OK)
        return DL_E_DOWNLOAD_FAILURE;

    std::string actual = t.sha.Hex();
    if (actual != FExpectedSha256) {
        std::lock_guard lock(FMutex);
        FDetail = "SHA-256 " + actual + " of " + FSourceURL + " differs from the configured " +
                  FExpectedSha256;
        return DL_E_BAD_DIGEST;
    }
    // Owner only, and runnable: the file is the transcoder the uploader starts.
    std::error_code ec;
    // Set while the file still has its temporary name, so the final name never shows a file that
    // cannot be run yet.
    std::filesystem::permissions(tempName, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec || std::rename(tempName.c_str(), target.c_str()) != 0) {
        std::lock_guard lock(FMutex);
        FDetail = "cannot put the file in place as " + FSaveFileName;
        return DL_E_WRITEFAULT;
    }
    // Disarms the guard: the temporary name no longer belongs to this download.
    guard.path.clear();
    return DL_S_OK;
}

void TFileDownLoadThread::Execute() {
    uint32_t code;
    // An exception leaving a thread's function ends the whole program, so failures become result
    // codes here and callback exceptions are logged below.
    try {
        code = Download();
    } catch (const std::bad_alloc&) {
        code = DL_E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        std::lock_guard lock(FMutex);
        FDetail = e.what();
        code = DL_E_DOWNLOAD_FAILURE;
    }
    if (code != DL_S_OK && !Detail().empty())
        th::DebugOutput("transcoder download: " + Detail());
    try {
        if (code == DL_S_OK) {
            if (FOnComplete)
                FOnComplete(*this);
        } else if (FOnFail) {
            FOnFail(*this, code);
        }
    } catch (const std::exception& e) {
        th::DebugOutput(std::string("transcoder download callback: ") + e.what());
    } catch (...) {
        th::DebugOutput("transcoder download callback failed");
    }
    {
        // Set after the callback, so whoever returns from WaitFor knows that it has completed.
        std::lock_guard lock(FMutex);
        FFinished = true;
    }
    // The object still exists here even if all callers dropped it, because the thread's lambda
    // holds a reference.
    FDone.notify_all();
}

std::string FileSha256(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("Cannot open " + path);
    Sha256 sha;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        sha.Update(buf, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart and must be asked
    // before fclose.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        throw std::runtime_error("Cannot read " + path);
    return sha.Hex();
}

std::string TranscoderDownloadURL() {
    return th::SettingOr("vraffmpegurl", "https://files.example.com/tools/ffmpeg");
}

std::string TranscoderSha256() {
    return th::SettingOr("vraffmpegsha256", "");
}

bool NeedsTranscoder(const std::vector<std::string>& files) {
    // Goes by names alone, so no file is opened and no process started; an empty list gives false.
    return std::any_of(files.begin(), files.end(), NeedsTranscoding);
}

} // namespace uploader
