// The uploader's main window: hosts the pages, owns the exam-site client.
#pragma once

#include "common/Tasks.h"

#include <QWidget>

#include <memory>

class QStackedLayout;

class TNwVraUpload;

namespace uploaderui {

class TfrmLogin;
class TfrmUploaded;
class TfrmUpload;
class TfrmFeatures;
class TfrmUploadPhoto;

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // prompt answers the pages' questions (message boxes when null).
    explicit TfrmMain(th::Prompt* prompt = nullptr, QWidget* parent = nullptr);
    // Frees the client, which tells its keep-alive thread to stop.
    ~TfrmMain() override;

    // 0: feature choice, 1: media-question upload, 2: examinee photos.
    void showFeature(int page);
    void ShowUploadSummary(TfrmUpload* sender);
    void frmLogin1btnLoginClick();
    TNwVraUpload* VraUpload() const { return FVraUpload.get(); }
    th::Prompt& prompt() { return *FPrompt; }

    // The version text, "v" and the version the login sends.
    static QString VersionText();

protected:
    bool event(QEvent* e) override;

private:
    void FormCreate();
    void Fit();
    void CreatePages();
    void CenterOnScreen();
    void SetLoginBusy(bool busy);

    std::unique_ptr<TNwVraUpload> FVraUpload;
    std::unique_ptr<th::Prompt> FOwnPrompt;
    th::Prompt* FPrompt;

    // The pages, one visible at a time.
    QStackedLayout* pages_;
    TfrmLogin* frmLogin1;
    TfrmUploaded* frmUploaded = nullptr;
    TfrmUpload* frmUpload = nullptr;
    TfrmFeatures* frmFeature = nullptr;
    TfrmUploadPhoto* frmUploadPhoto = nullptr;
};

} // namespace uploaderui
