/*
 * Runs the photo check and upload from a console and turns the outcome into an exit status. The
 * command parses its words, tests the folder, logs in and then drives a wizard whose work runs in
 * tasks, waiting on the UI dispatcher after each start until the wizard's flag has fallen. The
 * wizard reports through ConsoleView, which prints progress and keeps the flags the command reads
 * afterwards. Past the command line, status 0 needs both a confirmed upload and a failure count of
 * zero.
 */
#include "uploader/core/PhotoCommand.h"

#include "common/Tasks.h"
#include "common/Tr.h"
#include "uploader/core/CommandLine.h"
#include "uploader/core/ConsoleProgress.h"
#include "uploader/core/Logger.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/PhotoWizard.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraUpload.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>

namespace uploader {
namespace {
const char* const kCtx = "PhotoCommand";

// Holds only references to the stream and the progress line, so both must outlive it. The public
// flags are its result: the wizard's callbacks set them and the command reads them once the
// waiting is over.
class ConsoleView : public TNwPhotoView {
public:
    ConsoleView(std::ostream& out, th::ProgressLine& line) : out_(out), line_(line) {}

    void CheckRunning(bool running) override {
        checking = running;
        if (running)
            line_.Phase(TH_TR(kCtx, "正在检查图片..."));
        else
            line_.Finish();
    }
    void ShowStudents(const std::vector<TNwStudentField>&,
                      const std::vector<TNwStudentWithPhoto>& students,
                      const TNwPhotoFolder&) override {
        checked = true;
        count = students.size();
        out_ << th::Format(TH_TR(kCtx, "找到%d个考生").c_str(), static_cast<int>(students.size()))
             << std::endl;
        for (const auto& s : students) {
            if (!s.photoChoice.empty())
                out_ << s.loginSfidValue << ": " << s.photoChoice << std::endl;
            if (!s.photoProblem.empty()) {
                out_ << s.loginSfidValue << ": " << s.photoProblem << std::endl;
                LogLine(TLogger::TLogLevel::Warning, s.loginSfidValue + ": " + s.photoProblem);
            }
        }
    }
    void UploadStarted() override { uploading = true; }
    void UploadProgress(const std::string& text, double fraction) override {
        if (line_.Terminal()) { // one line: the file being sent, the bytes of all of them
            // Getting the tickets and sending the photos are phases of their own.
            if (!phase_ || (!bytesSeen_ && text != phaseText_)) {
                // The ticket text opens one phase and the first file's text a second. After the
                // first UploadBytes a new file name changes just the label, so the byte count runs
                // on across files.
                line_.Phase(text);
                phaseText_ = text;
            }
            phase_ = true;
            line_.Label(text);
            // The fraction covers one file and falls back to 0.1 with the next, so it gives way to
            // the byte count as soon as there is one.
            if (!bytesSeen_)
                line_.Percent(fraction * 100);
            return;
        }
        int pct = static_cast<int>(std::lround(fraction * 100));
        // Repeated reports that round to the same percent print once: 0.101 and 0.104 both give
        // 10. Starting pct_ at -1 lets the first report through.
        if (text == text_ && pct == pct_)
            return;
        text_ = text;
        pct_ = pct;
        out_ << text << " " << pct << "%" << std::endl;
        // The last ticket batch also reports 100, so its text is logged like that of a file.
        if (pct == 100)
            LogLine(TLogger::TLogLevel::Info, text);
    }
    void UploadBytes(uint64_t done, uint64_t total) override {
        bytesSeen_ = true;
        line_.Bytes(done, total);
    }
    void UploadSucceeded(const std::string& summary, size_t, size_t failed) override {
        line_.Finish();
        out_ << summary << std::endl;
        LogLine(failed ? TLogger::TLogLevel::Warning : TLogger::TLogLevel::Info, summary);
        confirmed = true;
        failures = failed;
        uploading = false;
    }
    // The reason is not printed here because the wizard hands the same text to the prompt just
    // before this call.
    void UploadStopped(const std::string&) override {
        line_.Finish();
        uploading = false;
    }

    bool checking = false;
    bool checked = false;
    bool uploading = false;
    bool confirmed = false;
    size_t count = 0;
    size_t failures = 0;

private:
    std::ostream& out_;
    th::ProgressLine& line_;
    std::string text_;
    int pct_ = -1;
    bool phase_ = false;
    std::string phaseText_;
    bool bytesSeen_ = false;
};

} // namespace

std::string PhotosUsage() {
    return "usage: vrauploadmedia photos --server ADDR --user NAME --folder DIR\n"
           "Options may also be given as --name=value.\n"
           "The password is read from VRAUPLOAD_PASSWORD or, when unset, from standard input "
           "(typed without echo on a terminal).\n";
}

int RunPhotosCommand(const std::vector<std::string>& words, std::istream& in, std::ostream& rawOut,
                     std::ostream& rawErr) {
    // On a terminal one line in place of the per-file lines; every other line passes it.
    th::ProgressLine line(rawOut, rawErr, ConsoleLineOptions(rawOut));
    std::ostream& out = line.Out();
    std::ostream& err = line.Err();
    std::string server, user, folder, password;
    const int status = ParseHeadlessCommand(
        words, {{"--server", &server}, {"--user", &user}, {"--folder", &folder}}, PhotosUsage(),
        nullptr, in, out, err, password);
    // A negative status means the words were accepted and the command goes on; zero or more is
    // already the exit status.
    if (status >= 0)
        return status;

    // A folder that is not there is told before the login.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        err << TH_TR("PhotoWizard", "目录不存在，请重新选择") << std::endl;
        return 1;
    }

    th::QueueDispatcher& ui = HeadlessDispatcher();
    th::DispatcherScope scope(&ui);
    TNwLANUploader client;

    if (!HeadlessLogin(
            client, ui, server, user, password, out, err,
            TH_TR(kCtx, "您的账号权限不允许上传考生照片，请使用有管理考生权限的账号登录")))
        return 1;

    HeadlessPrompt prompt(err);
    ConsoleView view(out, line);
    // Stays 1 unless the upload is confirmed without failures, so a failed check or a refused
    // start needs no code of its own.
    int rc = 1;
    {
        // The wizard keeps pointers to view and prompt, so it is declared after them and destroyed
        // first, at the end of this block.
        TNwPhotoWizard wizard(view, prompt);
        wizard.init();
        wizard.checkPhoto(folder);
        // checkPhoto only starts a task. If it refuses the folder, checking() is still false and
        // the condition holds at once.
        WaitOnDispatcher(ui, [&] { return !wizard.checking(); });
        if (view.checked) {
            // Every examinee found stays ticked, as the list starts out.
            std::vector<int> rows;
            // Rows with a photo problem go in too: the upload refuses them and counts them as
            // failed, which makes the exit status 1. With no examinee the list is empty and
            // startUpload returns false.
            for (size_t i = 0; i < wizard.Students().size(); ++i)
                rows.push_back(static_cast<int>(i));
            if (wizard.startUpload(rows))
                WaitOnDispatcher(ui, [&] { return !wizard.uploading(); });
            if (view.confirmed && view.failures == 0)
                rc = 0;
        }
    }
    // Runs after the wizard is gone; a final step arriving this late finds alive false and touches
    // neither view nor prompt.
    TNWTaskThread::WaitAll();
    return rc;
}
} // namespace uploader
