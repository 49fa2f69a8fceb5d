// The media-question upload page: template and media folder, then the run with its stages.
#pragma once

#include "common/Tasks.h"
#include "uploader/core/MediaImportRun.h"
#include "uploader/ui/ActivityIndicator.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;
class TNwVraUpload;

namespace uploaderui {

class TfrmDuplicate;

class TfrmUpload : public QWidget, public TNwMediaImportView {
    Q_OBJECT
public:
    explicit TfrmUpload(QWidget* parent = nullptr);
    ~TfrmUpload() override;

    // Set before every init: the main window's client; and who answers the questions.
    TNwVraUpload* VRAUploader = nullptr;
    th::Prompt* prompt = nullptr;
    // Called with the page when a run has completed (the main window shows the summary).
    std::function<void(TfrmUpload*)> Onuploaded;
    std::function<void()> onBackToFeatureList;
    // Shows the duplicate dialog and returns its answer; replaceable by tests.
    std::function<int(TfrmDuplicate&)> execDuplicate;

    void init();
    void UpdateSpaceLabel();
    void actSelectQuestionTemplateFileExecute();
    void actSelectFileRootDirectoryExecute();
    void actStartImportAndUploadExecute();
    void actBacktoFeatureListExecute();
    bool checkAndDownloadFFmpeg(const std::vector<std::string>& files);
    bool Busy() const;

    // The run's view.
    void SetBusy() override;
    void SetIdle() override;
    void ShowStep(int step, int value) override;
    void SetStepText(const std::string& text) override;
    TNwDuplicateAnswer AskDuplicates(int counts, const TNwDuplicateQuestions& duplicates,
                                     std::vector<int32_t>& ignoreIndex) override;
    bool EnsureTranscoder(const std::vector<std::string>& files) override;
    void Uploaded() override;

    // The two fields the summary reads.
    QString TemplateFile() const;
    QString MediaRoot() const;

private:
    // The constructor's parts, top to bottom.
    void BuildHeader();
    void BuildActions();
    void BuildFileFields();
    void BuildProgress();
    th::Prompt& Ask();
    std::unique_ptr<TNwMediaImportRun> FRun;
    QVBoxLayout* page_ = nullptr; // band, fields, progress

    QWidget* pnlTop;
    QLabel* Label2;    // the product line in the band
    QLabel* imgHeader; // the avatar
    QLabel* lblName;
    QLabel* lblEmail;
    QLabel* lblPlan;
    QLabel* lblSpaceUsed;
    QLabel* Label1; // the heading "choose the files"
    QLabel* lblQuestionTemplate;
    QLineEdit* editQuestionTemplate;
    QPushButton* BitBtn1; // picks the template
    QLabel* lblFilesRoot;
    QLineEdit* edtFilesRoot;
    QPushButton* BitBtn2; // picks the media folder
    QPushButton* Button1; // "start import and upload"
    QPushButton* btnBacktoFeatureList;
    TActivityIndicator* aiIndicator;
    QProgressBar* pbProgress;
    QLabel* lblTip; // the stage text under the bar
    QAction* actSelectQuestionTemplateFile;
    QAction* actSelectFileRootDirectory;
    QAction* actStartImportAndUpload;
    QAction* actBacktoFeatureList;
};

} // namespace uploaderui
