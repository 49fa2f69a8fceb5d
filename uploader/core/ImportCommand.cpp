/*
 * Runs one unattended import from the command line: it reads the options, checks the local files,
 * logs in, checks again with the account's space and then starts a TNwMediaImportRun. The run
 * reports to a ConsoleView, which prints the progress and answers its questions from the options
 * given. The command's thread keeps working off the dispatcher until the view is told that the run
 * has ended. The exit code is 0 only for an import reported as done.
 */
#include "uploader/core/ImportCommand.h"

#include "common/Helpers.h"
#include "common/Tasks.h"
#include "common/Tr.h"
#include "uploader/core/CommandLine.h"
#include "uploader/core/ConsoleProgress.h"
#include "uploader/core/Logger.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/MediaImportRun.h"
#include "uploader/core/Session.h"
#include "uploader/core/Transcoder.h"
#include "uploader/core/UrlDownLoad.h"
#include "uploader/core/VraAnswers.h"
#include "uploader/core/VraUpload.h"

#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>

namespace uploader {
namespace {
const char* const kCtx = "ImportCommand";

// Shows a run in one of two ways: on a terminal through the single progress line, elsewhere as
// separate lines thinned out to what has changed. It keeps references to the client, the
// dispatcher, the streams and the line, so all of them must outlive it.
class ConsoleView : public TNwMediaImportView {
public:
    ConsoleView(TNwVraUpload& client, th::QueueDispatcher& ui, std::ostream& out, std::ostream& err,
                bool importDuplicates, std::string templateFile, std::string mediaRoot,
                th::ProgressLine& line)
        : client_(client), ui_(ui), out_(out), err_(err), importDuplicates_(importDuplicates),
          template_(std::move(templateFile)), mediaRoot_(std::move(mediaRoot)), progress_(line) {}

    void SetBusy() override {}
    void SetIdle() override {}
    void ShowStep(int step, int value) override {
        // The same report can come more than once; without this test each repeat would print
        // another line.
        if (step == step_ && value == value_)
            return;
        bool newStep = step != step_;
        step_ = step;
        value_ = value;
        if (progress_.Terminal()) { // one line in place of the step lines
            if (newStep) {
                progress_.Phase(TNwMediaImportRun::StepText(step));
                LogLine(TLogger::TLogLevel::Info, TNwMediaImportRun::StepText(step));
            }
            // Step 3 is left out because its figure on the terminal comes from the bytes counted
            // in FileProgress. A negative value means that there is no percentage to show.
            if (step != 3 && value >= 0)
                progress_.Percent(value);
            return;
        }
        // During the upload each file's line carries its own percentage (SetStepText).
        if (step == 3) {
            if (newStep)
                out_ << TNwMediaImportRun::StepText(step) << std::endl;
            return;
        }
        if (value < 0)
            out_ << TNwMediaImportRun::StepText(step) << std::endl;
        else
            out_ << TNwMediaImportRun::StepText(step) << " " << value << "%" << std::endl;
        if (newStep)
            LogLine(TLogger::TLogLevel::Info, TNwMediaImportRun::StepText(step));
    }
    void SetStepText(const std::string& text) override {
        progress_.Label(text);
        // A file's line again whenever its percentage passes another quarter; the file is what
        // follows the last ", " (the transcoding line also holds the percentage before it).
        size_t comma = text.rfind(", ");
        // The ", " stays at the front of file. Without one file is the whole text, so any change
        // of the text counts as a new line.
        std::string file = comma == std::string::npos ? text : text.substr(comma);
        // 0 to 24 gives 0, 25 to 49 gives 1, and so on up to 4 at 100; -1 stands for no
        // percentage. Going from 30 to 45 prints nothing new, reaching 50 does.
        int quarter = value_ < 0 ? -1 : value_ / 25;
        if (text.substr(0, 12) + file == line_ && quarter == quarter_)
            return;
        // The first 12 bytes and the file name make up the key. Figures between them may change
        // without a new line, or each percent would print one.
        line_ = text.substr(0, 12) + file;
        quarter_ = quarter;
        LogLine(TLogger::TLogLevel::Info, text);
        if (progress_.Terminal())
            return;
        // The transcoding line holds its percentage already.
        if (step_ == 3 && value_ >= 0 &&
            text.find(std::to_string(value_) + ", ") == std::string::npos &&
            file.size() != text.size())
            out_ << text << " " << value_ << "%" << std::endl;
        else
            out_ << text << std::endl;
    }
    void FileProgress(TNwUploadState state, const TNWUploadingFileInfo& info, int value) override {
        if (!progress_.Terminal() || (state != usUploading && state != usComplete))
            return;
        // Made at the first report, not in the constructor, because the view exists before the run
        // has started.
        if (!bytes_)
            bytes_ = std::make_unique<TNwUploadBytes>(client_.needUploadFiles(), mediaRoot_);
        // A completed file counts in full, whatever value came with the report.
        progress_.Bytes(bytes_->Done(info.index, state == usComplete ? 100 : value),
                        bytes_->Total());
    }
    // Nobody is there to ask, so the questions are listed and the answer comes from --duplicates.
    // With "all" ignoreIndex stays as it was.
    TNwDuplicateAnswer AskDuplicates(int counts, const TNwDuplicateQuestions& duplicates,
                                     std::vector<int32_t>& ignoreIndex) override {
        err_ << th::Format(TH_TR("uploaderui::TfrmDuplicate",
                                 "共%d道试题， 其中%d道试题已存在题库中， 请选择导入方式")
                               .c_str(),
                           counts, static_cast<int>(duplicates.size()))
             << std::endl;
        // Numbered from 1, as the template and the window number them.
        for (const auto& d : duplicates)
            err_ << th::Format(TH_TR("uploaderui::TfrmDuplicate", "第%d题").c_str(), d.index + 1)
                 << " " << d.title << std::endl;
        if (importDuplicates_) {
            err_ << TH_TR(kCtx, "（无人值守运行，--duplicates all：全部导入）") << std::endl;
            return TNwDuplicateAnswer::daImportAll;
        }
        err_ << th::Format(
                    TH_TR(kCtx, "（无人值守运行，--duplicates skip：跳过这%d道试题）").c_str(),
                    static_cast<int>(duplicates.size()))
             << std::endl;
        // The stored index counts from 0 while the list above counts from 1: the question shown as
        // number 5 is passed on as 4.
        for (const auto& d : duplicates)
            ignoreIndex.push_back(d.index);
        return TNwDuplicateAnswer::daConfirmImport;
    }
    // True at once when no file needs the transcoder or it is already there; otherwise it
    // downloads it and returns only when that has ended. On false the reason has been written to
    // err.
    bool EnsureTranscoder(const std::vector<std::string>& files) override {
        if (!NeedsTranscoder(files) || !TranscoderPath().empty())
            return true;
        progress_.Phase(TH_TR(kCtx, "正在下载转码工具..."));
        // The download's callbacks hold these locals by reference. The end is recorded through the
        // dispatcher, so this thread sees done and result change while it works off the queue
        // below.
        bool done = false;
        uint32_t result = DL_S_OK;
        int last = -1;
        auto thread = TFileDownLoadThread::Create(
            TranscoderDownloadURL(), TranscoderDownloadPath(), TranscoderSha256(),
            [&](TFileDownLoadThread&, uint64_t p, uint64_t m) {
                if (progress_.Terminal()) {
                    progress_.Bytes(p, m);
                    return;
                }
                // Several reports can fall into one percent; last lets each figure print once, and
                // a negative percent prints nothing.
                int percent = TFileDownLoadThread::Percent(p, m);
                if (percent >= 0 && percent != last)
                    out_ << TH_TR(kCtx, "正在下载转码工具...") << " " << percent << "%"
                         << std::endl;
                last = percent;
            },
            [&](TFileDownLoadThread&) { ui_.RunAndWait([&] { done = true; }); },
            [&](TFileDownLoadThread&, uint32_t code) {
                ui_.RunAndWait([&] {
                    result = code;
                    done = true;
                });
            });
        // The download's final callback waits for this thread to take its call, so sleeping here
        // instead would block both. The 60000 only bounds one round; the loop goes on until done
        // is set.
        while (!done)
            ui_.RunUntil([&] { return done; }, 60000);
        // The thread must be over before the locals its callbacks refer to go out of scope.
        thread->WaitFor();
        if (result != DL_S_OK) {
            err_ << th::Format(TH_TR("TfrmUpload", "下载转码器失败: %s").c_str(),
                               TFileDownLoadThread::getError(result).c_str())
                 << std::endl;
            return false;
        }
        return true;
    }
    void Uploaded() override {
        progress_.Percent(100); // imported: the last pages' report may not have come
        progress_.Finish();
        // What the server imported, not what the template held: bank duplicates that were
        // left out are not among them.
        const int counts = client_.counts();
        const int imported = static_cast<int>(client_.importedCount());
        std::string line = th::Format(
            TH_TR(kCtx, "文件：%s，导入了 %d 道试题（模板中共 %d 道），上传了 %d 个文件，共 %s")
                .c_str(),
            template_.c_str(), imported, counts, client_.FileCounts(),
            FormatSize(client_.sizeuploaded(mediaRoot_)).c_str());
        out_ << line << std::endl;
        LogLine(TLogger::TLogLevel::Info, line);
    }
    void RunEnded(bool imported) override {
        progress_.Finish();
        ended = true;
        // The parameter hides the field of the same name, hence this->.
        this->imported = imported;
    }

    bool ended = false;
    bool imported = false;

private:
    TNwVraUpload& client_;
    th::QueueDispatcher& ui_;
    std::ostream& out_;
    std::ostream& err_;
    bool importDuplicates_;
    std::string template_;
    std::string mediaRoot_;
    int step_ = -1;
    int value_ = -2;
    std::string line_;
    // Below the -1 that means no percentage, so the first text always differs and gets printed.
    int quarter_ = -2;
    th::ProgressLine& progress_;
    std::unique_ptr<TNwUploadBytes> bytes_;
};

} // namespace

std::string ImportUsage() {
    return "usage: vrauploadmedia import --server ADDR --user NAME --template FILE --media DIR "
           "[--duplicates skip|all]\n"
           "Options may also be given as --name=value.\n"
           "The password is read from VRAUPLOAD_PASSWORD or, when unset, from standard input "
           "(typed without echo on a terminal).\n";
}

namespace {
// The checks of the upload page's start button; false, having said why, when one fails.
bool StartChecked(const std::string& templateFile, const std::string& media, int64_t spaceUsed,
                  int64_t spaceAvailable, std::ostream& err) {
    try {
        auto check = TNwMediaImportRun::CheckStart(templateFile, media, spaceUsed, spaceAvailable);
        if (check.ok)
            return true;
        if (!check.message.empty())
            err << check.message << std::endl;
        else if (check.focus == TNwMediaImportRun::TNwStartCheck::sfTemplate)
            err << ImportUsage();
    } catch (const std::exception& e) {
        err << vra::LocalErrorText(e) << std::endl;
    }
    return false;
}

int Import(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
           std::ostream& err, th::ProgressLine& line) {
    // "skip" holds unless the option says otherwise, so duplicates are imported only on request.
    std::string server, user, templateFile, media, duplicates = "skip", password;
    const int status = ParseHeadlessCommand(
        words,
        {{"--server", &server},
         {"--user", &user},
         {"--template", &templateFile},
         {"--media", &media},
         {"--duplicates", &duplicates}},
        ImportUsage(), [&] { return duplicates == "skip" || duplicates == "all"; }, in, out, err,
        password);
    // Zero or more is a finished command's exit code; a negative status means that the options are
    // complete and the import goes on.
    if (status >= 0)
        return status;

    // The local files first: a template that is missing or no file is told before the login.
    // The space is known only after it.
    if (!StartChecked(templateFile, media, 0, 1, err))
        return 1;

    th::QueueDispatcher& ui = HeadlessDispatcher();
    th::DispatcherScope scope(&ui);
    TNwLANUploader client;

    if (!HeadlessLogin(client, ui, server, user, password, out, err))
        return 1;

    HeadlessPrompt prompt(err);
    // The same checks once more, now with the account's real figures in place of the 0 used and 1
    // available from before the login.
    if (!StartChecked(templateFile, media, client.SpaceUsed(), client.SpaceAvailable(), err))
        return 1;

    ConsoleView view(client, ui, out, err, duplicates == "all", templateFile, media, line);
    TNwMediaImportRun run(client, view, prompt);
    run.Start(templateFile, media);
    // Works off the dispatcher while waiting, which is how reports and questions handed over to
    // this thread reach the view. RunEnded is what ends the wait.
    WaitOnDispatcher(ui, [&] { return view.ended; });
    ui.ProcessPending(); // whatever was handed over together with the end
    return view.imported ? 0 : 1;
}
} // namespace

int RunImportCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& rawOut,
                     std::ostream& rawErr) {
    // On a terminal one line in place of the step and file lines; every other line passes it.
    th::ProgressLine line(rawOut, rawErr, ConsoleLineOptions(rawOut));
    std::ostream& out = line.Out();
    std::ostream& err = line.Err();
    try {
        return Import(args, in, out, err, line);
    } catch (const std::exception& e) {
        err << "vrauploadmedia: " << vra::LocalErrorText(e) << std::endl;
        return 1;
    }
}
} // namespace uploader
