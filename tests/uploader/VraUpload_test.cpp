// The exam-site client against the in-process exam-site peer.
#include "uploader/core/VraUpload.h"

#include "common/KeyValueUtility.h"
#include "common/Tasks.h"
#include "tests/support/ExamSitePeer.h"
#include "tests/support/TestSupport.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"
#include "uploader/core/TicketThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using testsupport::ExamSitePeer;
using testsupport::PeerAnswer;
using testsupport::PeerQuestion;

namespace {
// Collects the calls of one callback.
template <typename T> class Calls {
public:
    // Both vectors grow under one lock, so the value and the thread at the same index belong to
    // the same call. The callback may run on any thread.
    void Add(T value) {
        std::lock_guard lock(m_);
        values_.push_back(std::move(value));
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }
    // The condition is tested before sleeping, so calls that arrived before the wait count too,
    // and spurious wake-ups do no harm. False means that fewer than n calls came in time.
    bool Wait(size_t n = 1, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
    }
    // Returns a copy made under the lock, so the test can read it while further calls arrive.
    std::vector<T> Values() {
        std::lock_guard lock(m_);
        return values_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(m_);
        return threads_;
    }
    size_t Size() {
        std::lock_guard lock(m_);
        return values_.size();
    }

private:
    // Guards both vectors; each access goes through it.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<T> values_;
    std::vector<std::thread::id> threads_;
};

struct Login {
    TNWLoginState state;
    std::string msg;
};

// The titles differ by their number, so these questions hold no duplicates until a test copies a
// title or marks one as being in the bank.
std::vector<PeerQuestion> Questions(int n) {
    std::vector<PeerQuestion> q;
    for (int i = 0; i < n; ++i)
        q.push_back({"第" + std::to_string(i) + "题", {}, false});
    return q;
}

// Gives each test its own peer, HTTP client and upload client. The Do... helpers turn the callback
// calls into blocking ones that return the first result, so most tests read as a plain sequence:
// log in, parse a template, then check or import.
class ClientTest : public ::testing::Test {
protected:
    // The base URL is process-wide state, so it is set again for each test before a client can
    // send. The keep-alive interval of 60 seconds keeps tickets out of the tests that don't ask
    // for them.
    void SetUp() override {
        uploader::HttpClient::Options o;
        o.connectTimeout = 2s;
        o.totalTimeout = 5s;
        o.workers = 2;
        http_ = std::make_shared<uploader::HttpClient>(o);
        uploader::SetBaseURL(peer_.BaseURL());
        MakeClient(60s);
    }

    // Runs while peer_ still exists, because a client that is going away sends one last keep-alive
    // call and needs an answer to it.
    void TearDown() override { Drain(); }

    // Also replaces a client in the middle of a test. The new one takes whatever http_ points to
    // now, so a test that swaps the HTTP client must call this afterwards.
    void MakeClient(std::chrono::milliseconds interval) {
        // The old client goes first, so two of them never exist side by side.
        client_.reset();
        client_ = std::make_unique<TNwLANUploader>(TNwClientOptions{http_, interval});
    }

    // Ends everything that could still call back: the client, its keep-alive and the HTTP
    // workers. Afterwards the callback counts are final.
    void Drain() {
        // The order matters: destroying the client tells the keep-alive to stop, the wait lets its
        // last call finish, and only then is the HTTP client released. A test may call this
        // itself; the second run in TearDown finds empty pointers and does nothing.
        client_.reset();
        EXPECT_TRUE(TNwTicketThread::WaitAll(20s));
        http_.reset();
    }

    Login DoLogin(const std::string& user = "teacher@example.com",
                  const std::string& password = "secret") {
        Calls<Login> calls;
        client_->login(user, password, [&](TNWLoginState s, const std::string& m) {
            calls.Add({s, m});
        });
        // The callback refers to the local collector, so the helper has to wait here before it
        // returns. If nothing came, at(0) below throws and the test fails instead of reading past
        // the end.
        EXPECT_TRUE(calls.Wait());
        return calls.Values().at(0);
    }

    // The parse result is delivered through the UI dispatcher, so this thread plays the UI thread
    // and runs the queue until the callback has come. A plain Wait would block the very thread
    // that has to deliver it.
    TNWPostResult DoParse(const std::string& file) {
        th::QueueDispatcher ui;
        th::SetDispatcher(&ui);
        Calls<TNWPostResult> calls;
        client_->paserFile(file, [&](const TNWPostResult& r, const TNWParserQuestionResult& p) {
            // Stored before the call is counted, so parsed_ is complete once the loop below ends.
            parsed_ = p;
            calls.Add(r);
        });
        EXPECT_TRUE(ui.RunUntil([&] { return calls.Size() > 0; }, 20000));
        // The dispatcher lives on this stack frame, so it must be unregistered before the function
        // returns.
        th::SetDispatcher(nullptr);
        TNWTaskThread::WaitAll();
        EXPECT_EQ(calls.Threads().at(0), std::this_thread::get_id()); // the UI thread
        return calls.Values().at(0);
    }

    std::string Template() {
        std::string path = dir_ / "题库.docx";
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the path is handed out.
        std::ofstream(path, std::ios::binary) << "PK-template";
        return path;
    }

    // A failed ASSERT leaves only this helper; the calling test runs on.
    void LoginAndParse(std::vector<PeerQuestion> questions) {
        peer_.SetQuestions(std::move(questions));
        ASSERT_EQ(DoLogin().state, lsSuccess);
        ASSERT_EQ(DoParse(Template()).state, rsSuccess);
    }

    // Needs no dispatcher, unlike DoParse: the callback arrives while this thread is blocked in
    // Wait, hence from another thread.
    TNWPostResult DoCheckDuplicate() {
        Calls<TNWPostResult> calls;
        client_->checkDuplicate([&](const TNWPostResult& r) { calls.Add(r); });
        EXPECT_TRUE(calls.Wait());
        return calls.Values().at(0);
    }

    // Members are destroyed from the bottom up, so the clients go before the peer they talk to and
    // the folder goes last.
    testsupport::TempDir dir_;
    ExamSitePeer peer_;
    std::shared_ptr<uploader::HttpClient> http_;
    std::unique_ptr<TNwVraUpload> client_;
    // The question part of the latest parse; DoParse overwrites it each time.
    TNWParserQuestionResult parsed_;
};
} // namespace

// ---------------------------------------------------------------- login

TEST_F(ClientTest, LoginSendsTheFormAndKeepsTheAnswer) {
    testsupport::PeerAccount acc;
    // Both quotas exceed 32 bits, to check the whole way from the peer's answer to the getters.
    acc.spaceused = 5000000000LL;
    acc.spaceavailable = (1LL << 40) + 5;
    peer_.SetAccount(acc);
    Login l = DoLogin();
    EXPECT_EQ(l.state, lsSuccess);
    EXPECT_EQ(l.msg, "");

    auto req = peer_.Requests("clientapi.login").at(0);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"username", "teacher@example.com"},
        {"password", "secret"},
        {"token", "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d"},
        {"action", "upload-audio-video-questions"},
        {"ver", "2.0"}};
    // Compares the whole list, so an extra field or another order fails as well as a wrong value.
    EXPECT_EQ(req.fields, expected);

    EXPECT_EQ(client_->SpaceUsed(), 5000000000LL);
    EXPECT_EQ(client_->SpaceAvailable(), (1LL << 40) + 5);
    EXPECT_EQ(client_->sesstionToken(), acc.sessiontoken);
    EXPECT_EQ(client_->sessionid(), acc.sessionid);
    // The session is also published process-wide, outside the client.
    EXPECT_EQ(uploader::SessionInfo().sessionToken(), acc.sessiontoken);
    TNwUserInfo u = client_->UserInfo();
    EXPECT_EQ(u.name, acc.name);
    EXPECT_EQ(u.headImg, acc.headImg);
    EXPECT_EQ(u.plan, acc.plan);
    // Equals the user name that DoLogin passed in.
    EXPECT_EQ(u.email, "teacher@example.com");
    EXPECT_EQ(peer_.SessionCookies().size(), 1u);
}

// A queued answer serves one request. After the table the peer therefore judges logins itself
// again and refuses the wrong password with its own text.
TEST_F(ClientTest, LoginFailuresReachTheCallbackOnce) {
    struct Case {
        const char* what;
        PeerAnswer answer;
        TNWLoginState state;
        std::string msg;
    } cases[] = {
        {"status 500", PeerAnswer::Json(R"({"status":"ok"})", 500), lsFailed,
         "服务器回答了 HTTP 500"},
        {"norights", PeerAnswer::Json(R"({"status":"error","error":"norights"})"), lsNoRights,
         "norights"},
        {"not JSON", PeerAnswer::Text("<b>maintenance</b>"), lsFailed,
         "不正确的返回数据：<b>maintenance</b>"},
    };
    for (const auto& c : cases) {
        peer_.QueueAnswer("clientapi.login", c.answer);
        Login l = DoLogin();
        EXPECT_EQ(l.state, c.state) << c.what;
        EXPECT_EQ(l.msg, c.msg) << c.what;
    }
    EXPECT_EQ(DoLogin("teacher@example.com", "wrong").msg, "login-failed");
    // No failed login may start a keep-alive or leave a token behind.
    EXPECT_EQ(client_->ticketThread(), nullptr);
    EXPECT_EQ(client_->sesstionToken(), "");
}

// Settings live below XDG_CONFIG_HOME. Pointing it at an empty folder first shows the default and
// then keeps the written value out of the real user's settings.
TEST_F(ClientTest, TheClientTokenIsASettingWithTheBuiltInDefault) {
    testsupport::TempDir home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the pointer from getenv may become invalid once setenv changes the variable.
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    EXPECT_EQ(VraClientToken(), "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d");
    TNCRegistryKeyValue::SetKeyValue("vraclienttoken", "k2k2k2");
    // The peer has to expect the new value too, or it would have no reason to accept the login.
    peer_.SetClientToken("k2k2k2");
    EXPECT_EQ(DoLogin().state, lsSuccess);
    EXPECT_EQ(peer_.Requests("clientapi.login").at(0).Field("token"), "k2k2k2");
    // Unset and empty are different states, so a variable that was absent is removed again rather
    // than set to "".
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// With no HTTP answer at all the state is lsNetworkError, not the lsFailed that a bad answer
// gives.
TEST_F(ClientTest, AServerThatCannotBeReachedIsANetworkError) {
    peer_.Stop();
    Login l = DoLogin();
    EXPECT_EQ(l.state, lsNetworkError);
    EXPECT_EQ(client_->ticketThread(), nullptr);
}

// The limit is 300 ms and the answer is held for 60 s, so only the client's own time limit can end
// the login this soon. The outcome is the same as for a server that cannot be reached.
TEST_F(ClientTest, AnAnswerSlowerThanTheTimeLimitEndsTheLogin) {
    uploader::HttpClient::Options o;
    o.totalTimeout = 300ms;
    http_ = std::make_shared<uploader::HttpClient>(o);
    // The client from SetUp still uses the HTTP client with the longer limit, so it has to be
    // rebuilt.
    MakeClient(60s);
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"ok"})");
    slow.delay = 60s;
    peer_.QueueAnswer("clientapi.login", slow);
    EXPECT_EQ(DoLogin().state, lsNetworkError);
    peer_.Stop(); // ends the held answer
}

// ---------------------------------------------------------------- keep-alive

TEST_F(ClientTest, TheFirstTicketGoesOutAfterTheIntervalWithTheSession) {
    MakeClient(400ms);
    ASSERT_EQ(DoLogin().state, lsSuccess);
    // The time at which the peer got the login. The keep-alive starts later than that, so the gap
    // to the first ticket cannot be shorter than the interval.
    auto loggedIn = peer_.Requests("clientapi.login").at(0).at;
    // Two tickets show that the call repeats; one alone would not.
    ASSERT_TRUE(peer_.WaitForRequests("clientapi.ticket", 2));
    auto tickets = peer_.Requests("clientapi.ticket");
    EXPECT_GE(tickets[0].at - loggedIn, 400ms);
    for (const auto& t : tickets) {
        EXPECT_TRUE(t.hasSessionCookie);
        EXPECT_TRUE(t.sessionValid);
        EXPECT_EQ(t.fields.size(), 1u);
    }
}

// The first login starts the keep-alive and later ones reuse it. A thread per login would multiply
// the tickets and leave some behind that the client no longer knows.
TEST_F(ClientTest, ASecondLoginLeavesOneKeepAliveThread) {
    MakeClient(200ms);
    ASSERT_EQ(DoLogin().state, lsSuccess);
    auto first = client_->ticketThread();
    ASSERT_NE(first, nullptr);
    testsupport::PeerAccount acc = peer_.Account();
    std::string firstToken = acc.sessiontoken;
    // A different token for the second login makes it visible which session the running thread
    // holds: it stays with the first.
    acc.sessiontoken = "other";
    peer_.SetAccount(acc);
    ASSERT_EQ(DoLogin().state, lsSuccess);
    EXPECT_EQ(client_->ticketThread(), first);
    EXPECT_EQ(TNwTicketThread::Live(), 1);
    EXPECT_EQ(first->sessionToken(), firstToken);
    // Starting it by hand while it runs changes nothing either.
    client_->startTicket();
    EXPECT_EQ(client_->ticketThread(), first);
    EXPECT_EQ(TNwTicketThread::Live(), 1);
}

TEST_F(ClientTest, DestroyingTheClientEndsTheKeepAliveWithoutWaitingTheInterval) {
    // With ten minutes between tickets, the 20 second wait below can succeed only if destruction
    // wakes the sleeping thread.
    MakeClient(10min);
    ASSERT_EQ(DoLogin().state, lsSuccess);
    EXPECT_EQ(peer_.Count("clientapi.ticket"), 0u);
    client_.reset();
    // Far shorter than the interval: the wait was cut short, then one more call went out.
    EXPECT_TRUE(TNwTicketThread::WaitAll(20s));
    EXPECT_EQ(peer_.Count("clientapi.ticket"), 1u);
}

// The client stays alive throughout, so what ends the thread is the unanswered call and not the
// client's destruction.
TEST_F(ClientTest, AKeepAliveCallWithoutAnswerEndsTheThread) {
    MakeClient(200ms);
    ASSERT_EQ(DoLogin().state, lsSuccess);
    auto ticket = client_->ticketThread();
    // Waits for one answered ticket first, so the thread is known to have been working before the
    // peer goes away.
    ASSERT_TRUE(peer_.WaitForRequests("clientapi.ticket", 1));
    peer_.Stop();
    EXPECT_TRUE(TNwTicketThread::WaitAll(20s));
    EXPECT_TRUE(ticket->Finished());
}

// ---------------------------------------------------------------- template parse

TEST_F(ClientTest, ParseSendsTheTemplateAndKeepsTheImportToken) {
    std::vector<PeerQuestion> q = Questions(5);
    // Question 3 repeats the title of question 1. The later of the two is the one reported, so
    // index 3 is expected below and index 1 is not.
    q[3].title = q[1].title;
    peer_.SetQuestions(q);
    peer_.SetParseMessage("<ul><li>第2题没有答案</li></ul>");
    ASSERT_EQ(DoLogin().state, lsSuccess);
    TNWPostResult r = DoParse(Template());
    EXPECT_EQ(r.state, rsSuccess);
    EXPECT_EQ(parsed_.count, 5);
    EXPECT_EQ(parsed_.msg, "<ul><li>第2题没有答案</li></ul>");
    ASSERT_EQ(parsed_.duplicates.size(), 1u);
    EXPECT_EQ(parsed_.duplicates[0].index, 3);
    EXPECT_EQ(parsed_.duplicates[0].title, q[1].title);
    EXPECT_EQ(client_->counts(), 5);
    EXPECT_EQ(client_->currentToken(), peer_.ImportToken());

    auto req = peer_.Requests("importquestion.parserfile").at(0);
    EXPECT_TRUE(req.sessionValid);
    ASSERT_EQ(req.files.size(), 1u);
    EXPECT_EQ(req.files[0].name, "questions");
    // Only the last part of the path is sent, and the non-ASCII name arrives unchanged.
    EXPECT_EQ(req.files[0].fileName, "题库.docx");
    EXPECT_EQ(req.files[0].content, "PK-template");
    // The session token travels as the name of a field whose value is "1".
    std::vector<std::pair<std::string, std::string>> fields = {{client_->sesstionToken(), "1"}};
    EXPECT_EQ(req.fields, fields);
}

// The HTTP status outranks the body here too: a complete "ok" answer with status 500 is an error,
// and the message names the status instead of quoting the page.
TEST_F(ClientTest, ParseAnswersAndFailures) {
    ASSERT_EQ(DoLogin().state, lsSuccess);
    struct Case {
        const char* what;
        PeerAnswer answer;
        TNWPostResultState state;
        std::string msg; // "*" = any non-empty text
    } cases[] = {
        {"remarks without <li>",
         PeerAnswer::Json(R"({"status":"ok","count":2,"token":"t1","message":"ok"})"), rsSuccess,
         ""},
        {"no duplicates",
         PeerAnswer::Json(R"({"status":"ok","count":2,"token":"t2","duplicates":[]})"), rsSuccess,
         ""},
        {"refused", PeerAnswer::Json(R"({"status":"error","error":"模板无法识别"})"), rsError,
         "模板无法识别"},
        {"not JSON", PeerAnswer::Text("<h1>500</h1>", 500), rsError, "服务器回答了 HTTP 500"},
        {"ok body with status 500",
         PeerAnswer::Json(R"({"status":"ok","count":2,"token":"t"})", 500), rsError,
         "服务器回答了 HTTP 500"},
        {"missing token", PeerAnswer::Json(R"({"status":"ok","count":2})"), rsError, "*"},
    };
    for (const auto& c : cases) {
        peer_.QueueAnswer("importquestion.parserfile", c.answer);
        TNWPostResult r = DoParse(Template());
        EXPECT_EQ(r.state, c.state) << c.what;
        if (c.msg == "*")
            EXPECT_FALSE(r.msg.empty()) << c.what;
        else
            EXPECT_EQ(r.msg, c.msg) << c.what;
        // Remarks without a list item are dropped, so a bare "ok" from the server does not appear
        // as a remark.
        if (r.state == rsSuccess) {
            EXPECT_EQ(parsed_.msg, "") << c.what;
            EXPECT_TRUE(parsed_.duplicates.empty()) << c.what;
        }
    }
    // Without any answer the state changes from rsError to rsNetworkError.
    peer_.Stop();
    EXPECT_EQ(DoParse(Template()).state, rsNetworkError);
}

TEST_F(ClientTest, AnUnreadableTemplateSendsNothing) {
    ASSERT_EQ(DoLogin().state, lsSuccess);
    // One path does not exist and the other is a folder; both must be caught before a request is
    // made.
    for (const std::string& path : {dir_ / "missing.xlsx", dir_.path()}) {
        Calls<TNWPostResult> calls;
        // No dispatcher is set here, as this failure is reported by a direct call and not through
        // the UI queue.
        client_->paserFile(path, [&](const TNWPostResult& r, const TNWParserQuestionResult& p) {
            EXPECT_EQ(p.count, 0);
            calls.Add(r);
        });
        // Reported before paserFile returned, on the calling thread.
        ASSERT_EQ(calls.Size(), 1u) << path;
        EXPECT_EQ(calls.Values()[0].state, rsError);
        EXPECT_FALSE(calls.Values()[0].msg.empty());
        EXPECT_EQ(calls.Threads()[0], std::this_thread::get_id());
    }
    EXPECT_EQ(peer_.Count("importquestion.parserfile"), 0u);
}

// ---------------------------------------------------------------- duplicate check

TEST_F(ClientTest, DuplicateCheckPagesThroughTheQuestions) {
    std::vector<PeerQuestion> q = Questions(700);
    // One hit lies on the first page and one on the last, so both the collecting and the indexes,
    // which count from the start of the template and not of the page, are checked.
    q[5].inBank = q[650].inBank = true;
    LoginAndParse(q);
    TNWPostResult r = DoCheckDuplicate();
    EXPECT_EQ(r.state, rsSuccess);
    auto reqs = peer_.Requests("importquestion.checkHaveDuplicate");
    ASSERT_EQ(reqs.size(), 3u);
    const char* starts[] = {"0", "300", "600"};
    for (size_t i = 0; i < 3; ++i) {
        // The third name is the session token itself; the fourth is the field for the import
        // token.
        std::vector<std::string> names = {"start", "limit", client_->sesstionToken(), "token"};
        EXPECT_EQ(reqs[i].FieldNames(), names);
        EXPECT_EQ(reqs[i].Field("start"), starts[i]);
        EXPECT_EQ(reqs[i].Field("limit"), "300");
        EXPECT_EQ(reqs[i].Field("token"), peer_.ImportToken());
    }
    auto d = client_->duplicates();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].index, 5);
    EXPECT_EQ(d[1].index, 650);
    EXPECT_EQ(d[1].title, q[650].title);
}

TEST_F(ClientTest, IgnoredIndexesTravelOnlyWhenThereAreAny) {
    LoginAndParse(Questions(10));
    struct Case {
        std::vector<int32_t> ignore;
        const char* field; // nullptr: no field
    } cases[] = {{{3, 7}, "3,7"}, {{3}, "3"}, {{}, nullptr}};
    for (const auto& c : cases) {
        client_->setIgnoresIndexes(c.ignore);
        // Ten questions fit one page, so each check sends one request, and the count before it is
        // the index of that request.
        size_t before = peer_.Count("importquestion.checkHaveDuplicate");
        ASSERT_EQ(DoCheckDuplicate().state, rsSuccess);
        auto req = peer_.Requests("importquestion.checkHaveDuplicate").at(before);
        if (c.field) {
            EXPECT_EQ(req.FieldNames().back(), "ignore");
            EXPECT_EQ(req.Field("ignore"), c.field);
        } else {
            // With an empty list the field is left out altogether, not sent empty.
            EXPECT_FALSE(req.Has("ignore"));
        }
    }
}

// The first page goes well and the second one goes wrong, so the failure happens in the middle of
// the paging and not at its start.
TEST_F(ClientTest, DuplicateCheckFailuresEndWithOneCallback) {
    LoginAndParse(Questions(700));
    struct Case {
        const char* what;
        PeerAnswer second; // the answer to the second page
        TNWPostResultState state;
    } cases[] = {
        {"not JSON", PeerAnswer::Text("<html>gateway</html>", 502), rsError},
        {"unknown action", PeerAnswer::Json(R"({"status":"ok","action":"pause"})"), rsError},
        {"refused", PeerAnswer::Json(R"({"status":"error","error":"invalid-token"})"), rsError},
        {"missing action", PeerAnswer::Json(R"({"status":"ok"})"), rsError},
    };
    for (const auto& c : cases) {
        peer_.QueueAnswer("importquestion.checkHaveDuplicate",
                          PeerAnswer::Json(R"({"status":"ok","action":"continue"})"));
        peer_.QueueAnswer("importquestion.checkHaveDuplicate", c.second);
        Calls<TNWPostResult> calls;
        size_t before = peer_.Count("importquestion.checkHaveDuplicate");
        client_->checkDuplicate([&](const TNWPostResult& r) { calls.Add(r); });
        ASSERT_TRUE(calls.Wait()) << c.what;
        EXPECT_EQ(calls.Values()[0].state, c.state) << c.what;
        EXPECT_FALSE(calls.Values()[0].msg.empty()) << c.what;
        // The 700 questions would allow a third page; stopping at two shows that a bad answer is
        // neither repeated nor skipped.
        EXPECT_EQ(peer_.Count("importquestion.checkHaveDuplicate") - before, 2u) << c.what;
        EXPECT_EQ(calls.Size(), 1u) << c.what;
    }
    EXPECT_EQ(peer_.Requests("importquestion.checkHaveDuplicate").back().Field("start"), "300");
}

TEST_F(ClientTest, DuplicateCheckWithoutServerIsANetworkError) {
    LoginAndParse(Questions(3));
    peer_.Stop();
    Calls<TNWPostResult> calls;
    client_->checkDuplicate([&](const TNWPostResult& r) { calls.Add(r); });
    ASSERT_TRUE(calls.Wait());
    EXPECT_EQ(calls.Values()[0].state, rsNetworkError);
    // Once everything has ended no late callback can come, so the count checked next is final.
    Drain();
    EXPECT_EQ(calls.Size(), 1u);
}

// ---------------------------------------------------------------- import

namespace {
// Collects both callbacks of one import. A fresh one for each run keeps the counts of different
// runs apart.
struct ImportRun {
    Calls<int> progress;
    Calls<TNWPostResult> done;
};
} // namespace

// The percentages follow from the running total: 300 of 650 is 46.15, shown as 46, then 600 of 650
// is 92.3, shown as 92, and the last 50 questions make 100.
TEST_F(ClientTest, ImportReportsRoundedPercentagesPerPage) {
    LoginAndParse(Questions(650));
    ImportRun run;
    client_->import([&](int p) { run.progress.Add(p); },
                    [&](const TNWPostResult& r) { run.done.Add(r); }, 0);
    ASSERT_TRUE(run.done.Wait());
    EXPECT_EQ(run.done.Values()[0].state, rsSuccess);
    EXPECT_EQ(run.progress.Values(), (std::vector<int>{46, 92, 100}));
    auto reqs = peer_.Requests("importquestion.import");
    ASSERT_EQ(reqs.size(), 3u);
    const char* starts[] = {"0", "300", "600"};
    for (size_t i = 0; i < 3; ++i) {
        // The order differs from the duplicate check: here the import token comes before the
        // session token.
        std::vector<std::string> names = {"start", "limit", "eid", "token",
                                          client_->sesstionToken()};
        EXPECT_EQ(reqs[i].FieldNames(), names);
        EXPECT_EQ(reqs[i].Field("start"), starts[i]);
        EXPECT_EQ(reqs[i].Field("eid"), "0");
    }
    EXPECT_EQ(peer_.ImportedIndexes().size(), 650u);
}

// Skipped questions leave the total as well. Ten questions less two are eight, and eight of eight
// is 100; measured against all ten it would stop at 80.
TEST_F(ClientTest, ImportWithIgnoredQuestionsCountsWhatWasSent) {
    LoginAndParse(Questions(10));
    client_->setIgnoresIndexes({3, 7});
    ImportRun run;
    client_->import([&](int p) { run.progress.Add(p); },
                    [&](const TNWPostResult& r) { run.done.Add(r); }, 12);
    ASSERT_TRUE(run.done.Wait());
    EXPECT_EQ(run.done.Values()[0].state, rsSuccess) << run.done.Values()[0].msg;
    // Eight of ten sent, eight imported: done.
    EXPECT_EQ(run.progress.Values(), std::vector<int>{100});
    auto req = peer_.Requests("importquestion.import").at(0);
    EXPECT_EQ(req.Field("ignore"), "3,7");
    EXPECT_EQ(req.Field("eid"), "12");
    EXPECT_EQ(req.FieldNames().back(), "ignore");
}

// A page with a count reports progress before its action is judged. In the last row 300 gives 46,
// then 301 of 650 gives 46 again, and only then does the unknown action end the run. A page
// without a usable count reports nothing. "Finished" with 0 shows 0 and fails, as 650 questions
// were sent.
TEST_F(ClientTest, ImportEdgeAnswers) {
    LoginAndParse(Questions(650));
    struct Case {
        const char* what;
        std::vector<PeerAnswer> answers;
        std::vector<int> progress;
        TNWPostResultState state;
    } cases[] = {
        {"finished with 0",
         {PeerAnswer::Json(R"({"status":"ok","action":"finished","count":0})")},
         {0},
         rsError},
        {"refused", {PeerAnswer::Json(R"({"status":"error","error":"busy"})")}, {}, rsError},
        {"not JSON", {PeerAnswer::Text("oops")}, {}, rsError},
        {"no count", {PeerAnswer::Json(R"({"status":"ok","action":"finished"})")}, {}, rsError},
        {"unknown action after a page",
         {PeerAnswer::Json(R"({"status":"ok","action":"continue","count":300})"),
          PeerAnswer::Json(R"({"status":"ok","action":"later","count":1})")},
         {46, 46},
         rsError},
    };
    for (const auto& c : cases) {
        // Queued in order, one for each page of the run.
        for (const auto& a : c.answers)
            peer_.QueueAnswer("importquestion.import", a);
        ImportRun run;
        client_->import([&](int p) { run.progress.Add(p); },
                        [&](const TNWPostResult& r) { run.done.Add(r); }, 0);
        ASSERT_TRUE(run.done.Wait()) << c.what;
        EXPECT_EQ(run.done.Values()[0].state, c.state) << c.what;
        EXPECT_EQ(run.progress.Values(), c.progress) << c.what;
        EXPECT_EQ(run.done.Size(), 1u) << c.what;
    }
}

// Without a parsed template the total is 0, and the percentage is then 100 by rule instead of the
// result of a division.
TEST_F(ClientTest, ImportWithoutParsedQuestionsDoesNotDivideByZero) {
    ASSERT_EQ(DoLogin().state, lsSuccess);
    peer_.QueueAnswer("importquestion.import",
                      PeerAnswer::Json(R"({"status":"ok","action":"finished","count":3})"));
    ImportRun run;
    client_->import([&](int p) { run.progress.Add(p); },
                    [&](const TNWPostResult& r) { run.done.Add(r); }, 0);
    ASSERT_TRUE(run.done.Wait());
    EXPECT_EQ(client_->counts(), 0);
    EXPECT_EQ(run.progress.Values(), std::vector<int>{100});
    // Three imported where none was sent: the server's count is wrong.
    EXPECT_EQ(run.done.Values()[0].state, rsError);
}

// Paging answers that would never end, or whose counts cannot be right, end the call as a
// failure after as many requests as the template's pages allow; the progress never passes 100.
TEST_F(ClientTest, PagingAnswersBoundedByTheTemplate) {
    const PeerAnswer dupContinue = PeerAnswer::Json(R"({"status":"ok","action":"continue"})");
    auto importPage = [](const char* action, int count) {
        return PeerAnswer::Json(std::string(R"({"status":"ok","action":")") + action +
                                R"(","count":)" + std::to_string(count) + "}");
    };
    struct Case {
        const char* what;
        std::string task;
        int questions;
        // Ignored questions are not counted as sent: with 4 questions, 1 ignored and 2 imported,
        // the error speaks of 1 missing out of 3.
        std::vector<int32_t> ignore;
        PeerAnswer answer; // every answer of the task (none: the peer's own)
        bool own;
        // Expected requests, at 300 questions a page: 3 questions allow one and 700 allow three. A
        // fourth page would begin at 900, beyond the template, which is why the message names
        // question 901.
        size_t requests;
        TNWPostResultState state;
        // A part of the expected message. It is empty for the successful row, and an empty text is
        // found in every string.
        std::string message;
    } cases[] = {
        {"duplicate check continues forever",
         "importquestion.checkHaveDuplicate",
         3,
         {},
         dupContinue,
         false,
         1,
         rsError,
         "模板只有 3 道试题"},
        {"duplicate check continues past 700",
         "importquestion.checkHaveDuplicate",
         700,
         {},
         dupContinue,
         false,
         3,
         rsError,
         "要求从第 901 道试题起继续"},
        {"import continues forever",
         "importquestion.import",
         3,
         {},
         importPage("continue", 1),
         false,
         1,
         rsError,
         "分页回答不正确"},
        {"import page adds nothing",
         "importquestion.import",
         650,
         {},
         importPage("continue", 0),
         false,
         1,
         rsError,
         "一页没有导入任何试题"},
        {"import counts more than sent",
         "importquestion.import",
         3,
         {},
         importPage("finished", 999),
         false,
         1,
         rsError,
         "报告导入了 999 道试题，而只发送了 3 道"},
        {"import finished short",
         "importquestion.import",
         3,
         {},
         importPage("finished", 1),
         false,
         1,
         rsError,
         "有 2 道试题没有导入：发送了 3 道，服务器只导入了 1 道"},
        {"import short with skips",
         "importquestion.import",
         4,
         {1},
         importPage("finished", 2),
         false,
         1,
         rsError,
         "有 1 道试题没有导入"},
        {"a page of skipped questions may add nothing", "importquestion.import", 650,
         [] {
             // Skips 300 to 599, which is exactly the second page. A count of 0 is acceptable
             // there because nothing was sent, while the same count on a page with questions ends
             // the import.
             std::vector<int32_t> v;
             for (int i = 300; i < 600; ++i)
                 v.push_back(i);
             return v;
         }(),
         PeerAnswer(), true, 3, rsSuccess, ""},
    };
    for (const auto& c : cases) {
        // Removes the fixed answer of the row before, which the last row could not do with, as it
        // needs the peer's own answers.
        peer_.ClearOverrides();
        // Starts each row from a clean run. It also empties the ignore list, so the list has to be
        // set after this call.
        client_->init();
        LoginAndParse(Questions(c.questions));
        client_->setIgnoresIndexes(c.ignore);
        if (!c.own)
            peer_.SetAnswer(c.task, c.answer);
        // The peer counts over the whole test, so each row measures from here.
        const size_t before = peer_.Count(c.task);
        ImportRun run;
        if (c.task == "importquestion.import")
            client_->import([&](int p) { run.progress.Add(p); },
                            [&](const TNWPostResult& r) { run.done.Add(r); }, 0);
        else
            client_->checkDuplicate([&](const TNWPostResult& r) { run.done.Add(r); });
        ASSERT_TRUE(run.done.Wait()) << c.what;
        const TNWPostResult r = run.done.Values()[0];
        EXPECT_EQ(r.state, c.state) << c.what << ": " << r.msg;
        EXPECT_NE(r.msg.find(c.message), std::string::npos) << c.what << ": " << r.msg;
        EXPECT_EQ(peer_.Count(c.task) - before, c.requests) << c.what;
        for (int p : run.progress.Values())
            EXPECT_LE(p, 100) << c.what;
        EXPECT_EQ(run.done.Size(), 1u) << c.what;
    }
    peer_.ClearOverrides();
}

// The exception text becomes the message of the final callback. The run ends with the page whose
// progress was being reported: 650 questions would need three requests, but only one goes out.
TEST_F(ClientTest, AProgressCallbackThatThrowsStillEndsWithOneCallback) {
    LoginAndParse(Questions(650));
    ImportRun run;
    client_->import([&](int) -> void { throw std::runtime_error("page gone"); },
                    [&](const TNWPostResult& r) { run.done.Add(r); }, 0);
    ASSERT_TRUE(run.done.Wait());
    EXPECT_EQ(run.done.Values()[0].state, rsError);
    EXPECT_EQ(run.done.Values()[0].msg, "page gone");
    // Makes the two counts below final.
    Drain();
    EXPECT_EQ(run.done.Size(), 1u);
    EXPECT_EQ(peer_.Count("importquestion.import"), 1u);
}

// ---------------------------------------------------------------- run state

TEST_F(ClientTest, InitClearsTheRunAndSpaceUsedNotifies) {
    LoginAndParse(Questions(4));
    client_->setIgnoresIndexes({1});
    client_->init();
    EXPECT_EQ(client_->counts(), 0);
    EXPECT_EQ(client_->FileCounts(), 0);
    EXPECT_EQ(client_->currentToken(), "");
    EXPECT_TRUE(client_->duplicates().empty());
    EXPECT_TRUE(client_->ignoresIndexes().empty());
    EXPECT_TRUE(client_->needUploadFiles().empty());

    int64_t seen = -1;
    TNwVraUpload* sender = nullptr;
    int64_t before = client_->SpaceUsed();
    // The handler gets the client itself and already reads the new total from it.
    client_->setOnSpaceUsedChanged([&](TNwVraUpload* s) {
        sender = s;
        seen = s->SpaceUsed();
    });
    // Larger than a signed 32-bit number can hold. The results are checked without waiting, so the
    // handler has to run before this call returns.
    client_->addSpaceUsed(3000000000LL);
    EXPECT_EQ(sender, client_.get());
    EXPECT_EQ(seen, before + 3000000000LL);
}

// A scheme is added only where none was typed, and the result ends in one slash whether or not the
// user typed it. The row with a leading blank keeps the blank inside the URL.
TEST(SessionTest, BaseURLFromTypedAddress) {
    struct Case {
        const char* typed;
        const char* url;
    } cases[] = {
        {"192.168.1.20:5858", "http://192.168.1.20:5858/"},
        {"http://192.168.1.20:5858/", "http://192.168.1.20:5858/"},
        {"https://exam.example.org", "https://exam.example.org/"},
        {" 10.0.0.5:5858", "http:// 10.0.0.5:5858/"}, // nothing is trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(uploader::BaseURLFromTyped(c.typed), c.url) << c.typed;
    // Setting the URL directly adds the missing slash as well, and TaskURL relies on it when it
    // appends index.php. The value stays set for the process, which is why the fixture sets its
    // own each time.
    uploader::SetBaseURL("http://10.0.0.5:5858");
    EXPECT_EQ(uploader::BaseURL(), "http://10.0.0.5:5858/");
    EXPECT_EQ(uploader::TaskURL("clientapi.ticket"),
              "http://10.0.0.5:5858/index.php?option=com_exams&task=clientapi.ticket&format=raw");
}
