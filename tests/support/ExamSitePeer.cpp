/*
 * Answers the exam site's POST calls from in-memory state that tests script, and records what
 * arrives. The server's route turns a request into a PeerRequest, Dispatch records it, checks its
 * session and picks a scripted or default answer, and the route then applies the delay, the drop
 * or the response. Login opens the sessions that later calls need, and a template parse issues the
 * import token that the duplicate check, needed files, upload tokens and import compare with.
 * Worker threads and the test thread share this state under m_, while cv_ wakes both delayed
 * answers and tests waiting for requests. Issued upload tickets are passed on to the file
 * receiver, if one runs.
 */
#include "tests/support/ExamSitePeer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {
using nlohmann::json;

// Login sets the cookie under this name and Dispatch looks it up again, so both must use the same
// constant.
constexpr const char* kCookie = "VRASESSID";

// Takes the object by value to add the status to it; a "status" the caller had set is overwritten.
PeerAnswer Ok(json j) {
    j["status"] = "ok";
    return PeerAnswer::Json(j.dump());
}

// A refusal travels as HTTP 200 with the error in the JSON body, so a client has to look at
// "status" and not at the HTTP code.
PeerAnswer Refuse(const std::string& error) {
    return PeerAnswer::Json(json{{"status", "error"}, {"error", error}}.dump());
}

// Splits at '&' and '=' first and decodes afterwards, so an encoded %26 or %3D inside a value does
// not split it. Order and repeated names are kept. For example "a=1&b&c=x%26y" gives (a, 1), (b,
// empty) and (c, x&y).
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // With pos equal to the size, the loop still runs once more: "a=1&" yields a second pair with
    // empty name and value. An empty body yields no pair.
    while (pos <= body.size() && !body.empty()) {
        size_t amp = body.find('&', pos);
        std::string pair =
            body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        // Without '=' eq is npos, and substr(0, npos) takes the whole pair as the name.
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        // The flag true also turns '+' into a space, as form encoding requires.
        out.emplace_back(httplib::detail::decode_url(name, true),
                         httplib::detail::decode_url(value, true));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return out;
}

// Reads a Cookie header such as "a=1; b=2=3" into a=1 and b="2=3": the first '=' separates, and
// the blanks after ';' are skipped. Items without '=' are ignored, and the last of several equal
// names wins.
std::map<std::string, std::string> ParseCookies(const std::string& header) {
    std::map<std::string, std::string> out;
    std::istringstream in(header);
    std::string item;
    while (std::getline(in, item, ';')) {
        size_t b = item.find_first_not_of(' ');
        if (b == std::string::npos)
            continue;
        item = item.substr(b);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// Empty items are dropped, so "7,,9," gives 7 and 9, and an absent field gives an empty list.
// Blanks around an item stay part of it.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Holds zero-based positions in questions_, the same indexes the answers report. Repeats collapse:
// "2,5,2" gives {2, 5}.
std::set<int> ParseIgnore(const PeerRequest& req) {
    std::set<int> out;
    for (const auto& s : SplitIds(req.Field("ignore")))
        out.insert(std::stoi(s));
    return out;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of non-ASCII text can be where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An absent field, text that does not start with a number and a number too large for int all give
// def. std::stoi stops at the first non-digit, so "12x" counts as 12.
int IntField(const PeerRequest& req, const std::string& name, int def) {
    try {
        return req.Has(name) ? std::stoi(req.Field(name)) : def;
    } catch (const std::exception&) {
        return def;
    }
}
} // namespace

PeerAnswer PeerAnswer::Json(const std::string& body, int status) {
    PeerAnswer a;
    a.status = status;
    a.body = body;
    return a;
}

PeerAnswer PeerAnswer::Text(const std::string& body, int status) {
    PeerAnswer a;
    a.status = status;
    a.body = body;
    a.contentType = "text/html; charset=utf-8";
    return a;
}

PeerAnswer PeerAnswer::Dropped() {
    PeerAnswer a;
    a.drop = true;
    return a;
}

namespace {
// Shuts down the server side of the connection from remotePort to localPort. The server
// library hands its handlers no socket, so it is found among the process's descriptors.
void ShutDownConnection(int localPort, int remotePort) {
    // With the error code given, a directory that cannot be opened yields an empty loop instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(e.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Descriptors that are no sockets, and listening sockets without a peer, fail one of the
        // two calls and are passed over. Connections other than IPv4 are skipped as well, since
        // the casts below need sockaddr_in.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            local.ss_family != AF_INET || peer.ss_family != AF_INET)
            continue;
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* p = reinterpret_cast<sockaddr_in*>(&peer);
        // Both ports are compared, because every connection to this server shares the local one.
        // In the client's own descriptor, when it lives in the same process, the two ports are
        // swapped, so it does not match.
        if (ntohs(l->sin_port) == localPort && ntohs(p->sin_port) == remotePort) {
            ::shutdown(fd, SHUT_RDWR);
            // The descriptor is shut down but not closed: the server library still owns it and
            // closes it itself. Closing it here could let its number be reused before that.
            return;
        }
    }
}
} // namespace

bool PeerRequest::Has(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name)
            return true;
    return false;
}

std::string PeerRequest::Field(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return {};
}

// Repeated names appear once per occurrence, in the order sent, so a test can check the exact
// sequence of fields.
std::vector<std::string> PeerRequest::FieldNames() const {
    std::vector<std::string> out;
    for (const auto& f : fields)
        out.push_back(f.first);
    return out;
}

// The order is bind, start the thread, probe. The constructor returns after a real answer, so a
// test can send requests or call Stop() right away.
ExamSitePeer::ExamSitePeer(const std::string& address, int port)
    : address_(address), server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_max_count(100000);
    // Stop() waits for idle kept-alive connections to time out: keep that short.
    server_->set_keep_alive_timeout(1);
    // Headers and body go out in separate writes; without this each answer waits for a
    // delayed ACK.
    server_->set_tcp_nodelay(true);
    // The form with a ContentReader leaves reading the body to this handler, which lets it tell
    // file parts from plain fields and keep the raw body of the others.
    server_->Post("/index.php", [this](const httplib::Request& hreq, httplib::Response& hres,
                                       const httplib::ContentReader& reader) {
        PeerRequest req;
        req.at = std::chrono::steady_clock::now();
        req.contentType = hreq.get_header_value("Content-Type");
        req.cookieHeader = hreq.get_header_value("Cookie");
        if (hreq.is_multipart_form_data()) {
            // The reader reports a part's header first and then its data in one or more pieces. A
            // file is collected in current and stored when the next part begins; a plain field
            // goes into req.fields at once and grows there.
            PeerRequest::File current;
            bool isFile = false;
            reader(
                [&](const httplib::MultipartFormData& part) {
                    if (isFile)
                        req.files.push_back(current);
                    current = {part.name, part.filename, ""};
                    // The file name alone decides: a part with an empty file name counts as a
                    // plain field.
                    isFile = !part.filename.empty();
                    if (!isFile)
                        req.fields.emplace_back(part.name, "");
                    return true;
                },
                [&](const char* data, size_t len) {
                    if (isFile)
                        current.content.append(data, len);
                    else
                        req.fields.back().second.append(data, len);
                    return true;
                });
            // No further header follows the last part, so a file at the end has to be stored here
            // or it would be lost.
            if (isFile)
                req.files.push_back(current);
        } else {
            reader([&](const char* data, size_t len) {
                req.body.append(data, len);
                return true;
            });
            req.fields = ParseUrlEncoded(req.body);
        }
        PeerAnswer answer;
        // Requests that fail this test get a 404 without passing through Dispatch, so they do not
        // show up in Requests() or Count().
        if (hreq.get_param_value("option") != "com_exams" ||
            hreq.get_param_value("format") != "raw" || !hreq.has_param("task")) {
            answer = PeerAnswer::Text("not found", 404);
        } else {
            req.task = hreq.get_param_value("task");
            answer = Dispatch(req);
        }
        // Waits after Dispatch has recorded the request, so WaitForRequests can see a request
        // whose answer is still held back.
        Wait(answer.delay);
        if (answer.drop) {
            ShutDownConnection(port_, hreq.remote_port);
            return;
        }
        hres.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            hres.set_header(name.c_str(), value);
        hres.set_content(answer.body, answer.contentType.c_str());
    });
    if (port == 0)
        port_ = server_->bind_to_any_port(address);
    else
        port_ = server_->bind_to_port(address, port) ? port : -1;
    // bind_to_any_port reports failure with a negative number, and the fixed-port branch maps its
    // failure to -1 too. Throwing here is still simple, as no thread has been started.
    if (port_ <= 0)
        throw std::runtime_error("ExamSitePeer: cannot listen on " + address);
    server_->Get("/ready", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ready", "text/plain");
    });
    // The thread uses this object through the captured pointer, so it must be joined before the
    // members go away; Stop() does that.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The listening socket queues connections already; an answer means the accept loop runs,
    // and only then does stop() reach it.
    httplib::Client probe(address_, port_);
    probe.set_connection_timeout(10);
    probe.set_read_timeout(10);
    // When a constructor throws, the destructor does not run, and destroying a joinable
    // std::thread ends the process. Stop() therefore has to join it before the throw.
    if (!probe.Get("/ready")) {
        Stop();
        throw std::runtime_error("ExamSitePeer: no answer from " + BaseURL());
    }
}

ExamSitePeer::~ExamSitePeer() {
    Stop();
}

// Can be called repeatedly, for instance by a test and then by the destructor: once the thread is
// joined, later calls return early after stopping the receiver again.
void ExamSitePeer::Stop() {
    if (receiver_)
        receiver_->Stop();
    {
        // The flag changes under the mutex so that a thread in Wait cannot check it, miss the
        // notification and then sleep through its full delay. The lock ends before stop() and
        // join(), because running requests still need m_ to finish.
        std::lock_guard lock(m_);
        if (stopping_ && !thread_.joinable())
            return;
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

void ExamSitePeer::Wait(std::chrono::milliseconds delay) {
    if (delay.count() <= 0)
        return;
    std::unique_lock lock(m_);
    // The wait releases m_, so a delayed answer does not hold up other requests or the test
    // thread. The predicate keeps notifications about new requests from ending the delay early;
    // after Stop() it returns at once.
    cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// Uses the port really bound, also when the constructor was given 0. Needs no lock, as address and
// port stay unchanged after construction.
std::string ExamSitePeer::BaseURL() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/";
}

// Builds prefix, 16 random characters and a running number, so with the prefix "k" the third token
// has 1 + 16 + 1 = 18 characters. The running number keeps tokens of one prefix distinct even if
// the random parts were equal.
std::string ExamSitePeer::NewToken(const char* prefix) {
    // Called with m_ held.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = prefix;
    for (int i = 0; i < 16; ++i)
        out += alphabet[rng() % 36];
    out += std::to_string(++serial_);
    return out;
}

// Sessions opened earlier keep the field name they were given; the new account counts from the
// next login on.
void ExamSitePeer::SetAccount(PeerAccount account) {
    std::lock_guard lock(m_);
    account_ = std::move(account);
}

PeerAccount ExamSitePeer::Account() const {
    std::lock_guard lock(m_);
    return account_;
}

void ExamSitePeer::SetClientToken(std::string token) {
    std::lock_guard lock(m_);
    clientToken_ = std::move(token);
}

void ExamSitePeer::SetRequireSession(bool on) {
    std::lock_guard lock(m_);
    requireSession_ = on;
}

// Takes effect at once, also for calls that carry the token of an earlier parse, since they read
// questions_ directly. The import token and the imported indexes stay as they are.
void ExamSitePeer::SetQuestions(std::vector<PeerQuestion> questions) {
    std::lock_guard lock(m_);
    questions_ = std::move(questions);
}

void ExamSitePeer::SetParseMessage(std::string message) {
    std::lock_guard lock(m_);
    parseMessage_ = std::move(message);
}

// All three change under one lock, so a photo call cannot combine new examinees with the old login
// field.
void ExamSitePeer::SetStudents(std::vector<PeerStudentField> fields, int loginSfid,
                               std::vector<PeerStudent> students) {
    std::lock_guard lock(m_);
    studentFields_ = std::move(fields);
    loginSfid_ = loginSfid;
    students_ = std::move(students);
}

void ExamSitePeer::QueueAnswer(const std::string& task, PeerAnswer answer) {
    std::lock_guard lock(m_);
    queued_[task].push_back(std::move(answer));
}

void ExamSitePeer::SetAnswer(const std::string& task, PeerAnswer answer) {
    std::lock_guard lock(m_);
    answers_[task] = std::move(answer);
}

void ExamSitePeer::SetHandler(const std::string& task, Handler handler) {
    std::lock_guard lock(m_);
    handlers_[task] = std::move(handler);
}

// Brings back the default answers. Recorded requests, sessions, tickets and the configured
// questions and students are kept.
void ExamSitePeer::ClearOverrides() {
    std::lock_guard lock(m_);
    queued_.clear();
    answers_.clear();
    handlers_.clear();
}

// Returns a copy, so the test can examine it while further requests arrive.
std::vector<PeerRequest> ExamSitePeer::Requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

std::vector<PeerRequest> ExamSitePeer::Requests(const std::string& task) const {
    std::lock_guard lock(m_);
    std::vector<PeerRequest> out;
    for (const auto& r : requests_)
        if (r.task == task)
            out.push_back(r);
    return out;
}

size_t ExamSitePeer::Count(const std::string& task) const {
    std::lock_guard lock(m_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const PeerRequest& r) { return r.task == task; });
}

// Counts all requests of the task since construction, not those since the call: if two have
// arrived, waiting for n = 2 returns at once and waiting for one more needs n = 3. Refused
// requests count too.
bool ExamSitePeer::WaitForRequests(const std::string& task, size_t n,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(requests_.begin(), requests_.end(),
                                 [&](const PeerRequest& r) { return r.task == task; })) >= n;
    });
}

std::string ExamSitePeer::ImportToken() const {
    std::lock_guard lock(m_);
    return importToken_;
}

std::vector<int> ExamSitePeer::ImportedIndexes() const {
    std::lock_guard lock(m_);
    return imported_;
}

std::vector<PeerUploadTicket> ExamSitePeer::IssuedTickets() const {
    std::lock_guard lock(m_);
    return tickets_;
}

std::vector<std::string> ExamSitePeer::CompletedPhotoIds() const {
    std::lock_guard lock(m_);
    return completedPhotos_;
}

// Sessions are not removed, so this includes the cookies of all successful default logins, not
// just the latest.
std::set<std::string> ExamSitePeer::SessionCookies() const {
    std::lock_guard lock(m_);
    std::set<std::string> out;
    for (const auto& s : sessions_)
        out.insert(s.first);
    return out;
}

FileReceiver& ExamSitePeer::StartFileReceiver(const std::string& storeDir,
                                              FileReceiverOptions options, int port) {
    std::lock_guard lock(m_);
    // Must be read before the options are moved away in the next statement. An empty token set
    // selects the rule that follows the issued tickets.
    receiverIssuedOnly_ = options.acceptedTokens.empty();
    receiverOptions_ = std::move(options);
    receiver_ = std::make_unique<FileReceiver>(address_, port, storeDir, ReceiverOptions());
    return *receiver_;
}

// Without a running receiver this just stores the options, and a later StartFileReceiver replaces
// them with its own.
void ExamSitePeer::SetReceiverOptions(FileReceiverOptions options) {
    std::lock_guard lock(m_);
    receiverIssuedOnly_ = options.acceptedTokens.empty();
    receiverOptions_ = std::move(options);
    if (receiver_)
        receiver_->SetOptions(ReceiverOptions());
}

FileReceiverOptions ExamSitePeer::ReceiverOptions() const {
    // Works on a copy, so receiverOptions_ keeps what the test asked for and the token set is
    // rebuilt from tickets_ each time.
    FileReceiverOptions o = receiverOptions_;
    if (receiverIssuedOnly_) {
        // A token nobody can send keeps the set non-empty before the first ticket.
        o.acceptedTokens = {std::string("\x01none")};
        for (const auto& t : tickets_)
            o.acceptedTokens.insert(t.token);
    }
    return o;
}

void ExamSitePeer::IssueTicket(PeerUploadTicket ticket) {
    // The ticket has to be in the list before ReceiverOptions() runs, because that builds the
    // accepted tokens from it. This happens before the answer leaves, so the receiver knows a
    // token by the time the client gets it.
    tickets_.push_back(std::move(ticket));
    if (receiver_ && receiverIssuedOnly_)
        receiver_->SetOptions(ReceiverOptions());
}

// ---------------------------------------------------------------- dispatch

PeerAnswer ExamSitePeer::Dispatch(const PeerRequest& incoming) {
    PeerRequest req = incoming;
    Handler handler;
    PeerAnswer answer;
    bool haveAnswer = false;
    {
        std::lock_guard lock(m_);
        auto cookies = ParseCookies(req.cookieHeader);
        auto c = cookies.find(kCookie);
        if (c != cookies.end()) {
            auto s = sessions_.find(c->second);
            if (s != sessions_.end()) {
                req.hasSessionCookie = true;
                // The session remembers the name of its token field. With the default account a
                // later call needs the login's cookie and the field st9k2m=1; the cookie alone
                // sets just hasSessionCookie.
                req.sessionValid = req.Field(s->second) == "1";
            }
        }
        // Recorded after the session flags are set, so the stored copy carries them, and before
        // the check below, so refused requests are recorded as well.
        requests_.push_back(req);
        cv_.notify_all();
        // Login is exempt, since it is what creates a session. A request refused here does not use
        // up a queued answer.
        if (req.task != "clientapi.login" && requireSession_ && !req.sessionValid) {
            answer = Refuse("not-logged-in");
            // A queue that has run empty falls through to the next kind. A fixed answer comes
            // before a handler, so SetHandler has no effect for a task while SetAnswer is in force
            // for it.
            haveAnswer = true;
        } else if (auto q = queued_.find(req.task); q != queued_.end() && !q->second.empty()) {
            answer = q->second.front();
            q->second.erase(q->second.begin());
            haveAnswer = true;
        } else if (auto a = answers_.find(req.task); a != answers_.end()) {
            answer = a->second;
            haveAnswer = true;
        } else if (auto h = handlers_.find(req.task); h != handlers_.end()) {
            handler = h->second;
        }
    }
    if (haveAnswer)
        return answer;
    if (handler)
        return handler(req);
    return Default(req);
}

// A new default task needs an entry in this table, keyed by the exact value of the task parameter.
// Others get a 404 with a JSON error.
PeerAnswer ExamSitePeer::Default(const PeerRequest& req) {
    using Fn = PeerAnswer (ExamSitePeer::*)(const PeerRequest&);
    static const std::map<std::string, Fn> tasks = {
        {"clientapi.login", &ExamSitePeer::Login},
        {"clientapi.ticket", &ExamSitePeer::Ticket},
        {"importquestion.parserfile", &ExamSitePeer::ParserFile},
        {"importquestion.checkHaveDuplicate", &ExamSitePeer::CheckDuplicate},
        {"importquestion.fetchneeduploads", &ExamSitePeer::FetchNeedUploads},
        {"importquestion.getUploadToken", &ExamSitePeer::GetUploadToken},
        {"importquestion.import", &ExamSitePeer::Import},
        {"students.uploadPhotoCheckUpload", &ExamSitePeer::PhotoCheck},
        {"students.uploadPhotoGetToken", &ExamSitePeer::PhotoGetToken},
        {"students.uploadPhotoComplete", &ExamSitePeer::PhotoComplete},
    };
    auto it = tasks.find(req.task);
    if (it == tasks.end())
        return PeerAnswer::Json(json{{"status", "error"}, {"error", "unknown-task"}}.dump(), 404);
    return (this->*(it->second))(req);
}

// ---------------------------------------------------------------- default answers

PeerAnswer ExamSitePeer::Login(const PeerRequest& req) {
    std::lock_guard lock(m_);
    // The client token and action are checked before the credentials, so a request wrong in both
    // ways reports invalid-client.
    if (req.Field("token") != clientToken_ || req.Field("action") != "upload-audio-video-questions")
        return Refuse("invalid-client");
    if (req.Field("username") != account_.username || req.Field("password") != account_.password)
        return Refuse("login-failed");
    std::string cookie = NewToken("s");
    // Stores the field name valid at this login. Each login adds a session of its own, and earlier
    // cookies stay valid beside it.
    sessions_[cookie] = account_.sessiontoken;
    PeerAnswer a = Ok(json{{"sessionid", account_.sessionid},
                           {"sessiontoken", account_.sessiontoken},
                           {"spaceused", account_.spaceused},
                           {"spaceavailable", account_.spaceavailable},
                           {"name", account_.name},
                           {"headImg", account_.headImg},
                           {"plan", account_.plan}});
    a.headers.emplace_back("Set-Cookie",
                           std::string(kCookie) + "=" + cookie + "; path=/; HttpOnly");
    return a;
}

// Adds nothing to the status; the session has already been checked in Dispatch.
PeerAnswer ExamSitePeer::Ticket(const PeerRequest&) {
    return Ok(json::object());
}

PeerAnswer ExamSitePeer::ParserFile(const PeerRequest& req) {
    std::lock_guard lock(m_);
    // Requires a file part named "questions" but does not read its content: the result comes from
    // what SetQuestions stored.
    bool haveFile = std::any_of(req.files.begin(), req.files.end(),
                                [](const PeerRequest::File& f) { return f.name == "questions"; });
    if (!haveFile)
        return Refuse("no-template");
    // A new parse makes the previous token invalid for all import calls and starts the list of
    // imported indexes afresh.
    importToken_ = NewToken("imp");
    imported_.clear();
    json dups = json::array();
    std::set<std::string> seen;
    for (size_t i = 0; i < questions_.size(); ++i) {
        // insert reports false for a title already seen, so the first occurrence is not listed.
        // Titles A, B, A give one duplicate with index 2.
        if (!seen.insert(questions_[i].title).second)
            dups.push_back({{"title", questions_[i].title}, {"index", i}});
    }
    return Ok(json{{"count", questions_.size()},
                   {"token", importToken_},
                   {"message", parseMessage_},
                   {"duplicates", dups}});
}

PeerAnswer ExamSitePeer::CheckDuplicate(const PeerRequest& req) {
    std::lock_guard lock(m_);
    // The empty check is needed because a missing field reads as "": before the first parse it
    // would equal the empty importToken_.
    if (importToken_.empty() || req.Field("token") != importToken_)
        return Refuse("invalid-token");
    int start = IntField(req, "start", 0);
    int limit = IntField(req, "limit", 300);
    // Earlier pages just ask for the next one, and the last reports the duplicates of the whole
    // template. With 700 questions and limit 300, starts 0 and 300 give "continue" (300 and 600
    // are below 700), and start 600 gives "finished".
    if (static_cast<size_t>(start) + limit < questions_.size())
        return Ok(json{{"action", "continue"}});
    std::set<int> ignore = ParseIgnore(req);
    json dups = json::array();
    // Looks at the inBank flag, unlike the parse, which compares titles within the template.
    for (size_t i = 0; i < questions_.size(); ++i)
        if (questions_[i].inBank && !ignore.count(static_cast<int>(i)))
            dups.push_back({{"index", i}, {"title", questions_[i].title}});
    return Ok(json{{"action", "finished"}, {"duplicates", dups}});
}

PeerAnswer ExamSitePeer::FetchNeedUploads(const PeerRequest& req) {
    std::lock_guard lock(m_);
    if (importToken_.empty() || req.Field("token") != importToken_)
        return Refuse("invalid-token");
    std::set<int> ignore = ParseIgnore(req);
    json files = json::array();
    // Questions without files are left out, so a client must go by "index" and not by the position
    // in this list.
    for (size_t i = 0; i < questions_.size(); ++i)
        if (!questions_[i].files.empty() && !ignore.count(static_cast<int>(i)))
            files.push_back({{"index", i}, {"files", questions_[i].files}});
    return Ok(json{{"files", files}});
}

PeerAnswer ExamSitePeer::GetUploadToken(const PeerRequest& req) {
    std::lock_guard lock(m_);
    if (importToken_.empty() || req.Field("token") != importToken_)
        return Refuse("invalid-token");
    // The default -1 makes a missing or unreadable index fail the range test below.
    int index = IntField(req, "index", -1);
    if (index < 0 || static_cast<size_t>(index) >= questions_.size())
        return Refuse("invalid-index");
    json tokens = json::array();
    // Tokens come in the order of the question's files, which is how a client matches them, as no
    // file name is sent back. Calling again issues new tickets and leaves the earlier ones listed.
    for (const auto& file : questions_[index].files) {
        PeerUploadTicket t{NewToken("k"), NewToken("t"), "q" + std::to_string(index) + "/" + file};
        IssueTicket(t);
        tokens.push_back({{"key", t.key}, {"token", t.token}});
    }
    return Ok(json{{"tokens", tokens}});
}

PeerAnswer ExamSitePeer::Import(const PeerRequest& req) {
    std::lock_guard lock(m_);
    if (importToken_.empty() || req.Field("token") != importToken_)
        return Refuse("invalid-token");
    // The bounds keep the start from being negative and make each page cover at least one
    // position, so a client advancing by limit gets to the end.
    int start = std::max(0, IntField(req, "start", 0));
    int limit = std::max(1, IntField(req, "limit", 300));
    std::set<int> ignore = ParseIgnore(req);
    int count = 0;
    // The sum is taken in size_t, so a large limit does not overflow int. With 700 questions,
    // start 600 and limit 300, positions 600 to 699 are imported.
    for (size_t i = start; i < questions_.size() && i < static_cast<size_t>(start) + limit; ++i) {
        if (!ignore.count(static_cast<int>(i))) {
            imported_.push_back(static_cast<int>(i));
            ++count;
        }
    }
    // Depends on the page range, not on what was imported: a last page whose questions are all
    // ignored still says "finished", with count 0.
    bool last = static_cast<size_t>(start) + limit >= questions_.size();
    return Ok(json{{"action", last ? "finished" : "continue"}, {"count", count}});
}

PeerAnswer ExamSitePeer::PhotoCheck(const PeerRequest& req) {
    std::lock_guard lock(m_);
    // The token must just be present here; it is not compared with the import token.
    if (req.Field("token").empty())
        return Refuse("invalid-token");
    std::set<std::string> ids;
    // Both sides are lowered, so logins match regardless of ASCII case.
    for (const auto& id : SplitIds(req.Field("ids")))
        ids.insert(Lower(id));
    json fields = json::array();
    for (const auto& f : studentFields_)
        fields.push_back({{"label", f.label}, {"sfid", std::to_string(f.sfid)}});
    json data = json::array();
    for (const auto& s : students_) {
        auto login = s.values.find(loginSfid_);
        // Examinees without a value for the login field, or not asked for, are left out. Unknown
        // ids therefore show as missing rows, and the order is that of students_.
        if (login == s.values.end() || !ids.count(Lower(login->second)))
            continue;
        json row{{"sid", s.sid}};
        // Values are keyed by field number, so sfid 3 appears as "v3" and matches the entry of
        // "fields" with sfid "3".
        for (const auto& [sfid, value] : s.values)
            row["v" + std::to_string(sfid)] = value;
        data.push_back(row);
    }
    return Ok(json{{"loginSfid", loginSfid_}, {"fields", fields}, {"data", data}});
}

PeerAnswer ExamSitePeer::PhotoGetToken(const PeerRequest& req) {
    std::lock_guard lock(m_);
    if (req.Field("token").empty())
        return Refuse("invalid-token");
    json data = json::array();
    // Follows the order of the request and returns each id as it was written there. Unknown ids
    // are skipped without an error, and an id given twice gets two tickets.
    for (const auto& id : SplitIds(req.Field("ids"))) {
        bool known = std::any_of(students_.begin(), students_.end(), [&](const PeerStudent& s) {
            auto v = s.values.find(loginSfid_);
            return v != s.values.end() && Lower(v->second) == Lower(id);
        });
        if (!known)
            continue;
        PeerUploadTicket t{NewToken("k"), NewToken("t"), "photo/" + id};
        IssueTicket(t);
        data.push_back({{"id", id}, {"key", t.key}, {"token", t.token}});
    }
    return Ok(json{{"data", data}});
}

PeerAnswer ExamSitePeer::PhotoComplete(const PeerRequest& req) {
    std::lock_guard lock(m_);
    if (req.Field("token").empty())
        return Refuse("invalid-token");
    // Records the ids as sent, repeats included, without comparing them with the examinees or the
    // issued tickets.
    for (const auto& id : SplitIds(req.Field("ids")))
        completedPhotos_.push_back(id);
    return Ok(json::object());
}

} // namespace testsupport
