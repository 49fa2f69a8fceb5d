// The examinee photo feature set up for tests: the exam-site peer with examinees and its
// file-receiving service, a logged-in session on a private HTTP client, and a photo folder.
#pragma once

#include "common/Tasks.h"
#include "tests/support/ExamSitePeer.h"
#include "tests/support/FileReceiver.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/PhotoWizard.h"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <string>
#include <vector>

namespace uploader {
class HttpClient;
}

namespace testsupport {

// The first bytes of a JPEG image (start, JFIF segment, frame header of a 1 x 1 image): enough
// for the uploader's photo check; whatever follows stands for the image data.
std::string JpegHeader();

class PhotoSite {
public:
    // The peer on address (a free port); the receiver on the same address and a free port,
    // which performUpload is pointed at. BaseURL is set to the peer.
    explicit PhotoSite(const std::string& address = "127.0.0.1");
    ~PhotoSite();
    PhotoSite(const PhotoSite&) = delete;
    PhotoSite& operator=(const PhotoSite&) = delete;

    // Examinees with these login values: sid 100 + i, "姓名" (sfid 2) "考生<i>", "手机"
    // (sfid 3, the login field) the value.
    void SetStudents(const std::vector<std::string>& logins);
    // Logs in through the exam-site client on via (default: http); sets the session token.
    void Login(std::shared_ptr<uploader::HttpClient> via = nullptr);
    // Writes a file into the photo folder; returns its path.
    std::string WritePhoto(const std::string& name, const std::string& content);
    // Writes name0.jpg ... with distinct contents; returns the login values.
    std::vector<std::string> WritePhotos(int count, const std::string& prefix = "1390000");
    // The content of the file received with this ticket token ("" when none arrived).
    std::string ReceivedWithToken(const std::string& token) const;
    // Received files by the id of the ticket they came with.
    std::vector<std::pair<std::string, std::string>> ReceivedById() const;

    TempDir dir;
    std::string folder;   // <dir>/photos (no trailing '/')
    std::string received; // <dir>/received
    std::unique_ptr<ExamSitePeer> peer;
    FileReceiver* receiver = nullptr;
    std::shared_ptr<uploader::HttpClient> http;
};

// A photo view that records what it was told (UI thread only, so no locks).
class RecordingPhotoView : public TNwPhotoView {
public:
    void CheckRunning(bool running) override;
    void ShowStudents(const std::vector<TNwStudentField>& fields,
                      const std::vector<TNwStudentWithPhoto>& students,
                      const uploader::TNwPhotoFolder& folder) override;
    void UploadStarted() override;
    void UploadProgress(const std::string& text, double fraction) override;
    void UploadSucceeded(const std::string& summary, size_t uploaded, size_t failed) override;
    void UploadStopped(const std::string& msg) override;
    bool ConfirmFailed(const std::string& text) override;

    // "check-running", "check-idle", "students", "upload-started", "succeeded", "stopped",
    // "confirm-failed" (progress reports are kept apart).
    std::vector<std::string> events;
    std::vector<TNwStudentField> fields;
    std::vector<TNwStudentWithPhoto> students;
    std::vector<std::string> photoFiles; // PhotoFileOf for each examinee shown
    std::vector<std::pair<std::string, double>> progress;
    std::string summary, stopped, confirmText;
    bool offersConfirmRetry = true; // what ConfirmFailed answers
    size_t uploaded = 0, failed = 0;
    std::function<void()> onProgress; // runs first in every progress report (may throw)

    bool Has(const std::string& event) const;
};

// The photo wizard as the page drives it, logged in to a PhotoSite, its tasks handed to a
// queue that the test runs as the UI thread.
class PhotoWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        th::SetDispatcher(&ui_);
        site_.Login();
        wizard_ = std::make_unique<TNwPhotoWizard>(view_, prompt_, site_.http);
        wizard_->init();
    }
    void TearDown() override {
        wizard_.reset();
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
    }

    th::QueueDispatcher ui_;
    PhotoSite site_;
    RecordingPhotoView view_;
    ScriptedPrompt prompt_{th::Prompt::Answer::Yes};
    std::unique_ptr<TNwPhotoWizard> wizard_;
};

} // namespace testsupport
