/*
 * Drives the exchange with the exam site: login, sending a template, checking it for duplicates
 * and importing it page by page. The order matters, since login stores the session token,
 * paserFile needs it and stores the import token and question count, and checkDuplicate and import
 * use all three. Results live in a State guarded by its mutex and held by shared pointer, so an
 * answer may arrive after the client object is gone. Paging calls carry their own snapshot in a
 * PagingCall and send the next page from the answer to the last. Outcomes reach the caller through
 * callbacks, invoked without the mutex held.
 */
#include "uploader/core/VraUpload.h"

#include "common/KeyValueUtility.h"
#include "common/Tasks.h"
#include "common/Tr.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/core/TicketThread.h"
#include "uploader/core/VraAnswers.h"

#include <algorithm>
#include <set>

namespace {
using uploader::FormData;
using uploader::HttpResponse;

// Serves both as the "limit" sent with a page and as the step by which "start" moves. The two must
// stay equal, or pages would overlap or leave gaps.
constexpr int kPageSize = 300;

std::string NetworkErrorText(const std::string& detail) {
    return th::Format(TH_TR("TNwVraUpload", "网络错误：%s").c_str(), detail.c_str());
}

// One paging call (duplicate check or import): the form, whose "start" moves in place, and
// what the final answer needs.
struct PagingCall {
    // Shares the state rather than pointing to the client, so a running call does not depend on
    // the client's lifetime. The answer handlers hold the PagingCall itself by shared pointer,
    // which keeps it alive from page to page.
    std::shared_ptr<TNwVraUpload::State> d;
    std::shared_ptr<uploader::HttpClient> http;
    std::string url;
    FormData form;
    int64_t start = 0;
    // Questions in the template: the pages cover no more than these, so an answer that asks
    // for a page beyond them is malformed (a server that says "continue" forever).
    int64_t questions = 0;
    int64_t imported = 0;
    int64_t expected = 0; // questions sent for import: the template's less the ones skipped
    // Used only by the import, like imported, expected and progress; the duplicate check leaves
    // them at their defaults. Being a set, it counts an index listed twice just once.
    std::set<int32_t> skipped;
    TNwProgressCallback progress;
    TNWActionCallback callback;
    // The import keeps this default. When an answer is lost the page may already have been
    // imported, and sending it again could import its questions twice.
    uploader::Resend resend = uploader::Resend::Never;
};

void AddIgnore(FormData& form, const std::vector<int32_t>& ignore) {
    if (!ignore.empty())
        form.Add("ignore", vra::JoinIndexes(ignore));
}

// Questions of the template from first to before end that the import sends (not skipped).
int64_t QuestionsSent(const PagingCall& call, int64_t first, int64_t end) {
    // The range is clipped to the template before skipped questions are taken off. With 450
    // questions and 10 and 320 skipped, the page from 300 to 600 shrinks to 300..450 and loses
    // one, giving 149. Skipped indexes outside the range do not count.
    first = std::max<int64_t>(first, 0);
    end = std::min(end, call.questions);
    if (end <= first)
        return 0;
    int64_t skipped = 0;
    for (int32_t i : call.skipped)
        if (i >= first && i < end)
            ++skipped;
    return end - first - skipped;
}

std::string PageBeyondText(int64_t start, int64_t questions) {
    // start counts from 0 and the message from 1, so a page starting at 300 in a template of 300
    // is reported as question 301.
    return vra::MalformedPagingText(th::Format(
        TH_TR("TNwVraUpload", "要求从第 %lld 道试题起继续，而模板只有 %lld 道试题").c_str(),
        static_cast<long long>(start + 1), static_cast<long long>(questions)));
}

// Asks for the next page; false, with nothing sent, when it would start beyond the template.
bool NextPage(const std::shared_ptr<PagingCall>& call,
              void (*onAnswer)(const std::shared_ptr<PagingCall>&, const HttpResponse&)) {
    // With 600 questions the page at 300 may follow the one at 0, but after it 600 >= 600 refuses
    // another. This bounds the number of requests whatever the server asks for. start is unchanged
    // on refusal, so callers add kPageSize themselves to name the page that was wanted.
    if (call->start + kPageSize >= call->questions)
        return false;
    call->start += kPageSize;
    call->form.Set("start", std::to_string(call->start));
    // Once this is sent, the call belongs to the handler of the next answer. Code that gets true
    // back must not change the call or report a result for it.
    call->http->PostAsync(
        call->url, call->form, [call, onAnswer](HttpResponse r) { onAnswer(call, r); },
        call->resend);
    return true;
}

// Handles one answer of the duplicate check and either sends the next page and returns silently,
// or settles on a final result. The checks go from the outside in: no answer at all, then a bad
// HTTP status, then the body.
void OnDuplicatePage(const std::shared_ptr<PagingCall>& call, const HttpResponse& r) {
    TNWPostResult result;
    try {
        if (!r.answered()) {
            result = {rsNetworkError, NetworkErrorText(r.error)};
        } else if (auto problem = vra::HttpStatusProblem(r.status, r.body); !problem.empty()) {
            result = {rsError, problem};
        } else {
            vra::DuplicatePage page = vra::InterpretDuplicatePage(r.body);
            if (page.step == vra::PageStep::Continue) {
                if (NextPage(call, &OnDuplicatePage))
                    return;
                result = {rsError, PageBeyondText(call->start + kPageSize, call->questions)};
            } else {
                result = page.result;
            }
            if (result.state == rsSuccess) {
                // Stored before the callback runs, so a caller that reacts to success can read
                // duplicates() at once. The lock ends with this block, which lets the callback use
                // getters that lock the same mutex.
                std::lock_guard lock(call->d->m);
                call->d->FDuplicates = std::move(page.duplicates);
            }
        }
    } catch (...) {
        result = {rsError, vra::ExceptionText(std::current_exception())};
    }
    // Kept outside the try block, so an exception thrown by the callback is not caught here and
    // answered with a second call of it.
    call->callback(result);
}

void OnImportPage(const std::shared_ptr<PagingCall>& call, const HttpResponse& r);

// Counts an accepted import page and asks for the next one. The server's count is checked
// against what was sent: a page that adds nothing yet asks for more, a total above what was
// sent, or a final total below it ends the call as a failure. rsSuccess with a Continue page:
// the next page went out.
TNWPostResult ImportPageResult(const std::shared_ptr<PagingCall>& call,
                               const vra::ImportPage& page) {
    if (page.count) {
        // Added before the result is looked at, because a page with an unknown action may still
        // have imported questions. importedCount() and the progress then show what was really
        // counted, even if the run fails.
        call->imported += *page.count;
        {
            std::lock_guard lock(call->d->m);
            call->d->FImported = call->imported;
        }
        if (call->progress)
            call->progress(vra::ImportPercent(call->imported, call->expected));
    }
    // Passes on a refusal with its own message. The step has to be tested too, since a Continue
    // page also carries the default rsError.
    if (page.result.state != rsSuccess && page.step != vra::PageStep::Continue)
        return page.result;
    // Checked on each accepted page, not just the last, so a server that counts too much is
    // stopped before another page is requested. With 149 questions expected, a running total of
    // 150 ends the call.
    if (call->imported > call->expected)
        return {
            rsError,
            vra::MalformedPagingText(th::Format(
                TH_TR("TNwVraUpload", "报告导入了 %lld 道试题，而只发送了 %lld 道").c_str(),
                static_cast<long long>(call->imported), static_cast<long long>(call->expected)))};
    if (page.step == vra::PageStep::Continue) {
        // A page whose questions were all skipped may add nothing; any other may not.
        if (page.count && *page.count == 0 &&
            QuestionsSent(*call, call->start, call->start + kPageSize) > 0)
            return {rsError, vra::MalformedPagingText(
                                 TH_TR("TNwVraUpload", "一页没有导入任何试题，却要求继续"))};
        if (!NextPage(call, &OnImportPage))
            return {rsError, PageBeyondText(call->start + kPageSize, call->questions)};
        return {rsSuccess, ""};
    }
    // Reached only when the server said it finished. A shortfall is a failure even then: 140
    // imported of 149 sent is reported as 9 questions missing.
    if (call->imported < call->expected)
        return {rsError,
                th::Format(TH_TR("TNwVraUpload",
                                 "有 %lld 道试题没有导入：发送了 %lld 道，服务器只导入了 %lld 道")
                               .c_str(),
                           static_cast<long long>(call->expected - call->imported),
                           static_cast<long long>(call->expected),
                           static_cast<long long>(call->imported))};
    return page.result;
}

void OnImportPage(const std::shared_ptr<PagingCall>& call, const HttpResponse& r) {
    TNWPostResult result;
    try {
        if (!r.answered()) {
            result = {rsNetworkError, NetworkErrorText(r.error)};
        } else if (auto problem = vra::HttpStatusProblem(r.status, r.body); !problem.empty()) {
            // Whatever the body claims: the page may or may not have been imported.
            result = {rsError, problem};
        } else {
            vra::ImportPage page = vra::InterpretImportPage(r.body);
            // Tested before the count is added, so a negative number can neither lower the running
            // total nor hide an excess from an earlier page.
            if (page.count && *page.count < 0) {
                result = {rsError, vra::MalformedPagingText(
                                       th::Format(TH_TR("TNwVraUpload", "导入数量为 %lld").c_str(),
                                                  static_cast<long long>(*page.count)))};
            } else {
                // The progress callback runs inside this call and therefore inside the try block.
                // An exception from it ends the import with a failure result.
                result = ImportPageResult(call, page);
                // Both conditions are needed. Success on a finished page is the final result and
                // must be reported, while success with Continue only means that another answer
                // will follow.
                if (result.state == rsSuccess && page.step == vra::PageStep::Continue)
                    return; // the next page is on its way
            }
        }
    } catch (...) {
        result = {rsError, vra::ExceptionText(std::current_exception())};
    }
    call->callback(result);
}

// Starts a paging call; a failure to start it is its final answer.
void StartPaging(const std::shared_ptr<PagingCall>& call, const std::string& task,
                 void (*onAnswer)(const std::shared_ptr<PagingCall>&, const HttpResponse&)) {
    // Building the address and sending the first page may both throw. Catching here means the
    // caller hears of it through the callback, like any other failure, and not as an exception
    // from checkDuplicate or import.
    try {
        call->url = uploader::TaskURL(task);
        call->http->PostAsync(
            call->url, call->form, [call, onAnswer](HttpResponse r) { onAnswer(call, r); },
            call->resend);
    } catch (...) {
        call->callback({rsError, vra::ExceptionText(std::current_exception())});
    }
}
} // namespace

std::string VraClientToken() {
    return th::SettingOr("vraclienttoken", "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d");
}

TNwVraUpload::TNwVraUpload() : TNwVraUpload(TNwClientOptions{}) {}

TNwVraUpload::TNwVraUpload(TNwClientOptions options) : d_(std::make_shared<State>()) {
    // A client given in the options takes precedence over the session's one. FHttp is set here,
    // before the state is shared with any request, and not reassigned in the code below, which is
    // why the methods read it without the mutex.
    d_->FHttp = options.http ? options.http : uploader::SessionInfo().httpClient();
    d_->ticketInterval = options.ticketInterval;
    d_->FCounts = 0;
    d_->FDuplicates.clear();
}

TNwVraUpload::~TNwVraUpload() {
    std::shared_ptr<TNwTicketThread> ticket;
    {
        std::lock_guard lock(d_->m);
        // Set under the mutex that StartTicket also takes. A login answer arriving now either
        // stored its thread earlier, and it is terminated below, or sees the flag and starts none.
        // Terminate is called after the lock is released.
        d_->destroyed = true;
        ticket = d_->FTicketThread;
    }
    if (ticket)
        ticket->Terminate();
}

// Forgets the current template: its token, counts, duplicates, files and skipped questions. The
// session, user data, space figures, change handler and keep-alive thread stay, so another
// template can be sent without a new login.
void TNwVraUpload::init() {
    std::lock_guard lock(d_->m);
    d_->FCounts = 0;
    d_->FImported = 0;
    d_->FFileCounts = 0;
    d_->FCurrentToken.clear();
    d_->FDuplicates.clear();
    d_->FNeedUploadFiles.clear();
    d_->FIgnoreIndexes.clear();
}

void TNwVraUpload::login(const std::string& email, const std::string& password,
                         TNWLoginCallback callback) {
    // The answer handler captures the shared state and not this, because the client may be
    // destroyed while the request is under way.
    auto d = d_;
    try {
        FormData form;
        form.Add("username", email)
            .Add("password", password)
            .Add("token", VraClientToken())
            .Add("action", "upload-audio-video-questions")
            .Add("ver", "2.0");
        d->FHttp->PostAsync(
            uploader::TaskURL("clientapi.login"), std::move(form),
            [d, email, callback](HttpResponse r) { OnLoginAnswer(d, email, r, callback); },
            uploader::Resend::Once);
    } catch (...) {
        callback(lsFailed, vra::ExceptionText(std::current_exception()));
    }
}

void TNwVraUpload::OnLoginAnswer(const std::shared_ptr<State>& d, const std::string& email,
                                 const uploader::HttpResponse& r,
                                 const TNWLoginCallback& callback) {
    vra::LoginAnswer a;
    try {
        if (!r.answered()) {
            a.state = lsNetworkError;
            a.msg = NetworkErrorText(r.error);
        } else {
            a = vra::InterpretLogin(r.status, r.body);
        }
        if (a.state == lsSuccess) {
            {
                // The fields are written in one locked step, so a reader never sees the new token
                // next to the old user data. The scope must end before StartTicket, which locks
                // the same mutex.
                std::lock_guard lock(d->m);
                d->sessionid = a.sessionid;
                d->sessionToken = a.sessiontoken;
                d->FSpaceUsed = a.spaceused;
                d->FSpaceAvailable = a.spaceavailable;
                d->FUserInfo.name = a.name;
                d->FUserInfo.headImg = a.headImg;
                d->FUserInfo.plan = a.plan;
                d->FUserInfo.email = email;
            }
            uploader::SessionInfo().setSessionToken(a.sessiontoken);
            // The keep-alive runs before the success is reported, so a caller that reacts to
            // it (or ends the client) finds the session kept.
            StartTicket(d);
        }
    } catch (...) {
        // Throws away whatever the interpreter had filled in, so that the state and message
        // reported both describe the exception.
        a = vra::LoginAnswer{};
        a.state = lsFailed;
        a.msg = vra::ExceptionText(std::current_exception());
    }
    callback(a.state, a.msg);
}

void TNwVraUpload::startTicket() {
    StartTicket(d_);
}

void TNwVraUpload::StartTicket(const std::shared_ptr<State>& d) {
    // The test and the start happen under one lock, so two calls at the same time cannot start two
    // threads. A call that finds a thread, or a destroyed client, does nothing.
    std::lock_guard lock(d->m);
    if (d->destroyed || d->FTicketThread)
        return;
    d->FTicketThread = TNwTicketThread::Start(d->FHttp, d->sessionToken, d->ticketInterval);
}

void TNwVraUpload::addSpaceUsed(int64_t bytes) {
    TNwNotifyEvent handler;
    {
        std::lock_guard lock(d_->m);
        d_->FSpaceUsed += bytes;
        // The handler is copied and then called without the lock, so it may call SpaceUsed() or
        // even replace itself through setOnSpaceUsedChanged without blocking on the mutex.
        handler = d_->FSpaceUsedChanged;
    }
    if (handler)
        handler(this);
}

// Prepares the form on the calling thread, posts it from a task thread and evaluates the answer in
// a final step. The answer object is shared by the two lambdas: the task fills it and the final
// step reads it.
void TNwVraUpload::paserFile(const std::string& templateFile, TNWParserFileCallback callback) {
    auto d = d_;
    auto form = std::make_shared<uploader::MultipartForm>();
    try {
        form->AddFile("questions", templateFile);
        // The session token is the name of the field and "1" its value. checkDuplicate and import
        // send it in the same way, so login has to come first.
        form->AddField(sesstionToken(), "1");
    } catch (...) {
        callback({rsError, vra::ExceptionText(std::current_exception())},
                 TNWParserQuestionResult{});
        return;
    }
    auto answer = std::make_shared<HttpResponse>();
    auto task = [d, form, answer](TNWTaskThread&) {
        *answer = d->FHttp->Post(uploader::TaskURL("importquestion.parserfile"), *form);
    };
    auto finish = [d, answer, callback](std::exception_ptr failure) {
        TNWPostResult result;
        TNWParserQuestionResult parsed;
        try {
            // An exception from the task means that the answer was never filled in, so this is
            // tested before the answer is read.
            if (failure) {
                result = {rsError, vra::ExceptionText(failure)};
            } else if (!answer->answered()) {
                result = {rsNetworkError, NetworkErrorText(answer->error)};
            } else if (auto problem = vra::HttpStatusProblem(answer->status, answer->body);
                       !problem.empty()) {
                result = {rsError, problem};
            } else {
                vra::ParserAnswer a = vra::InterpretParserFile(answer->body);
                result = a.result;
                if (result.state == rsSuccess) {
                    parsed = std::move(a.parsed);
                    // Token and count are stored together, since the paging calls use the count as
                    // their page limit for that token. They change only on success, so a failed
                    // attempt leaves the earlier ones in place. The lock is released before the
                    // callback.
                    std::lock_guard lock(d->m);
                    d->FCurrentToken = a.token;
                    d->FCounts = parsed.count;
                }
            }
        } catch (...) {
            result = {rsError, vra::ExceptionText(std::current_exception())};
            parsed = TNWParserQuestionResult{};
        }
        callback(result, parsed);
    };
    try {
        TNWTaskThread::exeTask(task, TNWTaskThread::TNWSyncTask(finish));
    } catch (...) {
        // No thread could be started: the final step has not run and never will.
        callback({rsError, vra::ExceptionText(std::current_exception())},
                 TNWParserQuestionResult{});
    }
}

void TNwVraUpload::checkDuplicate(TNWActionCallback callback) {
    auto call = std::make_shared<PagingCall>();
    call->d = d_;
    call->http = d_->FHttp;
    call->callback = std::move(callback);
    call->resend = uploader::Resend::Once; // only reads the bank
    {
        // Copies everything the call needs in one locked step. Later changes to the skipped
        // questions or the token do not affect pages already under way.
        std::lock_guard lock(d_->m);
        call->form.Add("start", "0")
            .Add("limit", std::to_string(kPageSize))
            .Add(d_->sessionToken, "1")
            .Add("token", d_->FCurrentToken);
        AddIgnore(call->form, d_->FIgnoreIndexes);
        // Comes from the last template accepted by paserFile. If there was none it is 0: the first
        // page is still sent, but an answer asking to continue is reported as malformed.
        call->questions = d_->FCounts;
    }
    StartPaging(call, "importquestion.checkHaveDuplicate", &OnDuplicatePage);
}

void TNwVraUpload::import(TNwProgressCallback progress, TNWActionCallback callback, int32_t eid) {
    auto call = std::make_shared<PagingCall>();
    call->d = d_;
    call->http = d_->FHttp;
    call->progress = std::move(progress);
    call->callback = std::move(callback);
    {
        std::lock_guard lock(d_->m);
        call->form.Add("start", "0")
            .Add("limit", std::to_string(kPageSize))
            .Add("eid", std::to_string(eid))
            .Add("token", d_->FCurrentToken)
            .Add(d_->sessionToken, "1");
        AddIgnore(call->form, d_->FIgnoreIndexes);
        call->questions = d_->FCounts;
        call->skipped.insert(d_->FIgnoreIndexes.begin(), d_->FIgnoreIndexes.end());
        // Depends on questions and skipped, so both must be filled first. If every question is
        // skipped the result is 0, and ImportPercent then reports 100.
        call->expected = QuestionsSent(*call, 0, call->questions);
        // importedCount() covers one import run, so it starts again from zero here. OnImportPage
        // raises it page by page.
        d_->FImported = 0;
    }
    StartPaging(call, "importquestion.import", &OnImportPage);
}

// ---------------------------------------------------------------- properties

std::vector<int32_t> TNwVraUpload::ignoresIndexes() const {
    // The getters return copies made under the mutex, so the caller can keep using a value while
    // an answer is being stored. Two calls in a row may still see different states.
    std::lock_guard lock(d_->m);
    return d_->FIgnoreIndexes;
}

void TNwVraUpload::setIgnoresIndexes(std::vector<int32_t> indexes) {
    // Takes effect for the next checkDuplicate or import. A call already started works with the
    // list it copied.
    std::lock_guard lock(d_->m);
    d_->FIgnoreIndexes = std::move(indexes);
}

TNwDuplicateQuestions TNwVraUpload::duplicates() const {
    std::lock_guard lock(d_->m);
    return d_->FDuplicates;
}

TNwUserInfo TNwVraUpload::UserInfo() const {
    std::lock_guard lock(d_->m);
    return d_->FUserInfo;
}

int32_t TNwVraUpload::counts() const {
    std::lock_guard lock(d_->m);
    return d_->FCounts;
}

int64_t TNwVraUpload::importedCount() const {
    std::lock_guard lock(d_->m);
    return d_->FImported;
}

int32_t TNwVraUpload::FileCounts() const {
    std::lock_guard lock(d_->m);
    return d_->FFileCounts;
}

int64_t TNwVraUpload::SpaceUsed() const {
    std::lock_guard lock(d_->m);
    return d_->FSpaceUsed;
}

int64_t TNwVraUpload::SpaceAvailable() const {
    std::lock_guard lock(d_->m);
    return d_->FSpaceAvailable;
}

std::string TNwVraUpload::sesstionToken() const {
    // Locks the mutex itself, so code that already holds it reads d_->sessionToken directly, as
    // checkDuplicate and import do.
    std::lock_guard lock(d_->m);
    return d_->sessionToken;
}

std::string TNwVraUpload::sessionid() const {
    std::lock_guard lock(d_->m);
    return d_->sessionid;
}

std::string TNwVraUpload::currentToken() const {
    std::lock_guard lock(d_->m);
    return d_->FCurrentToken;
}

TNwNeedUploadFiles TNwVraUpload::needUploadFiles() const {
    std::lock_guard lock(d_->m);
    return d_->FNeedUploadFiles;
}

TNwNotifyEvent TNwVraUpload::onSpaceUsedChanged() const {
    std::lock_guard lock(d_->m);
    return d_->FSpaceUsedChanged;
}

void TNwVraUpload::setOnSpaceUsedChanged(TNwNotifyEvent handler) {
    std::lock_guard lock(d_->m);
    d_->FSpaceUsedChanged = std::move(handler);
}

std::shared_ptr<TNwTicketThread> TNwVraUpload::ticketThread() const {
    // Empty until a ticket thread has been started. The caller gets shared ownership, so the
    // object may outlive the client, whose destructor only asks it to terminate.
    std::lock_guard lock(d_->m);
    return d_->FTicketThread;
}
