// The examinee photo page: instructions, folder, check list with thumbnails, upload.
#pragma once

#include "common/Tasks.h"
#include "uploader/core/PhotoWizard.h"
#include "uploader/ui/ActivityIndicator.h"

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace uploaderui {

class TfrmUploadPhoto : public QWidget, private TNwPhotoView {
    Q_OBJECT
public:
    explicit TfrmUploadPhoto(QWidget* parent = nullptr);
    ~TfrmUploadPhoto() override;

    // Who answers the page's questions; message boxes when null.
    th::Prompt* prompt = nullptr;
    std::function<void()> OnBackFeatureList;

    // A new visit: instructions first, empty list, new token.
    void init();

    void actSelectDirExecute();
    void actCheckPhotoExecute();
    void actSelectAllExecute();
    void actDeselectAllExecute();
    void actCheckedStartUploadExecute();
    void actViewImageEffectExecute();
    void actFinishExecute();
    void actBackFeatureListExecute();
    void actRetryConfirmExecute();

    // The page's data of this visit.
    const TNwPhotoWizard& wizard() const { return *FWizard; }
    // Rows ticked in the list, in list order.
    std::vector<int> CheckedRows() const;
    // True while a check (with its thumbnails) or an upload of this visit runs.
    bool Busy() const;
    // The thumbnails of the list (ilStudent), one per row.
    const std::vector<QImage>& Thumbnails() const { return ilStudent; }

private:
    // The view of the wizard.
    void CheckRunning(bool running) override;
    void ShowStudents(const std::vector<TNwStudentField>& fields,
                      const std::vector<TNwStudentWithPhoto>& students,
                      const uploader::TNwPhotoFolder& folder) override;
    void UploadStarted() override;
    void UploadProgress(const std::string& text, double fraction) override;
    void UploadSucceeded(const std::string& summary, size_t uploaded, size_t failed) override;
    void UploadStopped(const std::string& msg) override;
    bool ConfirmFailed(const std::string& text) override;
    void ShowConfirmCommands(bool show);

    void BuildTop();
    void BuildSelectFile();
    void BuildCheck();
    void BuildUpload();
    void BuildUsage();
    void SetStep(int current); // 1..3: that step's label blue, the others black
    void SetChecking(bool busy);
    void UpdateCheckAction();
    void Present(const std::vector<TNwStudentField>& fields,
                 const std::vector<TNwStudentWithPhoto>& students, std::vector<QImage> thumbnails);
    void SetAllChecked(bool checked);
    th::Prompt& Ask();

    class Prompt;
    std::unique_ptr<Prompt> FPrompt;
    std::unique_ptr<TNwPhotoWizard> FWizard;
    std::vector<QImage> ilStudent;
    uint64_t FVisit = 0;
    bool FThumbnailing = false;

    QWidget* pnlTop;
    QLabel* lbl2; // the page title
    QLabel* imgStep1;
    QLabel* imgStep2;
    QLabel* imgStep3;
    QLabel* lblStep1;
    QLabel* lblStep2;
    QLabel* lblStep3;
    QPushButton* btnBackFeatureList;

    QStackedWidget* pgcContent; // the wizard's sheets, one at a time
    QWidget* tsSelectFile;
    QWidget* tsCheck;
    QWidget* tsUpload;
    QWidget* tsUsage;

    QLabel* lbl1;              // "choose the folder of the photos"
    QLineEdit* btndtSelectDir; // the folder, with a picker button at its end
    QPushButton* btnSelect;
    QPushButton* btnCheckPhoto;
    TActivityIndicator* actvtyndctrCheckPhoto; // turns while the check runs

    QPushButton* btnSelectAll;
    QPushButton* btnDeselectAll;
    QLabel* lbl6; // the hint above the list
    QPushButton* btnCheckedStartUpload;
    QTableWidget* lv1; // the examinees and their photos

    QLabel* lblUploadHead;
    QLabel* imgSuccess;
    QLabel* lbluploaded; // the summary after the upload
    QLabel* lblUploadTip;
    QProgressBar* pbupload;
    QPushButton* btnViewImageEffect;
    QPushButton* btnFinish;
    // Shown when the photos arrived but their confirmation failed.
    QPushButton* btnRetryConfirm;
    QPushButton* btnConfirmBack;

    QLabel* lbl3;      // the heading of the instructions
    QLabel* lbl4;      // the instructions
    QLabel* lnklbl1;   // the link to the detailed instructions
    QPushButton* btn1; // "I have read the instructions"

    QAction* actSelectDir;
    QAction* actCheckPhoto;
    QAction* actSelectAll;
    QAction* actDeselectAll;
    QAction* actCheckedStartUpload;
    QAction* actViewImageEffect;
    QAction* actFinish;
    QAction* actBackFeatureList;
    QAction* actRetryConfirm;
};

} // namespace uploaderui
