// An examinee's computer, driven by a script: one keep-alive connection to the exam site's
// examinee calls (/exam/api/...), a time limit on every call, and a record of every save the
// server acknowledged. One client per thread; distinct clients may run on distinct threads.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ExamReply {
    long status = 0;       // HTTP status; 0 when no answer came (refused, reset, time limit)
    std::string transport; // what went wrong on the way when status is 0; else a body not JSON
    nlohmann::json body;   // the answer when it is JSON, else null
    std::chrono::microseconds took{0};

    bool Ok() const { return status == 200 && body.is_object() && body.value("ok", false); }
    // The answer's error code, or what went wrong on the way.
    std::string Error() const;
    // The server, or a store behind it, is away: the same call may succeed later.
    bool Retryable() const { return status == 0 || status >= 500; }
    // One line for a failure message.
    std::string Describe() const;
};

// A save the server acknowledged: what was sent and what the server said it keeps.
struct SaveAck {
    int64_t attempt = 0, question = 0;
    int64_t seq = 0;       // sent
    int64_t storedSeq = 0; // the answer's sequence the server reported
    std::string value;     // sent
    int64_t savedAt = 0;
};

struct ExamineeClientOptions {
    std::string host = "127.0.0.1";
    int port = 5858;
    // The address the connection comes from (each computer of a room has its own); empty: any.
    std::string localAddress;
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds callTimeout{15000};
};

// How a call is sent again while the server is away: waits growing from `first` to `most`
// (each drawn at random up to that bound), for at most `limit` in all.
struct RetryPolicy {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds most{2000};
    std::chrono::milliseconds limit{120000};
};

class ExamineeClient {
public:
    explicit ExamineeClient(ExamineeClientOptions options = {});
    ~ExamineeClient();
    ExamineeClient(const ExamineeClient&) = delete;
    ExamineeClient& operator=(const ExamineeClient&) = delete;

    // The session's cookie and form token are kept from a successful login.
    ExamReply Login(const std::string& login, const std::string& code);
    ExamReply Logout();
    ExamReply Me();
    // With an attempt, the probe also reaches the database (the attempt is looked up).
    ExamReply Time(int64_t attempt = 0);
    ExamReply Start(int64_t paper);
    ExamReply Attempt(int64_t attempt);
    // An acknowledged save is recorded (Acks()).
    ExamReply Save(int64_t attempt, int64_t question, int64_t seq, const std::string& value);
    ExamReply Handin(int64_t attempt);

    ExamReply Get(const std::string& path);
    // A form (application/x-www-form-urlencoded); the session's csrf is added when there is one.
    ExamReply Post(const std::string& path,
                   std::vector<std::pair<std::string, std::string>> fields);

    // Calls `call` until it gives an answer that is not Retryable(), or the policy's limit
    // passes (the last answer then). `stop` ends the waiting early when it turns true.
    ExamReply UntilAnswered(const std::function<ExamReply()>& call, const RetryPolicy& policy,
                            int* tries = nullptr, const std::atomic<bool>* stop = nullptr);

    const std::vector<SaveAck>& Acks() const { return acks_; }
    const std::string& Csrf() const { return csrf_; }
    bool HasSession() const { return !cookie_.empty(); }

private:
    ExamReply Perform(const std::string& path, const std::string* form);

    ExamineeClientOptions options_;
    void* curl_ = nullptr;    // CURL*, kept so that its connection is reused
    void* headers_ = nullptr; // curl_slist*
    std::string base_;
    std::string cookie_; // "THEXAM=..."
    std::string csrf_;
    std::vector<SaveAck> acks_;
    std::minstd_rand jitter_;
};

} // namespace testsupport
