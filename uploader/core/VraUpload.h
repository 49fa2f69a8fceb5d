// The exam-site client: login and keep-alive, the state of one question-import run, and the
// operations of the run. One object lives for the whole program (the main window's).
//
// Every operation returns at once and ends with exactly one final callback, also on network
// failures, malformed answers and exceptions. Each operation names the thread its callbacks run
// on; callbacks that run on a worker must hand UI work to the UI thread themselves.
#pragma once

#include "uploader/core/VraTypes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace uploader {
class HttpClient;
struct HttpResponse;
} // namespace uploader
class TNwTicketThread;

struct TNwClientOptions {
    // The HTTP client of all calls, cookie store included; null takes the process-wide one
    // (uploader::SessionInfo()).
    std::shared_ptr<uploader::HttpClient> http;
    // Time between two keep-alive calls.
    std::chrono::milliseconds ticketInterval{30000};
};

class TNwVraUpload {
public:
    TNwVraUpload();
    explicit TNwVraUpload(TNwClientOptions options);
    // Asks the keep-alive thread to end and returns at once; operations still running finish
    // and call back as usual.
    virtual ~TNwVraUpload();
    TNwVraUpload(const TNwVraUpload&) = delete;
    TNwVraUpload& operator=(const TNwVraUpload&) = delete;

    // Clears the run state: counts, import token, duplicates, needed files, ignored indexes.
    void init();

    // Logs in at BaseURL(). callback: once, on an HTTP worker thread. On success the session
    // token is stored here and in SessionInfo() and the keep-alive is running before the
    // callback runs. No answer at all gives lsNetworkError.
    void login(const std::string& email, const std::string& password, TNWLoginCallback callback);
    // Starts the keep-alive thread unless this client started one before. Any thread.
    void startTicket();
    // Adds to the used space and then calls onSpaceUsedChanged on the calling thread.
    void addSpaceUsed(int64_t bytes);

    // Sends the template for parsing. callback: once, on the UI thread (th::Dispatcher); when
    // the file cannot be read, at once on the calling thread and nothing is sent.
    void paserFile(const std::string& templateFile, TNWParserFileCallback callback);
    // Pages through the question bank's duplicates, 300 questions a request; on success
    // duplicates() holds them. callback: once, on an HTTP worker thread.
    void checkDuplicate(TNWActionCallback callback);
    // Imports the parsed questions, 300 a request. progress: once per accepted page with the
    // percentage of counts() imported so far; callback: once at the end. Both on HTTP worker
    // threads.
    void import(TNwProgressCallback progress, TNWActionCallback callback, int32_t eid);

    // Media upload run (the needed files, their transfer and the space they took).
    // callback: once, on an HTTP worker thread.
    void fetchNeedUploadFiles(TNWActionCallback callback);
    // Reports and callback on the UI thread; an empty list calls back at once on the caller's
    // thread.
    void uploadFiles(const std::string& basePath, TNwUploadProgressCallback progressCallabck,
                     TNWActionCallback callback);
    int64_t sizeuploaded(const std::string& basePath) const;
    // Checks the first file of each needed entry under basePath (exists, audio or video).
    // callback: once, on the calling thread, before the return.
    void checkInvalidFile(const std::string& basePath, TNWCheckFileCallback callback);

    // Properties.
    std::vector<int32_t> ignoresIndexes() const;
    void setIgnoresIndexes(std::vector<int32_t> indexes);
    TNwDuplicateQuestions duplicates() const;
    TNwUserInfo UserInfo() const;
    int32_t counts() const;
    // Questions the server reported imported by the last import (bank duplicates that were
    // left out are not among them).
    int64_t importedCount() const;
    int32_t FileCounts() const;
    int64_t SpaceUsed() const;
    int64_t SpaceAvailable() const;
    std::string sesstionToken() const;
    std::string sessionid() const;
    std::string currentToken() const; // the import token of the parsed template
    TNwNeedUploadFiles needUploadFiles() const;
    TNwNotifyEvent onSpaceUsedChanged() const;
    void setOnSpaceUsedChanged(TNwNotifyEvent handler);
    // The keep-alive thread, once started (tests and diagnostics).
    std::shared_ptr<TNwTicketThread> ticketThread() const;

    // The client's state. Operations in flight hold it, so it outlives the client object; every
    // field is guarded by m.
    struct State {
        mutable std::mutex m;
        std::shared_ptr<uploader::HttpClient> FHttp;
        std::chrono::milliseconds ticketInterval{30000};
        bool destroyed = false;

        std::string sessionid;
        std::string sessionToken;
        int64_t FSpaceUsed = 0;
        int64_t FSpaceAvailable = 0;
        int32_t FCounts = 0;
        int64_t FImported = 0;
        int32_t FFileCounts = 0;
        TNwDuplicateQuestions FDuplicates;
        TNwNeedUploadFiles FNeedUploadFiles;
        std::vector<int32_t> FIgnoreIndexes;
        TNwUserInfo FUserInfo;
        std::shared_ptr<TNwTicketThread> FTicketThread;
        TNwNotifyEvent FSpaceUsedChanged;
        std::string FCurrentToken;
    };

protected:
    static void StartTicket(const std::shared_ptr<State>& d);
    static void OnLoginAnswer(const std::shared_ptr<State>& d, const std::string& email,
                              const uploader::HttpResponse& r, const TNWLoginCallback& callback);
    std::shared_ptr<State> d_;
};

// The client the uploader creates: the LAN server variant, same behaviour.
class TNwLANUploader : public TNwVraUpload {
public:
    using TNwVraUpload::TNwVraUpload;
};

// The fixed client token the login sends (setting "vraclienttoken" over the built-in value).
std::string VraClientToken();
