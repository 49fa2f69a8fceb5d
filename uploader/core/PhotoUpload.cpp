/*
 * Carries out the second half of a photo run on the calling thread: it drops unusable rows,
 * fetches tickets in batches, sends the files one by one and then tells the server which IDs
 * arrived. One TNwPhotoUploadResult passes through all the steps, and its success and msg are
 * overwritten by each in turn, so their meaning depends on how far the run has come. The lists of
 * arrived, failed and refused photos only grow. A file that fails does not end the run, but a
 * failed ticket request does. The interpreting functions work on a reply body alone and do no
 * network access.
 */
#include "uploader/core/PhotoUpload.h"

#include "common/Tr.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/PhotoReplies.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"
#include "uploader/core/VraAnswers.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace uploader {
namespace {
using nlohmann::json;
const char* const kCtx = "PhotoUpload";

std::string FileText(const char* fmt, const std::string& path) {
    return th::Format(fmt, path.c_str());
}

// A file that went away is not sent, so it counts nothing.
uint64_t SizeOrZero(const std::string& path) {
    // The error_code overload does not throw, so a file that vanishes between listing and
    // measuring does not end the run.
    std::error_code ec;
    const uint64_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}
} // namespace

// The outcome starts as tbFailed, so each return that does not set it is a failure that ends the
// run. tbIgnored is kept apart for a JSON object whose status is neither "ok" nor "error".
TNwTicketBatch InterpretPhotoTickets(const std::string& body) {
    TNwTicketBatch out;
    photo::Reply reply = photo::ReadReply(body);
    switch (reply.kind) {
    case photo::Reply::NotObject:
        out.msg = vra::BadAnswerText(body);
        return out;
    case photo::Reply::Error:
        out.msg = vra::ShownText(reply.error);
        return out;
    case photo::Reply::Other:
        out.outcome = TNwTicketBatch::tbIgnored;
        out.msg = vra::BadAnswerText(body);
        return out;
    case photo::Reply::Ok:
        break;
    }
    auto data = reply.obj.find("data");
    // A missing "data", null, [] and {} all mean that no ticket was given and share one message. A
    // non-empty object, a string or a number is a wrong shape and is reported as a missing field.
    if (data == reply.obj.end() || data->is_null() ||
        ((data->is_array() || data->is_object()) && data->empty())) {
        out.msg = TH_TR(kCtx, "获取上传token时返回空值");
        return out;
    }
    if (!data->is_array()) {
        out.msg = vra::MissingFieldText("data");
        return out;
    }
    for (const json& t : *data) {
        auto id = t.is_object() ? photo::ReadText(t, "id") : std::nullopt;
        auto key = t.is_object() ? photo::ReadText(t, "key") : std::nullopt;
        auto token = t.is_object() ? photo::ReadText(t, "token") : std::nullopt;
        // A batch is taken whole or not at all. If the third ticket has no key, the two already
        // read are dropped and the message names data.key; when several fields are absent, id is
        // named before key and key before token.
        if (!id || !key || !token) {
            out.tickets.clear();
            out.msg = vra::MissingFieldText(!id ? "data.id" : !key ? "data.key" : "data.token");
            return out;
        }
        out.tickets.push_back({*id, *key, *token});
    }
    out.outcome = TNwTicketBatch::tbTickets;
    return out;
}

// On "ok" msg is left alone, so it may still hold the text of a file that failed earlier. Every
// other kind of reply sets both outputs.
void InterpretPhotoComplete(const std::string& body, bool& success, std::string& msg) {
    photo::Reply reply = photo::ReadReply(body);
    switch (reply.kind) {
    case photo::Reply::NotObject:
        success = false;
        msg = vra::BadAnswerText(body);
        break;
    case photo::Reply::Ok:
        success = true;
        break;
    case photo::Reply::Error:
        success = false;
        msg = vra::ShownText(reply.error);
        break;
    case photo::Reply::Other:
        // Not a confirmation: the server may not have taken the photos.
        success = false;
        msg = vra::BadAnswerText(body);
        break;
    }
}

bool ConfirmPhotoUpload(const std::string& token, const std::vector<std::string>& ids,
                        bool& success, std::string& msg, HttpClient& http) {
    FormData form;
    // The session token is the name of a form field with the value "1", while the page's token is
    // the value of the field "token".
    form.Add("ids", JoinIds(ids)).Add(SessionInfo().sessionToken(), "1").Add("token", token);
    HttpResponse resp = http.Post(TaskURL("students.uploadPhotoComplete"), form);
    // No answer, a bad HTTP status and a reply other than "ok" all end the same way: success
    // false, a reason in msg and true as the return value.
    if (!resp.answered()) {
        success = false;
        msg = photo::NetworkErrorText(resp.error);
        return true;
    }
    if (auto problem = vra::HttpStatusProblem(resp.status, resp.body); !problem.empty()) {
        success = false;
        msg = problem;
        return true;
    }
    // Every answer but "ok" leaves the arrived photos unconfirmed.
    InterpretPhotoComplete(resp.body, success, msg);
    return !success;
}

// Two texts, because the first says that all photos arrived and would be untrue with failures.
// With 10 uploaded and 2 failed the second is used. The counts are cast to int because %d expects
// an int, not a size_t.
std::string PhotoConfirmFailedText(size_t uploaded, size_t failed, const std::string& reason) {
    if (failed == 0)
        return th::Format(TH_TR(kCtx, "%d个考生照片已全部上传到服务器，但服务器没有确认收到：%s。"
                                      "照片不必重新上传，请重新发送确认。")
                              .c_str(),
                          static_cast<int>(uploaded), reason.c_str());
    return th::Format(TH_TR(kCtx,
                            "%d个考生照片已上传到服务器（另有%d个失败），但服务器没有确认收到："
                            "%s。照片不必重新上传，请重新发送确认。")
                          .c_str(),
                      static_cast<int>(uploaded), static_cast<int>(failed), reason.c_str());
}

std::string PhotoUploadSummary(size_t uploaded, size_t failed) {
    return th::Format(TH_TR(kCtx, "成功上传%d个考生照片，失败%d").c_str(),
                      static_cast<int>(uploaded), static_cast<int>(failed));
}

namespace {
// What the run says about a photo whose transfer ended in state (not uploading or complete).
std::string PhotoFailureText(TNwUploadState state, const std::string& path) {
    switch (state) {
    case usFileNotExists:
        return FileText(TH_TR(kCtx, "文件 %s 不存在，请检查后重试").c_str(), path);
    case usInvalidToken:
        return FileText(TH_TR(kCtx, "无法为文件 %s 生成上传链接，请稍后再试").c_str(), path);
    // The one text without a path, since here the program lacks a file of its own and the photo is
    // not the cause.
    case usUploaderNotExists:
        return TH_TR(kCtx, "程序所需要的文件丢失， 请重新下载安装本工具");
    case usInvalidSocket:
        return FileText(TH_TR(kCtx, "文件 %s 上传失败：无法连接到服务器的文件接收服务").c_str(),
                        path);
    case usServerError:
    case usServerCanNotCreateFile:
        return FileText(TH_TR(kCtx, "文件 %s 上传失败：服务器拒绝了文件或无法保存它，"
                                    "请检查上传令牌和服务器的磁盘空间")
                            .c_str(),
                        path);
    // States without a text of their own share the general message, so a newly added state still
    // gives a readable line.
    case usUploadFailed:
    default:
        return FileText(TH_TR(kCtx, "文件 %s 上传失败").c_str(), path);
    }
}

void Show(const TNwPhotoProgress& progress, const std::string& text, double fraction) {
    // Calling an empty std::function throws, so a caller without a progress callback is served
    // here.
    if (progress)
        progress(text, fraction);
}

// A photo that is empty or no image is never sent: it would replace the examinee's photo with
// nothing. It counts as failed in r, with its reason. Returns the rows that may be sent.
std::vector<int> SendableRows(const std::vector<TNwStudentWithPhoto>& stus,
                              const std::vector<int>& needUploadIndex, TNwPhotoUploadResult& r) {
    std::vector<int> sendable;
    for (int row : needUploadIndex) {
        // A row outside the list makes at() throw; a negative row becomes a huge index and throws
        // as well.
        const TNwStudentWithPhoto& s = stus.at(static_cast<size_t>(row));
        if (s.photoProblem.empty()) {
            sendable.push_back(row);
            continue;
        }
        r.upFails.push_back(s.loginSfidValue);
        r.refused.push_back(th::Format(TH_TR(kCtx, "%s：%s").c_str(), s.loginSfidValue.c_str(),
                                       s.photoProblem.c_str()));
    }
    return sendable;
}

// The tickets of the sendable rows into r.uploadTokens, at most PhotoBatchSize rows a request,
// in list order. False when the run ends here (r.msg says why).
bool FetchTickets(const std::vector<TNwStudentWithPhoto>& stus, const std::vector<int>& sendable,
                  const std::string& token, const TNwPhotoProgress& progress, HttpClient& http,
                  TNwPhotoUploadResult& r) {
    const std::string session = SessionInfo().sessionToken();
    const std::string ticketUrl = TaskURL("students.uploadPhotoGetToken");
    const size_t total = sendable.size();
    // There is no step in the loop header: i moves to end only after the batch has been accepted.
    // If PhotoBatchSize were 50, 120 rows would go as 50, 50 and 20, with progress at about 0.42,
    // 0.83 and 1.
    for (size_t i = 0; i < total;) {
        size_t end = std::min(total, i + PhotoBatchSize);
        std::vector<std::string> ids;
        for (size_t k = i; k < end; ++k)
            ids.push_back(stus.at(static_cast<size_t>(sendable[k])).loginSfidValue);
        FormData form;
        form.Add("ids", JoinIds(ids)).Add(session, "1").Add("token", token);
        HttpResponse resp = http.Post(ticketUrl, form);
        // Starts as tbFailed, so a request without an answer or with a bad HTTP status ends the
        // run just like a refusal, even when earlier batches brought tickets.
        TNwTicketBatch b;
        if (!resp.answered())
            b.msg = photo::NetworkErrorText(resp.error);
        else if (auto problem = vra::HttpStatusProblem(resp.status, resp.body); !problem.empty())
            b.msg = problem;
        else
            b = InterpretPhotoTickets(resp.body);
        // A reply that is neither success nor refusal leaves the flag as it was: it ends a
        // run whose first batch it is and costs a later batch only its tickets.
        if (b.outcome == TNwTicketBatch::tbTickets)
            r.success = true;
        else
            r.msg = b.msg;
        // Needed for later batches, where an earlier one has already set the flag to true.
        if (b.outcome == TNwTicketBatch::tbFailed)
            r.success = false;
        if (!r.success)
            return false;
        for (auto& t : b.tickets)
            r.uploadTokens.push_back(std::move(t));
        i = end;
        Show(progress, TH_TR(kCtx, "获取上传信息中..."),
             static_cast<double>(i) / static_cast<double>(total));
    }
    return true;
}

// The files of r.uploadTokens, one at a time in ticket order; a failed file does not stop the
// others.
void SendPhotos(const std::string& folder, const TNwPhotoProgress& progress,
                const TNwPhotoBytes& bytes, TNwPhotoUploadResult& r) {
    // From here the flag speaks of the files: it starts true and the first failure clears it. What
    // FetchTickets left in it has served its purpose.
    r.success = true;
    TNwPhotoFolder photos(folder);
    const std::string uploading = TH_TR(kCtx, "正在上传文件：%s");
    // allBytes is the total measured before the first transfer; sent is the sum of the files
    // already dealt with. Both stay 0 when there is no bytes callback.
    uint64_t allBytes = 0, sent = 0;
    for (const TNWUploadToken& t : r.uploadTokens)
        if (std::string path = photos.PhotoFileOf(t.ID); bytes && !path.empty())
            allBytes += SizeOrZero(path);
    for (const TNWUploadToken& t : r.uploadTokens) {
        std::string path = photos.PhotoFileOf(t.ID);
        if (path.empty()) {
            // The ticket names no file of the folder: nothing is opened.
            r.msg = FileText(TH_TR(kCtx, "文件 %s 不存在，请检查后重试").c_str(), t.ID);
            r.upFails.push_back(t.ID);
            r.refused.push_back(
                th::Format(TH_TR(kCtx, "%s：%s").c_str(), t.ID.c_str(), r.msg.c_str()));
            r.success = false;
            continue;
        }
        std::string text = FileText(uploading.c_str(), path);
        // Shown before the transfer reports anything, so the new file name appears at once, at 10
        // percent.
        Show(progress, text, 0.1);
        const uint64_t size = bytes ? SizeOrZero(path) : 0;
        std::string failure;
        // The callback captures locals of this loop pass by reference, so performUpload must be
        // done with it when it returns.
        performUpload(
            path, t.Token, t.Key,
            [&](TNwUploadState state, int value) {
                // An uploading state is only progress. With 400 bytes sent before, a file of 200
                // and a value of 50, the done count is 400 + 200 * 50 / 100 = 500. The cap at
                // allBytes matters when a file has grown since the total was taken.
                if (state == usUploading) {
                    Show(progress, text, value / 100.0);
                    if (bytes)
                        bytes(std::min(allBytes,
                                       sent + size *
                                                  static_cast<uint64_t>(std::clamp(value, 0, 100)) /
                                                  100),
                              allBytes);
                    return;
                }
                if (state == usComplete) {
                    r.upSuccess.push_back(t.ID);
                    return;
                }
                r.msg = PhotoFailureText(state, path);
                // performUpload receives the address of failure, so whatever detail it has written
                // by now follows the general text on a line of its own.
                if (!failure.empty())
                    r.msg += "\n" + failure;
                r.upFails.push_back(t.ID);
                r.refused.push_back(
                    th::Format(TH_TR(kCtx, "%s：%s").c_str(), t.ID.c_str(), r.msg.c_str()));
                r.success = false;
            },
            &failure);
        // The full size is counted for a failed file as well; otherwise the done count would fall
        // behind and not reach the total.
        sent = std::min(allBytes, sent + size);
        if (bytes)
            bytes(sent, allBytes);
    }
}
} // namespace

TNwPhotoUploadResult RunPhotoUpload(const std::string& folder, const std::string& token,
                                    const std::vector<TNwStudentWithPhoto>& stus,
                                    const std::vector<int>& needUploadIndex,
                                    const TNwPhotoProgress& progress, HttpClient& http,
                                    const TNwPhotoBytes& bytes) {
    TNwPhotoUploadResult r;
    // Refused rows enter upFails and refused before any request is made, so they count as failures
    // even if every file sent arrives.
    const std::vector<int> sendable = SendableRows(stus, needUploadIndex, r);
    if (sendable.empty()) {
        r.msg = TH_TR(kCtx, "没有可以上传的照片");
        // success is still false from its default, which makes this a failed run with nothing to
        // confirm.
        return r;
    }
    if (!FetchTickets(stus, sendable, token, progress, http, r))
        return r;
    SendPhotos(folder, progress, bytes, r);
    // Saved because the confirmation overwrites success and msg; retryConfirm starts again from
    // these two values.
    r.filesSuccess = r.success;
    r.filesMsg = r.msg;
    if (r.upSuccess.empty()) {
        // Not one photo arrived: there is nothing to confirm. Each failed photo is named.
        r.success = false;
        r.msg = PhotoUploadSummary(0, r.upFails.size());
        for (const std::string& line : r.refused)
            r.msg += "\n" + line;
        return r;
    }
    // Tell the application which photos arrived.
    r.confirmFailed = ConfirmPhotoUpload(token, r.upSuccess, r.success, r.msg, http);
    return r;
}
} // namespace uploader
