// The photo upload: ticket and completion replies, the run against the exam-site peer and its
// file-receiving service, and the run's final step through the wizard.
#include "uploader/core/PhotoUpload.h"

#include "common/Tasks.h"
#include "tests/support/PhotoSite.h"
#include "tests/support/ScriptedPrompt.h"
#include "uploader/core/PhotoWizard.h"
#include "uploader/core/VraAnswers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;
using testsupport::PhotoSite;

namespace {
// The tests use these names to queue or replace the peer's answer for one task and to count or
// read the requests it received for it.
const char* const kTicketTask = "students.uploadPhotoGetToken";
const char* const kCompleteTask = "students.uploadPhotoComplete";
const char* const kCheckTask = "students.uploadPhotoCheckUpload";

// Splits a comma-separated "ids" field so a test can compare it with a list of logins. Empty text
// gives an empty list, not a list holding one empty string. Empty pieces elsewhere are kept, so
// "a,,b" gives "a", "", "b" and a stray comma in a request shows up in the comparison.
std::vector<std::string> Split(const std::string& ids) {
    std::vector<std::string> out;
    if (ids.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        size_t comma = ids.find(',', pos);
        // With "a1,b2" the first pass finds the comma at 2, takes two characters and moves on to
        // 3; the second finds no comma, takes the rest and returns.
        out.push_back(
            ids.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            return out;
        pos = comma + 1;
    }
}

// Builds the student list a direct run needs, with logins in the given order and numbers from 100
// up. The last three fields stay empty. The results are compared with the logins, not with these
// numbers.
std::vector<TNwStudentWithPhoto> Students(const std::vector<std::string>& logins) {
    std::vector<TNwStudentWithPhoto> out;
    for (size_t i = 0; i < logins.size(); ++i)
        out.push_back({logins[i], static_cast<int32_t>(100 + i), {}, {}, {}});
    return out;
}

// Rows are zero-based positions in the student list, so AllRows(3) gives 0, 1, 2 and ticks a list
// of three completely. Pass the size of the list the run gets.
std::vector<int> AllRows(size_t n) {
    std::vector<int> rows;
    for (size_t i = 0; i < n; ++i)
        rows.push_back(static_cast<int>(i));
    return rows;
}
} // namespace

// Feeds reply bodies straight to the parser, without a peer. There are three outcomes: tickets to
// use, a failure with a message, and a status that is neither "ok" nor "error". That last one
// still carries the reply text, because a run whose first batch is answered that way shows it as
// its message.
TEST(PhotoTicketReply, Rules) {
    using B = uploader::TNwTicketBatch;
    struct Case {
        const char* what;
        std::string body;
        B::Outcome outcome;
        std::string msg;
        size_t tickets;
    } cases[] = {
        {"tickets",
         R"({"status":"ok","data":[{"id":"a","key":"k1","token":"t1"},{"id":7,"key":"k2","token":"t2"}]})",
         B::tbTickets, "", 2},
        {"empty data", R"({"status":"ok","data":[]})", B::tbFailed, "获取上传token时返回空值", 0},
        {"data as empty object", R"({"status":"ok","data":{}})", B::tbFailed,
         "获取上传token时返回空值", 0},
        {"no data", R"({"status":"ok"})", B::tbFailed, "获取上传token时返回空值", 0},
        {"refusal", R"({"status":"error","error":"令牌无效"})", B::tbFailed, "令牌无效", 0},
        {"not JSON", "Fatal error", B::tbFailed, vra::BadAnswerText("Fatal error"), 0},
        {"other status", R"({"status":"busy"})", B::tbIgnored,
         vra::BadAnswerText(R"({"status":"busy"})"), 0},
        {"ticket without token", R"({"status":"ok","data":[{"id":"a","key":"k"}]})", B::tbFailed,
         vra::MissingFieldText("data.token"), 0},
        {"ticket without id", R"({"status":"ok","data":[{"key":"k","token":"t"}]})", B::tbFailed,
         vra::MissingFieldText("data.id"), 0},
    };
    // The table compares outcome, message and number of tickets; the fields inside a ticket are
    // checked after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = uploader::InterpretPhotoTickets(c.body);
        EXPECT_EQ(b.outcome, c.outcome);
        EXPECT_EQ(b.msg, c.msg);
        EXPECT_EQ(b.tickets.size(), c.tickets);
    }
    auto b = uploader::InterpretPhotoTickets(
        R"({"status":"ok","data":[{"id":"a","key":"k1","token":"t1"},{"id":7,"key":"k2","token":"t2"}]})");
    // The second ticket has the JSON number 7 as its id, and the parser must turn it into text.
    EXPECT_EQ(b.tickets[1].ID, "7");
    EXPECT_EQ(b.tickets[0].Key, "k1");
    EXPECT_EQ(b.tickets[0].Token, "t1");
}

// The completion parser changes a success flag and a message that the caller already holds. "ok"
// sets the flag, even if it was false, and leaves the message alone. Every other reply in the
// table clears the flag and replaces the message.
TEST(PhotoCompleteReply, Rules) {
    struct Case {
        std::string body;
        bool before;
        bool success;
        std::string msg; // "" keeps "earlier"
    } cases[] = {
        {R"({"status":"ok"})", false, true, "earlier"},
        {R"({"status":"ok"})", true, true, "earlier"},
        {R"({"status":"error","error":"未完成"})", true, false, "未完成"},
        {"<html>", true, false, vra::BadAnswerText("<html>")},
        // Anything but a confirmation fails the run: the server may not have taken the photos.
        {R"({"status":"later"})", true, false, vra::BadAnswerText(R"({"status":"later"})")},
        {R"({"status":"later"})", false, false, vra::BadAnswerText(R"({"status":"later"})")},
    };
    for (const auto& c : cases) {
        bool success = c.before;
        // Each case starts from this text, so finding "earlier" afterwards shows that the call
        // left the message untouched.
        std::string msg = "earlier";
        uploader::InterpretPhotoComplete(c.body, success, msg);
        EXPECT_EQ(success, c.success) << c.body << " " << c.before;
        EXPECT_EQ(msg, c.msg) << c.body;
    }
}

// The success count comes first and the failures second. The run and wizard tests expect this same
// wording, sometimes with the failure reasons on the lines below it.
TEST(PhotoUploadSummary, Text) {
    EXPECT_EQ(uploader::PhotoUploadSummary(9, 1), "成功上传9个考生照片，失败1");
}

// Calls the upload function directly, without the wizard, its view or a task thread, so the result
// is there as soon as Run returns. The wizard's handling of such results is tested with the second
// fixture below.
class PhotoUploadRun : public ::testing::Test {
protected:
    void SetUp() override { site_.Login(); }

    // Runs the upload with a fixed token that the tests look for in the requests. Progress is
    // appended to progress_ and not cleared, so a test that calls Run more than once sees the
    // steps of all its runs together.
    uploader::TNwPhotoUploadResult Run(const std::vector<TNwStudentWithPhoto>& stus,
                                       const std::vector<int>& rows) {
        return uploader::RunPhotoUpload(
            site_.folder, "tok123456789", stus, rows,
            [&](const std::string& text, double f) { progress_.emplace_back(text, f); },
            *site_.http);
    }
    std::string Photo(const std::string& id) const {
        return testsupport::ReadFile(site_.folder + "/" + id + ".jpg");
    }

    PhotoSite site_;
    // Text and fraction of each progress call, in the order they came.
    std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(PhotoUploadRun, SendsEveryTickedPhotoAndConfirmsThem) {
    auto ids = site_.WritePhotos(10);
    site_.SetStudents(ids);
    auto r = Run(Students(ids), AllRows(10));
    ASSERT_TRUE(r.success) << r.msg;
    EXPECT_EQ(r.upSuccess, ids);
    EXPECT_TRUE(r.upFails.empty());

    auto tickets = site_.peer->Requests(kTicketTask);
    // Ten ids fit into one ticket request; a new request starts after 500.
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(Split(tickets[0].Field("ids")), ids);
    // The session token travels as the name of a field, not as its value, which is why it is
    // listed among the names here.
    EXPECT_EQ(tickets[0].FieldNames(),
              (std::vector<std::string>{"ids", site_.peer->Account().sessiontoken, "token"}));
    EXPECT_EQ(tickets[0].Field("token"), "tok123456789");
    auto complete = site_.peer->Requests(kCompleteTask);
    ASSERT_EQ(complete.size(), 1u);
    // The completion request has the same three fields as the ticket request: the ids, the session
    // token's field and the upload token.
    EXPECT_EQ(complete[0].FieldNames(), tickets[0].FieldNames());
    EXPECT_EQ(site_.peer->CompletedPhotoIds(), ids);

    // What arrived is what the folder holds, each file with its own ticket. The receiver
    // stores a file after the sender has its last reply: wait for it.
    ASSERT_TRUE(site_.receiver->WaitForTransfers(10));
    auto got = site_.ReceivedById();
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [id, content] : got)
        EXPECT_EQ(content, Photo(id)) << id;

    // Progress: the ticket phase, then per file 0.1 and the transfer's percentages.
    ASSERT_FALSE(progress_.empty());
    // The ticket fraction is ids asked for so far divided by all ticked ids. One batch covers all
    // ten, so the first report is already 1.0.
    EXPECT_EQ(progress_[0], (std::pair<std::string, double>{"获取上传信息中...", 1.0}));
    std::string first = "正在上传文件：" + site_.folder + "/" + ids[0] + ".jpg";
    EXPECT_EQ(progress_[1], (std::pair<std::string, double>{first, 0.1}));
    // The last report belongs to the last id, so the files are sent in list order.
    EXPECT_EQ(progress_.back().first, "正在上传文件：" + site_.folder + "/" + ids[9] + ".jpg");
    EXPECT_DOUBLE_EQ(progress_.back().second, 1.0);
}

TEST_F(PhotoUploadRun, UntickedRowsAreNeitherAskedForNorSent) {
    auto ids = site_.WritePhotos(6);
    site_.SetStudents(ids);
    auto r = Run(Students(ids), {0, 2, 4});
    ASSERT_TRUE(r.success) << r.msg;
    std::vector<std::string> ticked{ids[0], ids[2], ids[4]};
    // Rows 0, 2 and 4 of six must give exactly these three ids, in this order, in the ticket
    // request and again in the completion.
    EXPECT_EQ(Split(site_.peer->Requests(kTicketTask).at(0).Field("ids")), ticked);
    ASSERT_TRUE(site_.receiver->WaitForTransfers(3));
    // The wait above needs three transfers to have come in; the exact count then shows that no
    // unticked photo went along with them.
    EXPECT_EQ(site_.receiver->Transfers().size(), 3u);
    EXPECT_EQ(site_.peer->CompletedPhotoIds(), ticked);
}

TEST_F(PhotoUploadRun, VanishedFileCountsAsFailedAndTheOthersGoOn) {
    auto ids = site_.WritePhotos(10);
    site_.SetStudents(ids);
    // The file goes after the list is built and before the run, so its ticket is still requested
    // and the failure comes at the sending step.
    std::filesystem::remove(site_.folder + "/" + ids[3] + ".jpg");
    auto r = Run(Students(ids), AllRows(10));
    EXPECT_TRUE(r.success) << r.msg; // the completion reply "ok" decides
    EXPECT_EQ(r.upSuccess.size(), 9u);
    EXPECT_EQ(r.upFails, std::vector<std::string>{ids[3]});
    // The text names the path ending in .jpeg although the file removed was the .jpg. It is still
    // in msg after a confirmed run because an "ok" completion leaves an earlier message in place.
    EXPECT_EQ(r.msg, "文件 " + site_.folder + "/" + ids[3] + ".jpeg 不存在，请检查后重试");
    EXPECT_EQ(uploader::PhotoUploadSummary(r.upSuccess.size(), r.upFails.size()),
              "成功上传9个考生照片，失败1");
    auto completed = site_.peer->CompletedPhotoIds();
    // The completion names only the nine photos that were sent, so the server is not told of one
    // it does not have.
    EXPECT_EQ(completed.size(), 9u);
    EXPECT_EQ(std::count(completed.begin(), completed.end(), ids[3]), 0);
}

TEST_F(PhotoUploadRun, TicketFailuresEndTheRunBeforeAnyFile) {
    auto ids = site_.WritePhotos(3);
    site_.SetStudents(ids);
    struct Case {
        const char* what;
        std::string body;
        std::string msg;
    } cases[] = {
        {"empty data", R"({"status":"ok","data":[]})", "获取上传token时返回空值"},
        {"refusal", R"({"status":"error","error":"没有权限"})", "没有权限"},
        {"not JSON", "oops", vra::BadAnswerText("oops")},
        // Neither "ok" nor "error" on the first batch ends the run with the reply as message.
        {"other status first", R"({"status":"wait"})", vra::BadAnswerText(R"({"status":"wait"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Three photos make a single ticket request, so one queued answer decides the whole run of
        // each case.
        site_.peer->QueueAnswer(kTicketTask, PeerAnswer::Json(c.body));
        auto r = Run(Students(ids), AllRows(3));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.msg, c.msg);
        EXPECT_TRUE(r.uploadTokens.empty());
    }
    // Checked after the loop, so zero here covers all four runs: no file was sent and no
    // completion requested.
    EXPECT_EQ(site_.receiver->Transfers().size(), 0u);
    EXPECT_EQ(site_.peer->Count(kCompleteTask), 0u);
}

// 520 photos make two ticket requests, of 500 and 20 ids. When the second gets an unknown status
// the run carries on with the 500 tickets it has and still succeeds, whereas the same kind of
// status on the first batch ends the run.
TEST_F(PhotoUploadRun, OtherStatusOnALaterBatchCostsOnlyItsTickets) {
    auto ids = site_.WritePhotos(520);
    site_.SetStudents(ids);
    // The first batch gets the peer's tickets, the second an odd status.
    auto n = std::make_shared<std::atomic<int>>(0);
    site_.peer->SetHandler(kTicketTask, [this, n](const PeerRequest& req) {
        // The old value is compared, so 0 is the first request, 1 the second, and only the second
        // gets the odd status.
        if ((*n)++ == 1)
            return PeerAnswer::Json(R"({"status":"later"})");
        json data = json::array();
        for (const auto& id : Split(req.Field("ids")))
            data.push_back({{"id", id}, {"key", "k-" + id}, {"token", "t-" + id}});
        return PeerAnswer::Json(json{{"status", "ok"}, {"data", data}}.dump());
    });
    // Tokens of our own making; the peer hands out none here, so it leaves these alone.
    testsupport::FileReceiverOptions ours;
    // The handler above makes up its tokens as "t-" plus the id, so the receiver must be told to
    // accept exactly these or it would refuse the transfers.
    for (const auto& id : ids)
        ours.acceptedTokens.insert("t-" + id);
    site_.receiver->SetOptions(ours);

    auto r = Run(Students(ids), AllRows(520));
    ASSERT_TRUE(r.success) << r.msg;
    EXPECT_EQ(site_.peer->Count(kTicketTask), 2u);
    EXPECT_EQ(r.uploadTokens.size(), 500u);
    EXPECT_EQ(r.upSuccess.size(), 500u);
    ASSERT_TRUE(site_.receiver->WaitForTransfers(500));
    EXPECT_EQ(site_.receiver->Transfers().size(), 500u);
    // The 20 ids without a ticket must not be confirmed either.
    EXPECT_EQ(Split(site_.peer->Requests(kCompleteTask).at(0).Field("ids")).size(), 500u);
}

TEST_F(PhotoUploadRun, CompletionReplyDecides) {
    auto ids = site_.WritePhotos(2);
    site_.SetStudents(ids);
    struct Case {
        std::string body;
        bool success;
        std::string msg;
    } cases[] = {
        {R"({"status":"error","error":"保存失败"})", false, "保存失败"},
        {"<b>Warning</b>", false, vra::BadAnswerText("<b>Warning</b>")},
        // Not a confirmation: the server may not have taken the photos.
        {R"({"status":"queued"})", false, vra::BadAnswerText(R"({"status":"queued"})")},
    };
    for (const auto& c : cases) {
        site_.peer->QueueAnswer(kCompleteTask, PeerAnswer::Json(c.body));
        auto r = Run(Students(ids), AllRows(2));
        EXPECT_EQ(r.success, c.success) << c.body;
        EXPECT_EQ(r.msg, c.msg) << c.body;
        // A refused confirmation fails the run but does not empty the list of photos that arrived.
        // The wizard needs that list to offer the confirmation again without a new upload.
        EXPECT_EQ(r.upSuccess.size(), 2u);
    }
}

// Both tickets in the reply are bad, each in its own way: one has a token the receiver does not
// know, the other an id that was not asked for and points out of the photo folder.
TEST_F(PhotoUploadRun, RefusedTransferAndForeignTicketsFail) {
    auto ids = site_.WritePhotos(3);
    site_.SetStudents(ids);
    // This gives the foreign id a file to point at, so the test does not depend on the file being
    // absent. The run must still report it as not existing.
    std::ofstream(site_.dir / "secret.jpg") << "not in the photo folder";
    site_.peer->QueueAnswer(
        kTicketTask, PeerAnswer::Json(json{
                         {"status", "ok"},
                         {"data", json::array({
                                      {{"id", ids[0]}, {"key", "k"}, {"token", "unknown-token"}},
                                      {{"id", "../secret"}, {"key", "k"}, {"token", "t"}},
                                  })}}.dump()));
    const size_t completions = site_.peer->Count(kCompleteTask);
    auto r = Run(Students(ids), AllRows(3));
    // Not one photo arrived: nothing to confirm, and each failure is named with its reason.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(site_.peer->Count(kCompleteTask), completions);
    EXPECT_TRUE(r.upSuccess.empty());
    // Failures follow the tickets received, not the rows ticked: three photos were asked for, two
    // tickets came back, and those two are listed.
    EXPECT_EQ(r.upFails, (std::vector<std::string>{ids[0], "../secret"}));
    // rfind with position 0 can match only at the start, so a result of 0 means that msg begins
    // with this text. When nothing arrived, msg is the summary line followed by one line per
    // failure, made of the id and its reason.
    EXPECT_EQ(r.msg.rfind("成功上传0个考生照片，失败2\n" + ids[0] + "：无法为文件 ", 0), 0u)
        << r.msg;
    EXPECT_NE(r.msg.find("\n../secret：文件 ../secret 不存在，请检查后重试"), std::string::npos)
        << r.msg;
    // Only the refused transfer reached the receiver; the file outside the folder never did.
    ASSERT_TRUE(site_.receiver->WaitForTransfers(1));
    auto transfers = site_.receiver->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].token, "unknown-token");
    // The refused transfer is recorded by the receiver but not marked complete, so a test counting
    // arrived photos needs more than the number of transfers.
    EXPECT_FALSE(transfers[0].complete);

    // The refusal's own text when it is the last failure.
    site_.peer->QueueAnswer(
        kTicketTask,
        PeerAnswer::Json(
            json{{"status", "ok"},
                 {"data", json::array({{{"id", ids[1]}, {"key", "k"}, {"token", "unknown"}}})}}
                .dump()));
    r = Run(Students(ids), AllRows(3));
    // The summary line comes first here too, so the failure is searched for inside the message and
    // not at its start.
    EXPECT_NE(r.msg.find(ids[1] + "：无法为文件 " + site_.folder + "/" + ids[1] +
                         ".jpg 生成上传链接，请稍后再试\n文件接收服务 "),
              std::string::npos)
        << r.msg;
}

TEST_F(PhotoUploadRun, NoAnswerIsANetworkError) {
    auto ids = site_.WritePhotos(2);
    site_.peer->Stop();
    auto r = Run(Students(ids), AllRows(2));
    EXPECT_FALSE(r.success);
    // Only the prefix is compared; what follows it is left open.
    EXPECT_EQ(r.msg.rfind("网络错误：", 0), 0u) << r.msg;
}

// The whole feature through the wizard, as the page drives it.
class PhotoUploadWizard : public ::testing::Test {
protected:
    void SetUp() override {
        // The dispatcher is set globally and points into this fixture, so it has to be in place
        // before the wizard starts a task and cleared before ui_ is destroyed.
        th::SetDispatcher(&ui_);
        site_.Login();
        wizard_ = std::make_unique<TNwPhotoWizard>(view_, prompt_, site_.http);
        wizard_->init();
    }
    // The order matters. The wizard goes first, then the tasks still running are waited for, and
    // only then is the dispatcher cleared, because a running task may still hand work to the UI
    // thread.
    void TearDown() override {
        wizard_.reset();
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
    }
    // Runs the photo check, which fills the wizard's student list that startUpload's rows refer
    // to. An ASSERT here returns from this helper only: the test is marked as failed but goes on
    // after the call.
    void Check() {
        wizard_->checkPhoto(site_.folder);
        ASSERT_TRUE(ui_.RunUntil([&] { return !wizard_->checking(); }, 60000));
        ASSERT_EQ(view_.events.back(), "students") << ::testing::PrintToString(prompt_.Texts());
    }
    // Works through the UI queue until the upload or a repeated confirmation has ended, and
    // returns false if that takes too long. A wizard that no longer exists counts as ended, so it
    // is not dereferenced.
    bool WaitUpload() {
        return ui_.RunUntil([&] { return !wizard_ || !wizard_->uploading(); }, 120000);
    }

    // Members are destroyed in reverse order, so the wizard, declared last, goes before the view
    // and the prompt it was given.
    th::QueueDispatcher ui_;
    PhotoSite site_;
    testsupport::RecordingPhotoView view_;
    testsupport::ScriptedPrompt prompt_{th::Prompt::Answer::Yes};
    std::unique_ptr<TNwPhotoWizard> wizard_;
};

TEST_F(PhotoUploadWizard, ThousandTwoHundredPhotosFromCheckToSummary) {
    auto ids = site_.WritePhotos(1200);
    site_.SetStudents(ids);
    Check();
    ASSERT_EQ(wizard_->Students().size(), 1200u);
    ASSERT_TRUE(wizard_->startUpload(AllRows(1200)));
    ASSERT_TRUE(WaitUpload());
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    EXPECT_EQ(view_.summary, "成功上传1200个考生照片，失败0");

    std::vector<size_t> sizes;
    for (const auto& q : site_.peer->Requests(kTicketTask)) {
        sizes.push_back(Split(q.Field("ids")).size());
        EXPECT_EQ(q.Field("token"), wizard_->Token());
    }
    // 1200 ids in batches of at most 500 make two full requests and one with the remaining 200.
    EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
    EXPECT_EQ(site_.peer->Requests(kCheckTask).at(0).Field("token"), wizard_->Token());
    // However many ticket batches there were, one completion covers them all.
    EXPECT_EQ(site_.peer->Count(kCompleteTask), 1u);
    ASSERT_TRUE(site_.receiver->WaitForTransfers(1200));
    auto got = site_.ReceivedById();
    ASSERT_EQ(got.size(), 1200u);
    for (const auto& [id, content] : got)
        ASSERT_EQ(content, testsupport::ReadFile(site_.folder + "/" + id + ".jpg")) << id;
    // The ticket phase reports its fractions in steps of a batch.
    std::vector<double> ticketSteps;
    for (const auto& [text, f] : view_.progress)
        if (text == "获取上传信息中...")
            ticketSteps.push_back(std::round(f * 1000));
    // The fractions are 500/1200, 1000/1200 and 1200/1200. Multiplied by 1000 and rounded they
    // become 417, 833 and 1000, which can be compared exactly.
    EXPECT_EQ(ticketSteps, (std::vector<double>{417, 833, 1000}));
}

TEST_F(PhotoUploadWizard, NothingTickedStartsNothing) {
    site_.SetStudents(site_.WritePhotos(2));
    Check();
    // An empty selection is turned down at once with a prompt. No task starts, so there is nothing
    // to wait for before the checks below.
    EXPECT_FALSE(wizard_->startUpload({}));
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"请至少选择一项上传"});
    EXPECT_FALSE(view_.Has("upload-started"));
    EXPECT_EQ(site_.peer->Count(kTicketTask), 0u);
}

TEST_F(PhotoUploadWizard, FailureShowsTheMessageAndStopsTheBar) {
    site_.SetStudents(site_.WritePhotos(2));
    Check();
    site_.peer->QueueAnswer(kTicketTask, PeerAnswer::Json(R"({"status":"ok","data":[]})"));
    ASSERT_TRUE(wizard_->startUpload({0, 1}));
    ASSERT_TRUE(WaitUpload());
    // A run that fails before any photo arrived shows its message in a prompt and also hands it to
    // the view, which stops the bar.
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"获取上传token时返回空值"});
    EXPECT_EQ(view_.events.back(), "stopped");
    EXPECT_EQ(view_.stopped, "获取上传token时返回空值");
}

TEST_F(PhotoUploadWizard, MissingConfirmationIsSentAgainForTheSamePhotos) {
    auto ids = site_.WritePhotos(4);
    site_.SetStudents(ids);
    Check();
    // Removed after the check, so the wizard still lists the photo and its upload fails.
    std::filesystem::remove(site_.folder + "/" + ids[2] + ".jpg"); // one photo fails
    site_.peer->QueueAnswer(kCompleteTask,
                            PeerAnswer::Json(R"({"status":"error","error":"too-many-ids"})"));
    ASSERT_TRUE(wizard_->startUpload(AllRows(4)));
    ASSERT_TRUE(WaitUpload());
    // No bare code in a box: the view says the photos are there and offers the confirmation.
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    EXPECT_EQ(view_.events.back(), "confirm-failed");
    EXPECT_EQ(view_.confirmText, "3个考生照片已上传到服务器（另有1个失败），但服务器没有确认收到："
                                 "too-many-ids。照片不必重新上传，请重新发送确认。");
    EXPECT_TRUE(wizard_->confirmPending());

    // Refused once more, then accepted: each time the same ids and token, no file again.
    site_.peer->QueueAnswer(kCompleteTask, PeerAnswer::Json("<b>Fatal error</b>"));
    ASSERT_TRUE(wizard_->retryConfirm());
    // The first retry is still running, since the UI queue has not been worked through in between,
    // so a second call must be refused without sending anything.
    EXPECT_FALSE(wizard_->retryConfirm()); // one at a time
    ASSERT_TRUE(WaitUpload());
    EXPECT_EQ(view_.events.back(), "confirm-failed");
    EXPECT_NE(view_.confirmText.find("Fatal error"), std::string::npos) << view_.confirmText;
    ASSERT_TRUE(wizard_->retryConfirm());
    ASSERT_TRUE(WaitUpload());
    EXPECT_TRUE(prompt_.Texts().empty()) << ::testing::PrintToString(prompt_.Texts());
    EXPECT_EQ(view_.events.back(), "succeeded");
    // The failed photo is named below the count, with its reason.
    EXPECT_EQ(view_.summary, "成功上传3个考生照片，失败1\n" + ids[2] + "：文件 " + site_.folder +
                                 "/" + ids[2] + ".jpeg 不存在，请检查后重试");
    EXPECT_FALSE(wizard_->confirmPending());
    EXPECT_FALSE(wizard_->retryConfirm());

    auto reqs = site_.peer->Requests(kCompleteTask);
    // One completion from the upload and two from the retries.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(Split(reqs[0].Field("ids")), (std::vector<std::string>{ids[0], ids[1], ids[3]}));
    for (const auto& q : reqs) {
        EXPECT_EQ(q.Field("ids"), reqs[0].Field("ids"));
        EXPECT_EQ(q.Field("token"), wizard_->Token());
    }
    EXPECT_EQ(site_.peer->Count(kTicketTask), 1u);
    // Three transfers and one ticket request in total show that the retries repeated only the
    // confirmation.
    EXPECT_EQ(site_.receiver->Transfers().size(), 3u);
}

// The offer needs two things: at least one photo that arrived and a view that can show it. If
// either is lacking, the message goes to the prompt, the view stops and nothing stays pending.
TEST_F(PhotoUploadWizard, ConfirmationIsOfferedOnlyForPhotosThatArrived) {
    struct Case {
        const char* what;
        bool photosArrive;
        bool viewOffers;
        std::string complete; // the completion reply
        std::string message;  // "" when the confirmation is offered instead
    } cases[] = {
        // Nothing to confirm: no completion goes out, and each failed photo is named.
        {"nothing arrived", false, true, R"({"status":"error","error":"too-many-ids"})",
         "成功上传0个考生照片，失败2\n"},
        {"a view without the offer", true, false, R"({"status":"error","error":"too-many-ids"})",
         "too-many-ids"},
        {"refused", true, true, R"({"status":"error","error":"too-many-ids"})", ""},
        {"not JSON", true, true, "Service Unavailable", ""},
    };
    for (const auto& c : cases) {
        // Each case is a new visit with the same wizard, and the prompt and view keep their
        // records between visits, so those are emptied by hand.
        wizard_->init();
        prompt_.Clear();
        view_.events.clear();
        view_.offersConfirmRetry = c.viewOffers;
        auto ids = site_.WritePhotos(2);
        site_.SetStudents(ids);
        Check();
        if (!c.photosArrive)
            for (const auto& id : ids)
                std::filesystem::remove(site_.folder + "/" + id + ".jpg");
        // The first case sends no completion, so its queued reply is left over. Clearing before
        // queueing keeps each case to its own reply.
        site_.peer->ClearOverrides();
        site_.peer->QueueAnswer(kCompleteTask, PeerAnswer::Json(c.complete));
        // The peer counts over all cases, so the check below uses the difference from this value.
        const size_t completions = site_.peer->Count(kCompleteTask);
        ASSERT_TRUE(wizard_->startUpload(AllRows(2))) << c.what;
        ASSERT_TRUE(WaitUpload()) << c.what;
        if (c.message.empty()) {
            EXPECT_TRUE(prompt_.Texts().empty()) << c.what;
            EXPECT_EQ(view_.events.back(), "confirm-failed") << c.what;
            EXPECT_TRUE(wizard_->confirmPending()) << c.what;
        } else {
            ASSERT_EQ(prompt_.Texts().size(), 1u) << c.what;
            EXPECT_EQ(prompt_.Texts()[0].rfind(c.message, 0), 0u) << c.what << "\n"
                                                                  << prompt_.Texts()[0];
            if (!c.photosArrive) {
                for (const auto& id : ids)
                    EXPECT_NE(prompt_.Texts()[0].find(id + "：文件 "), std::string::npos) << c.what;
            }
            EXPECT_EQ(site_.peer->Count(kCompleteTask) - completions, c.photosArrive ? 1u : 0u)
                << c.what;
            EXPECT_EQ(view_.events.back(), "stopped") << c.what;
            EXPECT_FALSE(wizard_->confirmPending()) << c.what;
            EXPECT_FALSE(wizard_->retryConfirm()) << c.what;
        }
    }
    // A new visit forgets what waited for its confirmation.
    wizard_->init();
    // The last case of the table left a confirmation pending, so init() had something to clear.
    EXPECT_FALSE(wizard_->confirmPending());
    EXPECT_FALSE(wizard_->retryConfirm());
}

TEST_F(PhotoUploadWizard, ThrowingTaskStillEndsWithAMessage) {
    site_.SetStudents(site_.WritePhotos(2));
    Check();
    // The exception comes out of the view's progress call in the middle of the run. Its text must
    // reach the prompt, and the wizard must not be left in the uploading state.
    view_.onProgress = [] { throw std::runtime_error("显示失败"); };
    ASSERT_TRUE(wizard_->startUpload({0, 1}));
    ASSERT_TRUE(WaitUpload());
    EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"显示失败"});
    EXPECT_EQ(view_.events.back(), "stopped");
    EXPECT_FALSE(wizard_->uploading());
}

TEST_F(PhotoUploadWizard, LateResultOfAnEarlierVisitIsDropped) {
    site_.SetStudents(site_.WritePhotos(2));
    Check();
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"ok"})");
    // The delay keeps the run waiting for its completion reply, which leaves time to start a new
    // visit before the result exists.
    slow.delay = 400ms;
    site_.peer->QueueAnswer(kCompleteTask, slow);
    ASSERT_TRUE(wizard_->startUpload({0, 1}));
    // The task waits for the UI thread with its progress, so pump while waiting.
    ASSERT_TRUE(ui_.RunUntil([&] { return site_.peer->Count(kCompleteTask) >= 1; }, 20000));
    wizard_->init();
    // Taken after init(), so that events from the new visit itself are not counted as a late
    // result.
    size_t before = view_.events.size();
    // Waiting first makes sure the old task has finished and handed over its result. Only then
    // does working through the queue show that the wizard drops it; the other way round the queue
    // could still be empty and the checks would prove nothing.
    TNWTaskThread::WaitAll();
    ui_.ProcessPending();
    EXPECT_EQ(view_.events.size(), before);
    EXPECT_TRUE(view_.summary.empty());
    EXPECT_TRUE(prompt_.Texts().empty());
    EXPECT_FALSE(wizard_->uploading());
}
