// The media upload run of the exam-site client: the list of needed files, the file check, the
// run that transcodes, asks for tokens and sends each file, and the size it took.
#include "uploader/core/VraUploadRun.h"

#include "common/Helpers.h"
#include "common/Paths.h"
#include "common/Tasks.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/MediaFiles.h"
#include "uploader/core/RunCleanup.h"
#include "uploader/core/Session.h"
#include "uploader/core/SocketUploader.h"
#include "uploader/core/Transcoder.h"
#include "uploader/core/VraAnswers.h"
#include "uploader/core/VraUpload.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

using json = nlohmann::json;

namespace vra {
namespace {
const char* const kCtx = "TNwVraUpload";
// The longest media file name (folders included) a question may give.
constexpr size_t kMaxMediaNameBytes = 400;

bool ParseObject(const std::string& body, json& out) {
    out = json::parse(body, nullptr, false);
    return !out.is_discarded() && out.is_object();
}

bool IsOk(const json& j) {
    auto it = j.find("status");
    return it != j.end() && it->is_string() && it->get<std::string>() == "ok";
}
} // namespace

NeedUploadAnswer InterpretNeedUploadFiles(const std::string& body) {
    NeedUploadAnswer a;
    json j;
    if (!ParseObject(body, j)) {
        a.result = {rsError, BadAnswerText(body)};
        return a;
    }
    if (!IsOk(j)) {
        auto e = j.find("error");
        a.result = {rsError, e != j.end() && e->is_string() ? ServerErrorText(e->get<std::string>())
                                                            : BadAnswerText(body)};
        return a;
    }
    // No list at all is as malformed as a wrong one: running on would import questions
    // whose media never arrived.
    auto files = j.find("files");
    if (files == j.end() || !files->is_array()) {
        a.result = {rsError, MissingFieldText("files")};
        return a;
    }
    for (const json& el : *files) {
        auto index = el.is_object() ? el.find("index") : el.end();
        auto names = el.is_object() ? el.find("files") : el.end();
        if (!el.is_object() || index == el.end() || !index->is_number_integer() ||
            names == el.end() || !names->is_array()) {
            a.result = {rsError, MissingFieldText("files")};
            a.files.clear();
            a.fileCount = 0;
            return a;
        }
        TNwNeedUploadFile entry;
        entry.index = index->get<int32_t>();
        for (const json& n : *names) {
            if (!n.is_string()) {
                a.result = {rsError, MissingFieldText("files.files")};
                a.files.clear();
                a.fileCount = 0;
                return a;
            }
            // The names are shown and logged as well as opened: one that holds a control
            // character (a NUL would cut it short and name another file), is no UTF-8 or is
            // longer than any media name makes the list malformed.
            const std::string name = n.get<std::string>();
            const std::string trimmed = th::Trim(name);
            if (ShownText(trimmed, kMaxMediaNameBytes) != trimmed) {
                a.result = {rsError,
                            th::Format(TH_TR(kCtx, "服务器返回的媒体文件名不正确：%s").c_str(),
                                       ShownText(name).c_str())};
                a.files.clear();
                a.fileCount = 0;
                return a;
            }
            entry.path.push_back(name);
        }
        a.fileCount += static_cast<int32_t>(entry.path.size());
        a.files.push_back(std::move(entry));
    }
    a.result = {rsSuccess, ""};
    return a;
}

std::vector<TNwKeyToken> InterpretUploadTokens(const std::string& body) {
    json j;
    if (!ParseObject(body, j) || !IsOk(j))
        return {};
    auto tokens = j.find("tokens");
    if (tokens == j.end() || !tokens->is_array())
        return {};
    std::vector<TNwKeyToken> out;
    for (const json& el : *tokens) {
        TNwKeyToken kt;
        // A malformed element gives an empty token: that file is counted as failed.
        if (el.is_object()) {
            auto k = el.find("key");
            auto t = el.find("token");
            if (k != el.end() && k->is_string())
                kt.key = k->get<std::string>();
            if (t != el.end() && t->is_string())
                kt.token = t->get<std::string>();
        }
        out.push_back(std::move(kt));
    }
    return out;
}
} // namespace vra

namespace {
using uploader::FormData;
using uploader::HttpResponse;

std::vector<std::vector<std::string>> EntryNames(const TNwNeedUploadFiles& files) {
    std::vector<std::vector<std::string>> names;
    names.reserve(files.size());
    for (const auto& f : files)
        names.push_back(f.path);
    return names;
}

// What the task thread learns and the final step reads. Touched by one thread at a time.
struct RunOutcome {
    std::set<int32_t> failed; // running numbers of failed files; each counts once
    std::string stopReason;   // set when the run ended early
};

// Removes the run's private folder with the transcoded files, however the run ends.
struct WorkDir {
    std::string path;
    ~WorkDir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            uploader::ForgetRunFolder(path);
        }
    }
};

// The tokens of one entry; none, with why in problem, when the server handed out none.
std::vector<TNwKeyToken> GetUploadTokens(uploader::HttpClient& http, const std::string& token,
                                         const std::string& sessionToken, int32_t index,
                                         int64_t size, std::string& problem) {
    FormData form;
    form.Add("index", std::to_string(index))
        .Add("s", std::to_string(size))
        .Add("token", token)
        .Add(sessionToken, "1");
    HttpResponse r = http.Post(uploader::TaskURL("importquestion.getUploadToken"), form);
    if (!r.answered()) {
        problem = th::Format(TH_TR(vra::kCtx, "网络错误：%s").c_str(), r.error.c_str());
        return {};
    }
    problem = vra::HttpStatusProblem(r.status, r.body);
    if (!problem.empty())
        return {};
    auto tokens = vra::InterpretUploadTokens(r.body);
    if (tokens.empty()) {
        json j;
        const json* e = nullptr;
        if (vra::ParseObject(r.body, j) && j.contains("error") && j["error"].is_string())
            e = &j["error"];
        problem = e ? vra::ServerErrorText(e->get<std::string>()) : vra::BadAnswerText(r.body);
    }
    return tokens;
}

// One entry's files as the upload sends them: full names (transcoded copies where needed),
// which may be sent, and the size the token request declares.
struct PreparedEntry {
    std::vector<std::string> names;
    std::vector<bool> usable;
    int64_t size = 0;
};

using ReportFn = std::function<void(TNwUploadState, const TNWUploadingFileInfo&, int)>;

// False, with the reason in stopReason, when a file could not be transcoded: the run stops.
bool PrepareEntry(const TNwNeedUploadFile& entry, const std::string& folder, int32_t first,
                  int32_t total, WorkDir& work, const ReportFn& report, PreparedEntry& out,
                  std::string& stopReason) {
    out.names = entry.path;
    out.usable.assign(out.names.size(), true);
    out.size = 0;
    for (size_t j = 0; j < out.names.size(); ++j) {
        const int32_t number = first + static_cast<int32_t>(j);
        const std::string full = uploader::MediaFullName(folder, out.names[j]);
        const TNWUploadingFileInfo info{full, number, total, {}};
        out.usable[j] = uploader::MediaNameStaysInside(out.names[j]);
        // A missing file is reported at its turn in the upload, in order.
        if (!uploader::MediaFileExists(folder, out.names[j]))
            out.usable[j] = false;
        else
            out.size += FileSizeOf(full);
        // A name that leaves the folder is never read, not even by the transcoder.
        // By name, and for .mp3/.mp4 by what the transcoder reads in them.
        if (out.usable[j] && uploader::NeedsTranscodingFile(full)) {
            if (work.path.empty())
                work.path = uploader::MakeRunFolder();
            std::string target = work.path + RandomString(32, "0123456789ABCDEF") + ".mp4";
            uploader::Transcode(full, target, [&](int v) { report(usTranscoding, info, v); });
            if (!std::filesystem::exists(target)) {
                report(usTranscodeFailure, info, -1);
                stopReason = th::Format(TH_TR(vra::kCtx, "文件 %s 转码失败，上传已停止").c_str(),
                                        full.c_str());
                return false;
            }
            out.names[j] = target;
        } else {
            out.names[j] = full;
        }
    }
    return true;
}

// What an upload run needs of the client, copied when it starts.
struct RunInput {
    TNwNeedUploadFiles files;
    int32_t total = 0;
    std::string importToken;
    std::string sessionToken;
    std::string basePath;
};

// Sends one entry's prepared files, one token a file (tokens beyond the entry's files are not
// used). A file without a token or that may not be read fails at its turn; the others go.
void SendEntryFiles(const TNwNeedUploadFile& entry, const PreparedEntry& prepared,
                    const std::vector<TNwKeyToken>& tokens, const std::string& folder,
                    int32_t first, int32_t total, const ReportFn& report, RunOutcome& outcome) {
    const size_t n = std::min(tokens.size(), prepared.names.size());
    for (size_t k = 0; k < n; ++k) {
        const int32_t number = first + static_cast<int32_t>(k);
        // Named as the user knows the file, not by its transcoded copy.
        TNWUploadingFileInfo info{
            uploader::MediaFullName(folder, entry.path[k]), number, total, {}};
        if (tokens[k].token.empty()) {
            outcome.failed.insert(number);
            report(usInvalidToken, info, -1);
            continue;
        }
        if (!prepared.usable[k]) {
            outcome.failed.insert(number);
            report(usFileNotExists, info, -1);
            continue;
        }
        // The file's line shows from the start: connecting may be what takes the time.
        report(usUploading, info, 0);
        std::string failure;
        bool failed = performUpload(
            prepared.names[k], tokens[k].token, tokens[k].key,
            [&](TNwUploadState s, int v) {
                TNWUploadingFileInfo shown = info;
                if (s != usUploading && s != usComplete)
                    shown.detail = failure;
                report(s, shown, v);
            },
            &failure);
        if (failed)
            outcome.failed.insert(number);
    }
}

// The upload task: each entry prepared (transcoded where needed), its tokens fetched and its
// files sent. A failed transcoding or an entry without tokens stops the run (stopReason).
void UploadEntries(uploader::HttpClient& http, const RunInput& in, const ReportFn& report,
                   RunOutcome& outcome) {
    const std::string folder = uploader::WithTrailingSeparator(in.basePath);
    // Transcoded files go to a private folder of this run, never beside the user's files.
    WorkDir work;
    int32_t first = 0; // running number of the entry's first name
    for (const TNwNeedUploadFile& entry : in.files) {
        PreparedEntry prepared;
        if (!PrepareEntry(entry, folder, first, in.total, work, report, prepared,
                          outcome.stopReason))
            return;
        std::string problem;
        auto tokens = GetUploadTokens(http, in.importToken, in.sessionToken, entry.index,
                                      prepared.size, problem);
        if (tokens.empty()) {
            // Named after the entry's first file as the user knows it.
            TNWUploadingFileInfo info{entry.path.empty()
                                          ? std::string()
                                          : uploader::MediaFullName(folder, entry.path.front()),
                                      first,
                                      in.total,
                                      {}};
            report(usInvalidToken, info, -1);
            outcome.stopReason =
                th::Format(TH_TR(vra::kCtx, "服务器没有发放文件上传令牌，上传已停止：%s").c_str(),
                           problem.c_str());
            return;
        }
        SendEntryFiles(entry, prepared, tokens, folder, first, in.total, report, outcome);
        first += static_cast<int32_t>(entry.path.size());
    }
}

// The final answer of a run that threw, stopped early or lost files.
TNWPostResult FailedRunResult(std::exception_ptr failure, const RunOutcome& outcome) {
    const int failures = static_cast<int>(outcome.failed.size());
    const std::string failureText =
        th::Format(TH_TR(vra::kCtx, "%d个文件上传失败，请尝试重新登录后操作").c_str(), failures);
    if (failure)
        return {rsError, th::Format(TH_TR(vra::kCtx, "上传中断：%s").c_str(),
                                    vra::ExceptionText(failure).c_str())};
    if (!outcome.stopReason.empty()) {
        TNWPostResult result{rsError, outcome.stopReason};
        if (failures > 0)
            result.msg += "\n" + failureText;
        return result;
    }
    return {rsError, failureText};
}

// The answer of a finished run: a failure when it threw, stopped early or lost files; else
// success, the space the files take added to the account's.
TNWPostResult FinishedRunResult(TNwVraUpload::State& d, TNwVraUpload* self,
                                const std::string& basePath, const RunOutcome& outcome,
                                std::exception_ptr failure) {
    try {
        if (failure || !outcome.stopReason.empty() || !outcome.failed.empty())
            return FailedRunResult(failure, outcome);
        TNwNeedUploadFiles now;
        {
            std::lock_guard lock(d.m);
            now = d.FNeedUploadFiles;
        }
        int64_t used = uploader::SizeOfFirstFiles(EntryNames(now), basePath);
        bool alive;
        {
            std::lock_guard lock(d.m);
            alive = !d.destroyed;
            if (!alive)
                d.FSpaceUsed += used;
        }
        // The client may be gone when the window closed during the run.
        if (alive)
            self->addSpaceUsed(used);
        return {rsSuccess, ""};
    } catch (...) {
        return {rsError, vra::ExceptionText(std::current_exception())};
    }
}
} // namespace

void TNwVraUpload::fetchNeedUploadFiles(TNWActionCallback callback) {
    auto d = d_;
    try {
        FormData form;
        {
            std::lock_guard lock(d->m);
            form.Add(d->sessionToken, "1").Add("token", d->FCurrentToken);
            if (!d->FIgnoreIndexes.empty())
                form.Add("ignore", vra::JoinIndexes(d->FIgnoreIndexes));
        }
        d->FHttp->PostAsync(
            uploader::TaskURL("importquestion.fetchneeduploads"), std::move(form),
            [d, callback](HttpResponse r) {
                TNWPostResult result;
                try {
                    if (!r.answered()) {
                        result = {
                            rsNetworkError,
                            th::Format(TH_TR(vra::kCtx, "网络错误：%s").c_str(), r.error.c_str())};
                    } else if (auto problem = vra::HttpStatusProblem(r.status, r.body);
                               !problem.empty()) {
                        result = {rsError, problem};
                    } else {
                        vra::NeedUploadAnswer a = vra::InterpretNeedUploadFiles(r.body);
                        result = a.result;
                        if (result.state == rsSuccess && !a.files.empty()) {
                            std::lock_guard lock(d->m);
                            for (auto& f : a.files)
                                d->FNeedUploadFiles.push_back(std::move(f));
                            d->FFileCounts += a.fileCount;
                        }
                    }
                } catch (...) {
                    result = {rsError, vra::ExceptionText(std::current_exception())};
                }
                callback(result);
            },
            uploader::Resend::Once);
    } catch (...) {
        callback({rsError, vra::ExceptionText(std::current_exception())});
    }
}

void TNwVraUpload::checkInvalidFile(const std::string& basePath, TNWCheckFileCallback callback) {
    uploader::CheckMediaFiles(EntryNames(needUploadFiles()), basePath, callback);
}

int64_t TNwVraUpload::sizeuploaded(const std::string& basePath) const {
    return uploader::SizeOfFirstFiles(EntryNames(needUploadFiles()), basePath);
}

void TNwVraUpload::uploadFiles(const std::string& basePath,
                               TNwUploadProgressCallback progressCallabck,
                               TNWActionCallback callback) {
    auto d = d_;
    RunInput in;
    in.basePath = basePath;
    {
        std::lock_guard lock(d->m);
        in.files = d->FNeedUploadFiles;
        in.total = d->FFileCounts;
        in.importToken = d->FCurrentToken;
        in.sessionToken = d->sessionToken;
    }
    if (in.files.empty()) {
        callback({rsSuccess, ""});
        return;
    }
    auto outcome = std::make_shared<RunOutcome>();
    auto progress = progressCallabck ? progressCallabck
                                     : [](TNwUploadState, const TNWUploadingFileInfo&, int) {};

    auto task = [d, in, outcome, progress](TNWTaskThread& thread) {
        UploadEntries(
            *d->FHttp, in,
            [&](TNwUploadState state, const TNWUploadingFileInfo& info, int value) {
                thread.Synchronize([&] { progress(state, info, value); });
            },
            *outcome);
    };

    auto finish = [d, basePath, outcome, callback, self = this](std::exception_ptr failure) {
        callback(FinishedRunResult(*d, self, basePath, *outcome, failure));
    };
    try {
        TNWTaskThread::exeTask(task, TNWTaskThread::TNWSyncTask(finish));
    } catch (...) {
        callback({rsError, vra::ExceptionText(std::current_exception())});
    }
}
