// The photo page's logic without widgets: the data of one visit, the check and the upload on
// task threads, and their final steps on the UI thread. The page and the headless "photos"
// command each supply a view.
#pragma once

#include "common/Tasks.h"
#include "uploader/core/PhotoUpload.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace uploader {
class HttpClient;
}

// What the photo page shows. Called on the UI thread only, and only for the current visit.
class TNwPhotoView {
public:
    virtual ~TNwPhotoView() = default;
    // The check's activity indicator and its action: running shows and turns the one and
    // disables the other; false undoes both.
    virtual void CheckRunning(bool running) = 0;
    // A successful check: the list with its columns, one ticked row per examinee; photos are
    // looked up in folder.
    virtual void ShowStudents(const std::vector<TNwStudentField>& fields,
                              const std::vector<TNwStudentWithPhoto>& students,
                              const uploader::TNwPhotoFolder& folder) = 0;
    // The upload sheet with its heading, tip and bar.
    virtual void UploadStarted() = 0;
    virtual void UploadProgress(const std::string& text, double fraction) = 0;
    // Bytes of the photos sent so far, of all that go.
    virtual void UploadBytes(uint64_t done, uint64_t total) {
        (void)done;
        (void)total;
    }
    // A confirmed run: the summary line and its numbers.
    virtual void UploadSucceeded(const std::string& summary, size_t uploaded, size_t failed) = 0;
    // A run that ended without confirmation, after msg was shown: nothing is running any more.
    virtual void UploadStopped(const std::string& msg) = 0;
    // The photos arrived but the completion call failed: text says so. True when the view
    // shows it with a way to send the confirmation again (TNwPhotoWizard::retryConfirm); false
    // lets the wizard show the bare reason as a message and end with UploadStopped.
    virtual bool ConfirmFailed(const std::string& text) {
        (void)text;
        return false;
    }
};

class TNwPhotoWizard {
public:
    // http: the client of every call; null takes the process-wide one.
    TNwPhotoWizard(TNwPhotoView& view, th::Prompt& prompt,
                   std::shared_ptr<uploader::HttpClient> http = nullptr);
    // Results of runs still going are dropped from then on.
    ~TNwPhotoWizard();
    TNwPhotoWizard(const TNwPhotoWizard&) = delete;
    TNwPhotoWizard& operator=(const TNwPhotoWizard&) = delete;

    // A new visit: columns and examinees emptied, LoginSfid 0, a new Token. What a check or an
    // upload of an earlier visit still reports is dropped.
    void init();
    // The check of folder (the folder edit's text). Ends with CheckRunning(false) and either
    // ShowStudents or a message.
    void checkPhoto(const std::string& folder);
    // The upload of the ticked rows (numbers of rows, in list order). Ends with
    // UploadSucceeded, or a message and UploadStopped. False when nothing was started.
    bool startUpload(const std::vector<int>& tickedRows);
    // After ConfirmFailed: the completion call again, for the same photos and token. Ends like
    // an upload. False when there is nothing to confirm or a call runs.
    bool retryConfirm();

    bool checking() const;
    bool uploading() const;
    // A run's photos wait for a confirmation that failed.
    bool confirmPending() const;
    const std::vector<TNwStudentField>& Fields() const;
    int32_t LoginSfid() const;
    const std::string& Token() const;
    const std::vector<TNwStudentWithPhoto>& Students() const;
    // The folder of the last successful check.
    const std::string& Folder() const;

    struct Shared;

private:
    std::shared_ptr<Shared> d_;
};
