// The exam-site peer's own behaviour, which the client tests of later steps rely on.
#include "tests/support/ExamSitePeer.h"

#include "tests/support/TestSupport.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/SocketUploader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ExamSitePeer;
using testsupport::PeerAnswer;
using uploader::FormData;

namespace {
// Each test gets its own peer, client and temporary folder, so no login or recorded request
// carries over. All calls of a test go through the one http_, which is how the cookie from the
// login reaches the later calls.
class PeerTest : public ::testing::Test {
protected:
    // Parses with exceptions off: a body that is not JSON gives a discarded value, and the
    // caller's comparison fails instead of the test being thrown out. The HTTP status is handed
    // back on request, since refusals also carry a JSON body.
    json Call(const std::string& task, const FormData& form, long* status = nullptr) {
        auto r = http_.Post(
            peer_.BaseURL() + "index.php?option=com_exams&task=" + task + "&format=raw", form);
        EXPECT_TRUE(r.answered()) << r.error;
        if (status)
            *status = r.status;
        return json::parse(r.body, nullptr, false);
    }
    // The answer's cookie stays in http_, so this has to run before any call that needs a session.
    json Login() {
        FormData f;
        f.Add("username", "teacher@example.com")
            .Add("password", "secret")
            .Add("token", "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d")
            .Add("action", "upload-audio-video-questions")
            .Add("ver", "2.0");
        return Call("clientapi.login", f);
    }
    // The session token is the field's name, not its value; the value is just "1".
    FormData Session() {
        FormData f;
        f.Add(peer_.Account().sessiontoken, "1");
        return f;
    }
    // Needs a login first. Uploads a one-byte file and returns the token that the later import
    // calls must carry.
    std::string Parse() {
        uploader::MultipartForm m;
        std::string path = dir_ / "t.xlsx";
        // The unnamed stream is closed at the end of this statement, so the byte is on disk before
        // AddFile looks at the file.
        std::ofstream(path) << "x";
        m.AddFile("questions", path).AddField(peer_.Account().sessiontoken, "1");
        auto r =
            http_.Post(peer_.BaseURL() + "index.php?option=com_exams&task=importquestion.parserfile"
                                         "&format=raw",
                       m);
        return json::parse(r.body)["token"];
    }

    testsupport::TempDir dir_;
    ExamSitePeer peer_{"127.0.0.1"};
    uploader::HttpClient http_;
};
} // namespace

TEST_F(PeerTest, LaterCallsNeedTheCookieAndTheSessionField) {
    // Before the login the right field alone is refused; after it the cookie alone is refused too.
    // Only the two together pass.
    EXPECT_EQ(Call("clientapi.ticket", Session())["error"], "not-logged-in");
    ASSERT_EQ(Login()["status"], "ok");
    EXPECT_EQ(Call("clientapi.ticket", FormData{})["error"], "not-logged-in");
    EXPECT_EQ(Call("clientapi.ticket", Session())["status"], "ok");
    // Refused calls are recorded as well, so all three show up, in the order they were sent.
    auto reqs = peer_.Requests("clientapi.ticket");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].hasSessionCookie);
    EXPECT_TRUE(reqs[1].hasSessionCookie);
    EXPECT_FALSE(reqs[1].sessionValid);
    EXPECT_TRUE(reqs[2].sessionValid);
    long status = 0;
    // The session is valid here, so the 404 is about the task name and nothing else.
    EXPECT_EQ(Call("no.such", Session(), &status)["error"], "unknown-task");
    EXPECT_EQ(status, 404);
}

TEST_F(PeerTest, AnswersAWholeImportRunAndAcceptsOnlyIssuedUploadTokens) {
    // Q1 has no media and Q3 is the one ignored below, so the list of needed uploads must skip
    // both for different reasons.
    peer_.SetQuestions({{"Q0", {"a.mp3", "b.wav"}, false},
                        {"Q1", {}, true},
                        {"Q2", {"c.mp4"}, false},
                        {"Q3", {"d.mp3"}, false}});
    auto& receiver = peer_.StartFileReceiver(dir_.path(), {}, 0);
    ASSERT_EQ(Login()["status"], "ok");
    std::string token = Parse();

    FormData fetch = Session();
    // Ignoring 3 drops Q3 although it has a file. Q1 drops out by itself, which leaves indexes 0
    // and 2.
    fetch.Add("token", token).Add("ignore", "3");
    json files = Call("importquestion.fetchneeduploads", fetch)["files"];
    EXPECT_EQ(files, json::parse(R"([{"index":0,"files":["a.mp3","b.wav"]},
                                      {"index":2,"files":["c.mp4"]}])"));

    FormData tok;
    tok.Add("index", "0").Add("s", "10").Add("token", token).Add(peer_.Account().sessiontoken, "1");
    // One token comes back for each file of question 0, in the order of its list, so the second
    // ticket issued belongs to b.wav.
    json tokens = Call("importquestion.getUploadToken", tok)["tokens"];
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(peer_.IssuedTickets().at(1).forWhat, "q0/b.wav");

    std::string file = dir_ / "a.mp3";
    std::ofstream(file) << "0123456789";
    std::vector<TNwUploadState> states;
    // The uploader reports here. Each one lives in a scope of its own, and states is read only
    // after its destructor has returned, when the final state must be in.
    auto progress = [&](TNwUploadState s, int) { states.push_back(s); };
    {
        TNwSocketUploader up(receiver.Address(), receiver.Port(), file, tokens[0]["token"], "",
                             progress);
    }
    EXPECT_EQ(states.back(), usComplete);
    // Emptied so that the last state checked next comes from the forged token and not from the
    // finished upload.
    states.clear();
    { TNwSocketUploader up(receiver.Address(), receiver.Port(), file, "forged", "", progress); }
    EXPECT_EQ(states.back(), usInvalidToken);

    FormData imp;
    // Start 0 with limit 2 covers questions 0 and 1. Question 1 is ignored, so the count is 1, and
    // "continue" says that questions are left. Start 2 then covers 2 and 3 and finishes the run.
    imp.Add("start", "0").Add("limit", "2").Add("eid", "0").Add("token", token);
    imp.Add(peer_.Account().sessiontoken, "1").Add("ignore", "1");
    json page = Call("importquestion.import", imp);
    EXPECT_EQ(page["action"], "continue");
    EXPECT_EQ(page["count"], 1);
    imp.Set("start", "2");
    page = Call("importquestion.import", imp);
    EXPECT_EQ(page["action"], "finished");
    // The indexes add up over both pages.
    EXPECT_EQ(peer_.ImportedIndexes(), (std::vector<int>{0, 2, 3}));

    imp.Set("token", "stale");
    EXPECT_EQ(Call("importquestion.import", imp)["error"], "invalid-token");
}

TEST_F(PeerTest, AnswersThePhotoCalls) {
    // Field 12 is the login field: the ids sent by the client are compared with its values, not
    // with the student numbers 7 and 8.
    peer_.SetStudents({{"姓名", 3}, {"手机", 12}}, 12,
                      {{7, {{3, "张三"}, {12, "A01"}}}, {8, {{3, "李四"}, {12, "b02"}}}});
    ASSERT_EQ(Login()["status"], "ok");
    FormData f;
    // "a01" finds the student whose value is "A01", so case does not matter. "zz" matches nobody
    // and is left out of the data without failing the call.
    f.Add("ids", "a01,zz").Add(peer_.Account().sessiontoken, "1").Add("token", "pageToken123");
    json check = Call("students.uploadPhotoCheckUpload", f);
    EXPECT_EQ(check["loginSfid"], 12);
    EXPECT_EQ(check["fields"], json::parse(R"([{"label":"姓名","sfid":"3"},
                                               {"label":"手机","sfid":"12"}])"));
    EXPECT_EQ(check["data"], json::parse(R"([{"sid":7,"v3":"张三","v12":"A01"}])"));

    f.Set("ids", "A01,b02");
    json tickets = Call("students.uploadPhotoGetToken", f)["data"];
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[1]["id"], "b02");
    // Both ids were given tickets, but only the one reported complete may be listed.
    f.Set("ids", "A01");
    EXPECT_EQ(Call("students.uploadPhotoComplete", f)["status"], "ok");
    EXPECT_EQ(peer_.CompletedPhotoIds(), std::vector<std::string>{"A01"});
}

TEST_F(PeerTest, OverridesComeInOrderAndDelaysEndWithStop) {
    ASSERT_EQ(Login()["status"], "ok");
    // Three kinds of override are put on one task. The queued answer is used up by the first call,
    // the set answer serves the second, and this handler is reached by neither.
    peer_.SetHandler("clientapi.ticket", [](const testsupport::PeerRequest& r) {
        return PeerAnswer::Json(json{{"status", "handled"}, {"n", r.fields.size()}}.dump());
    });
    peer_.SetAnswer("clientapi.ticket", PeerAnswer::Json(R"({"status":"set"})"));
    peer_.QueueAnswer("clientapi.ticket", PeerAnswer::Json(R"({"status":"first"})"));
    EXPECT_EQ(Call("clientapi.ticket", Session())["status"], "first");
    EXPECT_EQ(Call("clientapi.ticket", Session())["status"], "set");
    // Drops the set answer, so the handler installed next gets the call. Session() has one field,
    // hence n is 1.
    peer_.ClearOverrides();
    peer_.SetHandler("clientapi.ticket", [](const testsupport::PeerRequest& r) {
        return PeerAnswer::Json(json{{"status", "handled"}, {"n", r.fields.size()}}.dump());
    });
    EXPECT_EQ(Call("clientapi.ticket", Session())["n"], 1);

    // Far longer than the bound below, and than the client's own stall limit: a Stop that
    // waited the delay out would take it whole.
    PeerAnswer slow = PeerAnswer::Text("late");
    slow.delay = 90s;
    peer_.QueueAnswer("clientapi.ticket", slow);
    std::chrono::steady_clock::duration stopTook{};
    std::thread stopper([&] {
        // Three ticket calls were made above, so the fourth is the delayed one. Stopping before it
        // arrived would not show that Stop cuts a delay short.
        peer_.WaitForRequests("clientapi.ticket", 4);
        const auto start = std::chrono::steady_clock::now();
        peer_.Stop();
        stopTook = std::chrono::steady_clock::now() - start;
    });
    const auto asked = std::chrono::steady_clock::now();
    auto r = http_.Post(peer_.BaseURL() + "index.php?option=com_exams&task=clientapi.ticket"
                                          "&format=raw",
                        Session());
    const auto requestTook = std::chrono::steady_clock::now() - asked;
    // The join must come before stopTook is read, as the other thread writes it.
    stopper.join();
    // Ended by Stop, far inside the delay, with the answer or without one.
    EXPECT_LT(stopTook, 10s);
    EXPECT_LT(requestTook, 10s);
    EXPECT_TRUE(!r.answered() || r.body == "late");
}
