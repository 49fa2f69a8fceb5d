/*
 * Keeps the state of the photo page and moves the slow work, checking, uploading and confirming,
 * into tasks. Each start sets a flag, copies what the task needs and returns at once; the final
 * step then stores the result and calls the view or the prompt. The state sits in a shared object
 * that the final steps hold too, so it outlives the wizard while one is pending. init begins a new
 * visit, and results that belong to an earlier one are dropped. An upload needs a successful check
 * first, since its rows index the list that check stored.
 */
#include "uploader/core/PhotoWizard.h"

#include "common/Tr.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraAnswers.h"

#include <filesystem>
#include <system_error>

namespace {
const char* const kCtx = "PhotoWizard";
} // namespace

// Everything here is read and written on the UI thread only; tasks work on copies and hand
// their results back through the final step, which first asks whether the visit is still on.
struct TNwPhotoWizard::Shared {
    // Not owned, like prompt: both must live as long as the wizard. Final steps use them only
    // after Current has said yes.
    TNwPhotoView* view;
    th::Prompt* prompt;
    // May be null, in which case Http() takes the client of the session at the moment a task is
    // started.
    std::shared_ptr<uploader::HttpClient> http;
    bool alive = true;
    uint64_t visit = 0;
    bool checking = false;
    bool uploading = false;

    TNwPhotoColumns columns;
    // One value serves the check, the tickets and the confirmation of a visit; init replaces it.
    std::string Token;
    std::vector<TNwStudentWithPhoto> Students;
    // The folder of the last successful check, which is the one Students belongs to, and the one
    // an upload reads from.
    std::string folder;
    // The last run, while its confirmation is missing.
    std::shared_ptr<uploader::TNwPhotoUploadResult> unconfirmed;

    // A task started in visit 1 is ignored once init has raised the count to 2, and also after the
    // wizard is destroyed.
    bool Current(uint64_t v) const { return alive && visit == v; }
    void Finish(const std::shared_ptr<uploader::TNwPhotoUploadResult>& result);
    std::shared_ptr<uploader::HttpClient> Http() const {
        return http ? http : uploader::SessionInfo().httpClient();
    }
};

TNwPhotoWizard::TNwPhotoWizard(TNwPhotoView& view, th::Prompt& prompt,
                               std::shared_ptr<uploader::HttpClient> http)
    : d_(std::make_shared<Shared>()) {
    d_->view = &view;
    d_->prompt = &prompt;
    d_->http = std::move(http);
    d_->Token = uploader::NewPhotoToken();
}

TNwPhotoWizard::~TNwPhotoWizard() {
    d_->alive = false;
}

void TNwPhotoWizard::init() {
    ++d_->visit;
    // The flags are reset here because the final step of an outdated task returns before it would
    // clear them.
    d_->checking = false;
    d_->uploading = false;
    d_->columns = {};
    d_->Students.clear();
    d_->folder.clear();
    d_->unconfirmed.reset();
    d_->Token = uploader::NewPhotoToken();
}

// The end of an upload or of a confirmation sent again (UI thread).
void TNwPhotoWizard::Shared::Finish(const std::shared_ptr<uploader::TNwPhotoUploadResult>& r) {
    // Cleared before the view is told, so the view may start an upload or a retry from inside the
    // callback.
    uploading = false;
    unconfirmed.reset();
    if (r->success) {
        std::string summary = uploader::PhotoUploadSummary(r->upSuccess.size(), r->upFails.size());
        for (const std::string& line : r->refused)
            summary += "\n" + line;
        view->UploadSucceeded(summary, r->upSuccess.size(), r->upFails.size());
        return;
    }
    if (r->confirmFailed && !r->upSuccess.empty()) {
        // The photos are stored; a bare refusal code would suggest they were lost.
        unconfirmed = r;
        if (view->ConfirmFailed(
                uploader::PhotoConfirmFailedText(r->upSuccess.size(), r->upFails.size(), r->msg)))
            return;
        unconfirmed.reset();
    }
    prompt->Info(r->msg);
    view->UploadStopped(r->msg);
}

void TNwPhotoWizard::checkPhoto(const std::string& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        d_->prompt->Info(TH_TR(kCtx, "目录不存在，请重新选择"));
        return;
    }
    // A second request during a running check is dropped without a message, and the first goes on
    // with its own folder.
    if (d_->checking)
        return;
    d_->checking = true;
    d_->view->CheckRunning(true);
    auto s = d_;
    const uint64_t visit = s->visit;
    auto http = s->Http();
    auto result = std::make_shared<uploader::TNwPhotoCheckResult>();
    // The task writes only to result, and the final step reads it afterwards. The captured http
    // pointer keeps the client alive until the task has ended.
    TNWTaskThread::exeTask(
        [folder, token = s->Token, columns = s->columns, http, result](TNWTaskThread&) {
            *result = uploader::RunPhotoCheck(folder, token, columns, *http);
        },
        TNWTaskThread::TNWSyncTask([s, visit, folder, result](std::exception_ptr e) {
            if (!s->Current(visit))
                return; // the page has moved on to a new visit, or is gone
            s->checking = false;
            if (e) {
                result->success = false;
                result->msg = vra::ExceptionText(e);
            } else {
                // The columns of the visit come from the first reply that had them, also when
                // a later batch failed.
                s->columns = result->columns;
            }
            s->view->CheckRunning(false);
            if (!result->success) {
                s->prompt->Info(result->msg);
                return;
            }
            // Replaced together and only on success, so after a failed check the former list still
            // matches the former folder.
            s->Students = std::move(result->Students);
            s->folder = folder;
            s->view->ShowStudents(s->columns.Fields, s->Students, uploader::TNwPhotoFolder(folder));
        }));
}

bool TNwPhotoWizard::startUpload(const std::vector<int>& tickedRows) {
    if (tickedRows.empty()) {
        d_->prompt->Info(TH_TR(kCtx, "请至少选择一项上传"));
        return false;
    }
    if (d_->uploading)
        return false;
    // All rows are tested before any state changes. With 3 examinees 0 to 2 are valid; a list from
    // an older, longer check is refused here instead of throwing inside the task.
    for (int row : tickedRows)
        if (row < 0 || static_cast<size_t>(row) >= d_->Students.size())
            return false;
    // A new upload gives up the earlier run's pending confirmation, which can then no longer be
    // sent again.
    d_->unconfirmed.reset();
    d_->uploading = true;
    d_->view->UploadStarted();
    auto s = d_;
    const uint64_t visit = s->visit;
    auto http = s->Http();
    auto result = std::make_shared<uploader::TNwPhotoUploadResult>();
    // The list is copied, so a check that finishes during the upload can replace Students without
    // disturbing the rows.
    TNWTaskThread::exeTask(
        [s, visit, folder = s->folder, token = s->Token, stus = s->Students, tickedRows, http,
         result](TNWTaskThread& thread) {
            auto progress = [&](const std::string& text, double fraction) {
                // The inner function refers to the arguments of the outer one, so this relies on
                // Synchronize returning only after it has run.
                thread.Synchronize([&] {
                    if (s->Current(visit))
                        s->view->UploadProgress(text, fraction);
                });
            };
            auto bytes = [&](uint64_t done, uint64_t total) {
                thread.Synchronize([&] {
                    if (s->Current(visit))
                        s->view->UploadBytes(done, total);
                });
            };
            *result =
                uploader::RunPhotoUpload(folder, token, stus, tickedRows, progress, *http, bytes);
        },
        TNWTaskThread::TNWSyncTask([s, visit, result](std::exception_ptr e) {
            if (!s->Current(visit))
                return;
            if (e) {
                result->success = false;
                // After an exception there is no trustworthy list of arrived photos, so Finish
                // must take the plain message path and offer no retry.
                result->confirmFailed = false;
                result->msg = vra::ExceptionText(e);
            }
            s->Finish(result);
        }));
    return true;
}

bool TNwPhotoWizard::retryConfirm() {
    // Only a run whose confirmation is missing can be repeated, and not while an upload or another
    // retry is under way.
    if (d_->uploading || !d_->unconfirmed)
        return false;
    d_->uploading = true;
    auto s = d_;
    const uint64_t visit = s->visit;
    auto http = s->Http();
    // A copy: the task writes its outcome, the ids and counts stay those of the run.
    auto result = std::make_shared<uploader::TNwPhotoUploadResult>(*s->unconfirmed);
    // Puts the copy back to where the run stood before its completion call, so the message of the
    // failed attempt does not linger.
    result->success = result->filesSuccess;
    result->msg = result->filesMsg;
    TNWTaskThread::exeTask(
        [token = s->Token, http, result](TNWTaskThread&) {
            result->confirmFailed = uploader::ConfirmPhotoUpload(
                token, result->upSuccess, result->success, result->msg, *http);
        },
        TNWTaskThread::TNWSyncTask([s, visit, result](std::exception_ptr e) {
            if (!s->Current(visit))
                return;
            if (e) {
                // Still unconfirmed: offer the same again.
                result->success = false;
                // The copied upSuccess is not empty, so with this flag Finish stores the result
                // again and the view can offer another try.
                result->confirmFailed = true;
                result->msg = vra::ExceptionText(e);
            }
            s->Finish(result);
        }));
    return true;
}

bool TNwPhotoWizard::confirmPending() const {
    // False while a retry is running, although unconfirmed stays set until Finish.
    return d_->unconfirmed != nullptr && !d_->uploading;
}

bool TNwPhotoWizard::checking() const {
    return d_->checking;
}
bool TNwPhotoWizard::uploading() const {
    // Also true while a confirmation is being sent again, not just during a transfer of files.
    return d_->uploading;
}
const std::vector<TNwStudentField>& TNwPhotoWizard::Fields() const {
    return d_->columns.Fields;
}
int32_t TNwPhotoWizard::LoginSfid() const {
    return d_->columns.LoginSfid;
}
const std::string& TNwPhotoWizard::Token() const {
    return d_->Token;
}
const std::vector<TNwStudentWithPhoto>& TNwPhotoWizard::Students() const {
    // A reference to live state: init empties the list and the next successful check replaces its
    // contents.
    return d_->Students;
}
const std::string& TNwPhotoWizard::Folder() const {
    return d_->folder;
}
