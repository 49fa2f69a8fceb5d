// An in-process stand-in for the exam web application's client interface
// (POST index.php?option=com_exams&task=...&format=raw) on a loopback address, scriptable by
// the tests: login with a session cookie, keep-alive, template parse, duplicate check, needed
// files, upload tokens, import, and the examinee photo calls.
#pragma once

#include "tests/support/FileReceiver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

// One answer of the peer. Tests use it to replace what a task answers.
struct PeerAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
    // Waited before answering; Stop() cuts it short (a server that "never" answers).
    std::chrono::milliseconds delay{0};
    // After the delay, the connection is closed without a byte of answer (a server that
    // crashed or was cut off after it received the request).
    bool drop = false;

    static PeerAnswer Json(const std::string& body, int status = 200);
    static PeerAnswer Text(const std::string& body, int status = 200); // text/html
    static PeerAnswer Dropped();
};

// One request as the peer received it.
struct PeerRequest {
    struct File {
        std::string name;
        std::string fileName;
        std::string content;
    };
    std::string task;
    std::chrono::steady_clock::time_point at; // when it arrived
    std::string contentType;
    std::string body; // raw body (empty for multipart)
    // Every non-file field in the order sent; multipart fields included.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<File> files;
    std::string cookieHeader;
    bool hasSessionCookie = false; // carried a cookie that a login of this peer set
    bool sessionValid = false;     // that cookie and its session-token field = "1"

    bool Has(const std::string& name) const;
    // The first field of that name, "" when absent.
    std::string Field(const std::string& name) const;
    std::vector<std::string> FieldNames() const;
};

struct PeerAccount {
    std::string username = "teacher@example.com";
    std::string password = "secret";
    std::string sessionid = "sid-4711";
    // Name of the session-token field later calls must carry; each login hands it out.
    std::string sessiontoken = "st9k2m";
    long long spaceused = 0;
    long long spaceavailable = 1LL << 30;
    std::string name = "张老师";
    std::string headImg = "https://example.com/head.png";
    std::string plan = "pro";
};

// One question of the parsed template.
struct PeerQuestion {
    std::string title;
    std::vector<std::string> files; // media file names the question needs
    bool inBank = false;            // the question bank already holds it
};

struct PeerStudentField {
    std::string label;
    int sfid = 0;
};
struct PeerStudent {
    int sid = 0;
    std::map<int, std::string> values; // by sfid
};

// An upload ticket handed out by getUploadToken or uploadPhotoGetToken.
struct PeerUploadTicket {
    std::string key;
    std::string token;
    std::string forWhat; // "q<index>/<file name>" or "photo/<id>"
};

class ExamSitePeer {
public:
    using Handler = std::function<PeerAnswer(const PeerRequest&)>;

    // Listens on address:port (port 0 picks a free one).
    explicit ExamSitePeer(const std::string& address = "127.0.0.1", int port = 0);
    ~ExamSitePeer();
    ExamSitePeer(const ExamSitePeer&) = delete;
    ExamSitePeer& operator=(const ExamSitePeer&) = delete;

    const std::string& Address() const { return address_; }
    int Port() const { return port_; }
    // "http://address:port/"
    std::string BaseURL() const;

    // ---- behaviour
    void SetAccount(PeerAccount account);
    PeerAccount Account() const;
    // The client token the login must carry.
    void SetClientToken(std::string token);
    // Off: later calls are answered without looking at cookie and session-token field.
    void SetRequireSession(bool on);

    // The template the next parse "finds": its questions in order, and the remarks.
    void SetQuestions(std::vector<PeerQuestion> questions);
    void SetParseMessage(std::string message);
    // The examinee fields, the login field and the examinees for the photo calls.
    void SetStudents(std::vector<PeerStudentField> fields, int loginSfid,
                     std::vector<PeerStudent> students);

    // Replaces the answer of a task: QueueAnswer for the next calls only (first in, first
    // out), SetAnswer for every call after the queue, SetHandler to compute it. The session
    // check still comes first unless SetRequireSession(false).
    void QueueAnswer(const std::string& task, PeerAnswer answer);
    void SetAnswer(const std::string& task, PeerAnswer answer);
    void SetHandler(const std::string& task, Handler handler);
    void ClearOverrides();

    // ---- what happened
    std::vector<PeerRequest> Requests() const;
    std::vector<PeerRequest> Requests(const std::string& task) const;
    size_t Count(const std::string& task) const;
    // Waits until n requests of the task have arrived; false on timeout.
    bool WaitForRequests(const std::string& task, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string ImportToken() const;                     // of the latest parse
    std::vector<int> ImportedIndexes() const;            // by import, in order
    std::vector<PeerUploadTicket> IssuedTickets() const; // in the order handed out
    std::vector<std::string> CompletedPhotoIds() const;  // by uploadPhotoComplete
    std::set<std::string> SessionCookies() const;        // handed out by logins

    // ---- the file-receiving service of the same host
    // Runs it on this peer's address, storing into storeDir. Unless options.acceptedTokens
    // names tokens, it accepts exactly the upload tokens this peer has handed out so far.
    FileReceiver& StartFileReceiver(const std::string& storeDir, FileReceiverOptions options = {},
                                    int port = 15858);
    // Changes the switches of the running service; the token rule above still holds.
    void SetReceiverOptions(FileReceiverOptions options);
    FileReceiver* Receiver() const { return receiver_.get(); }

    // Stops answering; delayed answers end at once. The destructor does it too.
    void Stop();

private:
    PeerAnswer Dispatch(const PeerRequest& req);
    PeerAnswer Default(const PeerRequest& req);
    PeerAnswer Login(const PeerRequest& req);
    PeerAnswer Ticket(const PeerRequest& req);
    PeerAnswer ParserFile(const PeerRequest& req);
    PeerAnswer CheckDuplicate(const PeerRequest& req);
    PeerAnswer FetchNeedUploads(const PeerRequest& req);
    PeerAnswer GetUploadToken(const PeerRequest& req);
    PeerAnswer Import(const PeerRequest& req);
    PeerAnswer PhotoCheck(const PeerRequest& req);
    PeerAnswer PhotoGetToken(const PeerRequest& req);
    PeerAnswer PhotoComplete(const PeerRequest& req);
    std::string NewToken(const char* prefix);
    void IssueTicket(PeerUploadTicket ticket);   // with m_ held
    FileReceiverOptions ReceiverOptions() const; // with m_ held
    void Wait(std::chrono::milliseconds delay);

    std::string address_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    unsigned long long serial_ = 0;

    PeerAccount account_;
    std::string clientToken_ = "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d";
    bool requireSession_ = true;
    std::map<std::string, std::string> sessions_; // cookie value -> session-token field name

    std::vector<PeerQuestion> questions_;
    std::string parseMessage_;
    std::string importToken_;
    std::vector<int> imported_;
    std::vector<PeerUploadTicket> tickets_;

    std::vector<PeerStudentField> studentFields_;
    int loginSfid_ = 0;
    std::vector<PeerStudent> students_;
    std::vector<std::string> completedPhotos_;

    std::unique_ptr<FileReceiver> receiver_;
    FileReceiverOptions receiverOptions_;
    bool receiverIssuedOnly_ = true;

    std::map<std::string, std::vector<PeerAnswer>> queued_;
    std::map<std::string, PeerAnswer> answers_;
    std::map<std::string, Handler> handlers_;
    std::vector<PeerRequest> requests_;
};

} // namespace testsupport
