// One batch import of audio/video questions, stage by stage: parse the template, settle the
// duplicates, fetch the needed files, make sure of the transcoder and check the files, upload,
// import. The upload page and the headless "import" command drive the same run; each supplies
// a view (busy state, step display, the duplicate and transcoder dialogs) and a prompt.
#pragma once

#include "common/Tasks.h"
#include "uploader/core/VraTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TNwVraUpload;

class TNwMediaImportView {
public:
    enum class TNwDuplicateAnswer { daCancel, daConfirmImport, daImportAll };

    virtual ~TNwMediaImportView() = default;
    virtual void SetBusy() = 0;
    virtual void SetIdle() = 0;
    // Shows the step's text (StepText); value < 0: an endless bar, else 0..100.
    virtual void ShowStep(int step, int value) = 0;
    // Replaces the step text with a per-file line during the upload.
    virtual void SetStepText(const std::string& text) = 0;
    // Each report of the upload as it comes (after ShowStep, before SetStepText); info.index
    // numbers the files in the order of the client's needed files.
    virtual void FileProgress(TNwUploadState state, const TNWUploadingFileInfo& info, int value) {
        (void)state;
        (void)info;
        (void)value;
    }
    // The duplicate dialog: the answer, and for confirm the question indexes to leave out.
    virtual TNwDuplicateAnswer AskDuplicates(int counts, const TNwDuplicateQuestions& duplicates,
                                             std::vector<int32_t>& ignoreIndex) = 0;
    // True when the run may count on the transcoder for these files (download when needed).
    virtual bool EnsureTranscoder(const std::vector<std::string>& files) = 0;
    // The run has imported its questions; the fields still hold its template and folder.
    virtual void Uploaded() = 0;
    // The run has ended: imported, or stopped by a failure, a refusal or a cancel.
    virtual void RunEnded(bool imported) { (void)imported; }
};

class TNwMediaImportRun {
public:
    // The first start check that fails: which field to focus and what to say (may be empty).
    struct TNwStartCheck {
        enum TNwField { sfNone, sfTemplate, sfMediaRoot };
        bool ok = true;
        TNwField focus = sfNone;
        std::string message;
    };
    // The largest template the web application takes: 2 MiB.
    static constexpr int64_t kMaxTemplateSize = 2097152;

    // client, view and prompt must outlive the run's last reply.
    TNwMediaImportRun(TNwVraUpload& client, TNwMediaImportView& view, th::Prompt& prompt);
    ~TNwMediaImportRun();

    // The checks before a run, in their order. A media root that cannot be listed and a
    // template that cannot be sized raise std::exception with the system's text.
    static TNwStartCheck CheckStart(const std::string& templateFile, const std::string& mediaRoot,
                                    int64_t spaceUsed, int64_t spaceAvailable);
    // Starts a run whose inputs passed CheckStart. UI thread.
    void Start(const std::string& templateFile, const std::string& mediaRoot);
    bool Busy() const;

    static std::string StepText(int step);
    // The message of a per-file upload state, or empty when the state shows none.
    // detail: what the transfer said went wrong, shown on a line below.
    static std::string UploadStateMessage(TNwUploadState state, const std::string& path,
                                          const std::string& detail = {});
    // The per-file line that replaces the step text.
    static std::string UploadLine(TNwUploadState state, const TNWUploadingFileInfo& info,
                                  int value);

private:
    struct Shared;
    static std::string UploadStateText(TNwUploadState state, const std::string& path);
    void ParseReply(const TNWPostResult& r, const TNWParserQuestionResult& parsed);
    void CheckDuplicates();
    void DuplicateReply(const TNWPostResult& r);
    void FetchNeedUploadFiles();
    void NeedFilesReply(const TNWPostResult& r);
    void uploadFiles();
    void UploadReply(const TNWPostResult& r);
    void importQuestions();
    void ImportReply(const TNWPostResult& r);
    void ImportProgress(int percent);
    void End(bool imported);
    // A reply other than success ends the run with its message (the network error's text
    // for a network failure). True when it did.
    bool EndOnFailure(const TNWPostResult& r);
    // A callback for the client's worker threads: hands its value to reply on the UI thread
    // (a stage step) while the run is still there.
    template <typename T> auto OnUiThread(void (TNwMediaImportRun::*reply)(T));
    // Runs one stage's step; an exception ends the run idle with its text.
    void Step(const std::function<void()>& fn);

    TNwVraUpload& FClient;
    TNwMediaImportView& FView;
    th::Prompt& FPrompt;
    std::shared_ptr<Shared> FShared;
    bool FBusy = false;
    std::string FTemplate;
    std::string FMediaRoot;
};
