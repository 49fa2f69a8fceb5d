/*
 * Runs a question import as a chain of stages: parse the template, look for duplicates, fetch the
 * list of needed files, upload them, import the questions. Each stage starts a client call, and
 * its reply handler either ends the run or starts the next stage. Replies reach the run through
 * the Shared block on the UI thread, and Step wraps them so that an exception ends the run with a
 * message. FBusy is true from Start until the run ends.
 */
#include "uploader/core/MediaImportRun.h"

#include "uploader/core/VraAnswers.h"

#include "common/Helpers.h"
#include "common/Tr.h"
#include "uploader/core/VraUpload.h"

#include <filesystem>
#include <set>
#include <type_traits>

namespace {
const char* const kCtx = "TfrmUpload";

// The general advice and, below it, where the call went and why it failed.
std::string NetworkErrorText(const std::string& detail) {
    std::string text = TH_TR(kCtx, "网络链接错误， 请检查您的网络是否正常，然后再试");
    if (!detail.empty())
        text += "\n" + detail;
    return text;
}
} // namespace

// Callbacks hold this block instead of the run itself, so it outlives the run; a null pointer
// tells a late reply that the run is gone.
struct TNwMediaImportRun::Shared {
    TNwMediaImportRun* run = nullptr; // read and cleared on the UI thread only
};

TNwMediaImportRun::TNwMediaImportRun(TNwVraUpload& client, TNwMediaImportView& view,
                                     th::Prompt& prompt)
    : FClient(client), FView(view), FPrompt(prompt), FShared(std::make_shared<Shared>()) {
    FShared->run = this;
}

TNwMediaImportRun::~TNwMediaImportRun() {
    FShared->run = nullptr;
}

bool TNwMediaImportRun::Busy() const {
    return FBusy;
}

std::string TNwMediaImportRun::StepText(int step) {
    switch (step) {
    case 0:
        return TH_TR(kCtx, "解析题库文件中...");
    case 1:
        return TH_TR(kCtx, "检查是否存在重复试题...");
    case 2:
        return TH_TR(kCtx, "获取上传数据中...");
    case 3:
        return TH_TR(kCtx, "文件上传中...");
    case 4:
        return TH_TR(kCtx, "数据处理中...");
    default:
        return std::string();
    }
}

// Returns at the first failed test, with the focus set to the field at fault where there is one.
// An empty template or folder field gives no message, only the focus. The size and space failures
// leave the focus at its default.
TNwMediaImportRun::TNwStartCheck TNwMediaImportRun::CheckStart(const std::string& templateFile,
                                                               const std::string& mediaRoot,
                                                               int64_t spaceUsed,
                                                               int64_t spaceAvailable) {
    namespace fs = std::filesystem;
    TNwStartCheck c;
    c.ok = false;
    if (templateFile.empty()) {
        c.focus = TNwStartCheck::sfTemplate;
        return c;
    }
    std::error_code ec;
    // The overload with an error code does not throw; a failed lookup ends up in one of the two
    // refusals below.
    const auto status = fs::status(templateFile, ec);
    if (!fs::exists(status)) {
        c.focus = TNwStartCheck::sfTemplate;
        c.message = TH_TR(kCtx, "您所选择的文件不存在");
        return c;
    }
    // A FIFO or a device would block the read or never end; a folder is no template.
    if (!fs::is_regular_file(status)) {
        c.focus = TNwStartCheck::sfTemplate;
        c.message =
            th::Format(TH_TR(kCtx, "您所选择的 %s 不是一个普通文件，请选择试题模板文件").c_str(),
                       templateFile.c_str());
        return c;
    }
    if (mediaRoot.empty()) {
        c.focus = TNwStartCheck::sfMediaRoot;
        return c;
    }
    // Throws with the system's text when the folder is missing or cannot be read.
    if (fs::directory_iterator(mediaRoot) == fs::directory_iterator()) {
        c.focus = TNwStartCheck::sfMediaRoot;
        c.message = TH_TR(kCtx, "您选择的文件夹是空文件夹， 请重新选择");
        return c;
    }
    // The limit itself is allowed: only a file larger than kMaxTemplateSize is refused.
    if (FileSizeOf(templateFile) > kMaxTemplateSize) {
        c.message =
            th::Format(TH_TR(kCtx, "您的模板文件 %s 大于2M, 请分做几个模板文件进行上传").c_str(),
                       templateFile.c_str());
        return c;
    }
    // Equality already means full: 100 used of 100 is refused, 99 of 100 passes. The size of the
    // files about to be sent is not considered here.
    if (spaceUsed >= spaceAvailable) {
        c.message = TH_TR(kCtx, "您当前没有剩余空间了，请升级您的账号会员级别或者购买空间，"
                                "非常感谢您的支持！");
        return c;
    }
    c.ok = true;
    return c;
}

void TNwMediaImportRun::Start(const std::string& templateFile, const std::string& mediaRoot) {
    FTemplate = templateFile;
    FMediaRoot = mediaRoot;
    // This call and the notice below run outside Step and before FBusy is set, so an exception
    // from them goes to the caller and leaves the page idle.
    FClient.init();
    FPrompt.Info(TH_TR(kCtx, "请不要上传色情、危害国家安全、宗教等非法音视频文件， "
                             "一经发现，将无条件删除所有文件，并永久性禁用账户"));
    FBusy = true;
    FView.SetBusy();
    FView.ShowStep(0, -1);
    std::shared_ptr<Shared> shared = FShared;
    // The parse reply arrives on the UI thread (or at once, when the file cannot be read).
    Step([&] {
        // When the reply comes at once, its Step runs nested inside this one. The inner Step
        // handles its own exceptions, so the outer one does not report the same error again.
        FClient.paserFile(templateFile,
                          [shared](const TNWPostResult& r, const TNWParserQuestionResult& parsed) {
                              if (shared->run)
                                  shared->run->Step([&] { shared->run->ParseReply(r, parsed); });
                          });
    });
}

// Wraps a reply handler for calls from a worker thread. T may be a const reference, so decay_t
// strips it and the lambda stores its own copy: const TNWPostResult& is kept as a TNWPostResult.
// The run pointer is read inside the dispatched lambda, not on the worker, because the destructor
// clears it on the UI thread.
template <typename T> auto TNwMediaImportRun::OnUiThread(void (TNwMediaImportRun::*reply)(T)) {
    return [shared = FShared, reply](T value) {
        th::Dispatcher().RunAndWait([shared, reply, copy = std::decay_t<T>(value)] {
            if (TNwMediaImportRun* run = shared->run)
                run->Step([&] { (run->*reply)(copy); });
        });
    };
}

void TNwMediaImportRun::Step(const std::function<void()>& fn) {
    // A stage that throws (a file or folder that cannot be read, say) ends the run with the
    // error's text; the page never stays busy.
    std::string error;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        error = vra::LocalErrorText(e);
    } catch (...) {
        error = TH_TR(kCtx, "未知错误");
    }
    // A stage may have ended the run before it threw; without this test the view would get
    // RunEnded twice.
    if (FBusy)
        End(false);
    // The prompt can throw as well; that must not escape into the dispatcher or the client's
    // callback.
    try {
        FPrompt.Error(error);
    } catch (...) {
        // Nobody left to tell.
    }
}

void TNwMediaImportRun::End(bool imported) {
    // Cleared before the view is told, so a view that asks Busy() from SetIdle or RunEnded already
    // gets false.
    FBusy = false;
    FView.SetIdle();
    FView.RunEnded(imported);
}

// The page is idle again before the message shows.
bool TNwMediaImportRun::EndOnFailure(const TNWPostResult& r) {
    // A true result means the run is over and the message shown, so the calling handler must
    // return without starting another stage.
    if (r.state == rsSuccess)
        return false;
    End(false);
    // Only a network error gets the general advice in front; other failures show the client's text
    // alone.
    FPrompt.Error(r.state == rsNetworkError ? NetworkErrorText(r.msg) : r.msg);
    return true;
}

void TNwMediaImportRun::ParseReply(const TNWPostResult& r, const TNWParserQuestionResult& p) {
    if (EndOnFailure(r))
        return;
    // Parsing can succeed and still yield no question; the parser's own explanation is then
    // preferred to the general text.
    if (p.count <= 0) {
        End(false);
        FPrompt.Error(p.msg.empty() ? TH_TR(kCtx, "没有在您的试题模板中解析出任何试题，"
                                                  "请检查您的文件是否符合格式标准，请修改后再试")
                                    : p.msg);
        return;
    }
    // Remarks from the parser take precedence: when there are any, duplicates within the document
    // are not listed, and one confirmation covers the parse result.
    if (!p.msg.empty()) {
        std::string text =
            th::Format(TH_TR(kCtx, "成功识别%d道题， 请确认检查下面的信息：\n\r %s").c_str(),
                       p.count, p.msg.c_str());
        if (FPrompt.Ask(th::Prompt::Kind::Confirmation, text, th::Prompt::Buttons::OkCancel) !=
            th::Prompt::Answer::Ok) {
            End(false);
            return;
        }
    } else if (!p.duplicates.empty()) {
        std::string lines;
        for (size_t i = 0; i < p.duplicates.size(); ++i) {
            if (i)
                lines += "\n\r";
            // Indexes count from 0 and the user sees them from 1: index 4 is shown as question 5.
            lines += th::Format(TH_TR(kCtx, "第%d题：%s").c_str(), p.duplicates[i].index + 1,
                                p.duplicates[i].title.c_str());
        }
        std::string text = th::Format(
            TH_TR(kCtx, "成功识别出%d道题, 其中有%d道题在文档中存在重复，如下：\n\r%s 。\n\r"
                        "是否继续导入？")
                .c_str(),
            p.count, static_cast<int>(p.duplicates.size()), lines.c_str());
        if (FPrompt.Ask(th::Prompt::Kind::Confirmation, text, th::Prompt::Buttons::YesNo) !=
            th::Prompt::Answer::Yes) {
            End(false);
            return;
        }
    } else {
        FPrompt.Info(th::Format(TH_TR(kCtx, "成功识别出%d道题").c_str(), p.count));
    }
    // Reached only when the user confirmed or there was nothing to confirm; refusals have returned
    // above.
    CheckDuplicates();
}

void TNwMediaImportRun::CheckDuplicates() {
    FView.ShowStep(1, -1);
    // The replies come on an HTTP worker: the page is touched on the UI thread only.
    FClient.checkDuplicate(OnUiThread(&TNwMediaImportRun::DuplicateReply));
}

void TNwMediaImportRun::DuplicateReply(const TNWPostResult& r) {
    if (EndOnFailure(r))
        return;
    TNwDuplicateQuestions duplicates = FClient.duplicates();
    if (!duplicates.empty()) {
        std::vector<int32_t> ignore;
        // The view fills ignore with the indexes of questions to leave out; the list matters only
        // when the answer is neither cancel nor import all.
        auto answer = FView.AskDuplicates(FClient.counts(), duplicates, ignore);
        if (answer == TNwMediaImportView::TNwDuplicateAnswer::daCancel) {
            FPrompt.Info(TH_TR(kCtx, "您已取消导入"));
            End(false);
            return;
        }
        if (answer == TNwMediaImportView::TNwDuplicateAnswer::daImportAll)
            ignore.clear();
        FClient.setIgnoresIndexes(ignore);
        const int counts = FClient.counts();
        // The set drops repeated and out-of-range indexes, so its size is the true number of
        // skipped questions. With 3 questions, {0, 0, 2, 7} leaves {0, 2} and the run goes on; a
        // plain count of 4 would have ended it. {0, 1, 2} skips all three and ends it.
        std::set<int32_t> skipped;
        for (int32_t i : ignore)
            if (i >= 0 && i < counts)
                skipped.insert(i);
        if (static_cast<int>(skipped.size()) >= counts) {
            // Nothing is left to send: the run is done, not cancelled.
            End(true);
            FPrompt.Info(th::Format(
                TH_TR(kCtx, "模板中的%d道试题都已在题库中，没有导入任何试题").c_str(), counts));
            return;
        }
    }
    FetchNeedUploadFiles();
}

void TNwMediaImportRun::FetchNeedUploadFiles() {
    FView.ShowStep(2, -1);
    FClient.fetchNeedUploadFiles(OnUiThread(&TNwMediaImportRun::NeedFilesReply));
}

void TNwMediaImportRun::NeedFilesReply(const TNWPostResult& r) {
    if (EndOnFailure(r))
        return;
    // The local files as soon as their names are known: an empty or missing file is told
    // before the transcoder is fetched.
    bool usable = false;
    std::string problems;
    // The lambda writes to locals by reference, so it has to run before checkInvalidFile returns.
    // usable starts as false, so without a callback the run would stop.
    FClient.checkInvalidFile(FMediaRoot, [&](bool valid, const std::string& message) {
        usable = valid;
        problems = message;
    });
    if (!usable) {
        End(false);
        FPrompt.Error(problems);
        return;
    }
    // All names of an entry are passed on, not just the first, since any of them may need
    // transcoding.
    std::vector<std::string> files;
    for (const auto& entry : FClient.needUploadFiles())
        files.insert(files.end(), entry.path.begin(), entry.path.end());
    // Without the transcoder the files that need it would each fail later; stop here instead.
    if (!FView.EnsureTranscoder(files)) {
        End(false);
        FPrompt.Error(TH_TR(kCtx, "没有可用的转码工具，需要转码的文件无法上传，本次导入已停止。"
                                  "请稍后重新开始上传导入"));
        return;
    }
    uploadFiles();
}

void TNwMediaImportRun::uploadFiles() {
    // The upload's step from its start: tokens, transcoding and the file service are its waits.
    FView.ShowStep(3, -1);
    // The base must end in '/' because file names are appended to it; "/media" becomes "/media/".
    std::string base = FMediaRoot;
    if (base.empty() || base.back() != '/')
        base += '/';
    std::shared_ptr<Shared> shared = FShared;
    FClient.uploadFiles(
        base,
        [shared](TNwUploadState state, const TNWUploadingFileInfo& info, int value) {
            // Unlike the replies wrapped by OnUiThread, these two callbacks read the run pointer
            // directly, so the client has to call them on the UI thread.
            TNwMediaImportRun* run = shared->run;
            if (!run)
                return;
            run->Step([&] {
                // Only transfer and transcoding states carry a percentage; the others carry
                // an error code or nothing. The file's line comes before its message.
                const bool percent =
                    state == usUploading || state == usTranscoding || state == usComplete;
                // Uploading with value 40 shows 40, usComplete shows 100 whatever the value is,
                // and an error state with code 5 shows -1, so that the code is not mistaken for
                // progress. FileProgress still receives the raw value.
                const int shown = state == usComplete ? 100 : percent ? value : -1;
                run->FView.ShowStep(3, shown);
                run->FView.FileProgress(state, info, value);
                run->FView.SetStepText(UploadLine(state, info, shown));
                // An error for one file is shown without ending the run; whether the import goes
                // on is decided by the final result in UploadReply.
                std::string message = UploadStateMessage(state, info.path, info.detail);
                if (!message.empty())
                    run->FPrompt.Error(message);
            });
        },
        [shared](const TNWPostResult& r) {
            if (shared->run)
                shared->run->Step([&] { shared->run->UploadReply(r); });
        });
}

std::string TNwMediaImportRun::UploadStateMessage(TNwUploadState state, const std::string& path,
                                                  const std::string& detail) {
    std::string text = UploadStateText(state, path);
    // Detail is added only below an existing text, so a state without a message stays silent even
    // when it carries detail.
    if (!text.empty() && !detail.empty())
        text += "\n" + detail;
    return text;
}

std::string TNwMediaImportRun::UploadStateText(TNwUploadState state, const std::string& path) {
    switch (state) {
    case usFileNotExists:
        return th::Format(TH_TR(kCtx, "文件 %s 不存在，请检查后重试").c_str(), path.c_str());
    case usInvalidToken:
        return th::Format(TH_TR(kCtx, "无法为文件 %s 生成上传链接，请稍后再试").c_str(),
                          path.c_str());
    case usUploadFailed:
        return th::Format(TH_TR(kCtx, "文件 %s 上传失败").c_str(), path.c_str());
    case usUploaderNotExists:
        return TH_TR(kCtx, "程序所需要的文件丢失， 请重新下载安装本工具");
    case usInvalidSocket:
        return TH_TR(kCtx, "无法链接到服务，请检查服务器是否打开Veranexa服务，"
                           "输入的服务器地址是否正确");
    case usServerError:
    case usServerCanNotCreateFile:
        return TH_TR(kCtx, "服务器错误，已连接到服务， 但服务器无法创建文件，"
                           "请检查服务器是否有充足的空间");
    // These states raise no prompt. That includes usTranscodeFailure, which the view still learns
    // of through FileProgress.
    case usUploading:
    case usComplete:
    case usTranscoding:
    case usTranscodeFailure:
        break;
    }
    return std::string();
}

std::string TNwMediaImportRun::UploadLine(TNwUploadState state, const TNWUploadingFileInfo& info,
                                          int value) {
    // Only the transcoding line prints value. The upload line prints the file's position, counted
    // from 1: index 0 of 3 gives "1/3", so a value of -1 never shows up in it.
    if (state == usTranscoding)
        return th::Format(TH_TR(kCtx, "正在进行文件转码: %d, %s").c_str(), value,
                          info.path.c_str());
    return th::Format(TH_TR(kCtx, "正在上传文件: %d/%d, %s").c_str(), info.index + 1, info.total,
                      info.path.c_str());
}

void TNwMediaImportRun::UploadReply(const TNWPostResult& r) {
    // EndOnFailure is not used here: the message is shown as it comes, without the network advice,
    // whatever kind of failure it is.
    if (r.state != rsSuccess) {
        End(false);
        FPrompt.Error(r.msg);
        return;
    }
    importQuestions();
}

void TNwMediaImportRun::importQuestions() {
    FView.ShowStep(4, 10);
    // Both replies pass through OnUiThread, one with an int and one with a result reference.
    // Progress moves the step on from the 10 shown above, and only ImportReply ends the run.
    FClient.import(OnUiThread(&TNwMediaImportRun::ImportProgress),
                   OnUiThread(&TNwMediaImportRun::ImportReply), 0);
}

void TNwMediaImportRun::ImportProgress(int percent) {
    FView.ShowStep(4, percent);
}

void TNwMediaImportRun::ImportReply(const TNWPostResult& r) {
    // Cleared before Uploaded is called: if that throws, Step finds the run no longer busy and
    // only shows the error, instead of ending an import that succeeded with End(false).
    FBusy = false;
    FView.SetIdle();
    if (r.state == rsSuccess) {
        // The questions are in; the run counts as done even when the summary fails.
        struct Done {
            // The destructor also runs while an exception unwinds, so RunEnded(true) is reported
            // in either case. SetIdle is called twice on this path, which the view has to
            // tolerate.
            TNwMediaImportView& view;
            ~Done() {
                view.SetIdle();
                view.RunEnded(true);
            }
        } done{FView};
        FView.Uploaded();
        return;
    }
    // The page is already idle and told of the failure before the prompt, which may wait for the
    // user.
    FView.RunEnded(false);
    if (r.state == rsNetworkError)
        FPrompt.Error(NetworkErrorText(r.msg));
    else
        FPrompt.Error(th::Format(TH_TR(kCtx, "试题上传失败： %s").c_str(), r.msg.c_str()));
}
