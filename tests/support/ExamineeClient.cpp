/*
 * Plays an examinee against the exam site's HTTP API over one reused libcurl handle. The calls
 * build a path or form and go through Perform, which turns a transfer into an ExamReply. The
 * session lives in two strings: cookie_, which CookieHeader rewrites from response headers while a
 * transfer runs, and csrf_, which Login takes from the answer and Post adds to later forms. Login
 * therefore comes before calls that need a session. Handle, cookie and token are used without a
 * lock, so one client belongs to one thread at a time. UntilAnswered repeats a call that can be
 * retried.
 */
#include "tests/support/ExamineeClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kCookieName = "THEXAM";

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The session cookie of a Set-Cookie line; a cleared cookie comes back as "THEXAM=".
size_t CookieHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    static const std::string head = "set-cookie:";
    std::string lower = line.substr(0, head.size());
    // Header names are case-insensitive; only this copy is lowered, so the cookie's value keeps
    // its case.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == head) {
        std::string value = line.substr(head.size());
        value.erase(0, value.find_first_not_of(" \t"));
        const std::string name = std::string(kCookieName) + "=";
        if (value.rfind(name, 0) == 0) {
            // Attributes are cut off: "THEXAM=abc; Path=/" is kept as "THEXAM=abc", ready to send
            // back, while "THEXAM=; Path=/" leaves "" and Perform then sends no cookie.
            value = value.substr(0, value.find_first_of(";\r\n"));
            *static_cast<std::string*>(out) = value == name ? "" : value;
        }
    }
    return size * count;
}

std::string Escape(CURL* curl, const std::string& text) {
    char* e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

} // namespace

// Status 0 stands for a transfer that failed, where only the transport text says why.
std::string ExamReply::Error() const {
    if (status == 0)
        return transport;
    if (body.is_object() && body.contains("error") && body["error"].is_string())
        return body["error"].get<std::string>();
    return "status " + std::to_string(status);
}

std::string ExamReply::Describe() const {
    if (status == 0)
        return "no answer: " + transport;
    // For an answer that was not JSON, Perform has put the start of its text into transport.
    std::string text = body.is_null() ? "(not JSON) " + transport : body.dump();
    if (text.size() > 300)
        text = text.substr(0, 300) + "...";
    return std::to_string(status) + " " + text;
}

ExamineeClient::ExamineeClient(ExamineeClientOptions options)
    : options_(std::move(options)), jitter_(std::random_device{}()) {
    static std::once_flag once;
    // The global set-up must run once per process, before the first handle, however many clients
    // are created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("no libcurl handle");
    curl_ = curl;
    base_ = "http://" + options_.host + ":" + std::to_string(options_.port);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.callTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // loopback only, whatever the environment says
    if (!options_.localAddress.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + options_.localAddress).c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CookieHeader);
    // The handle keeps this pointer to the member, so the client must stay at its address while
    // the handle lives.
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &cookie_);
    // A form goes at once, without asking the server first.
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
}

ExamineeClient::~ExamineeClient() {
    // The handle goes first because libcurl does not copy the header list and still refers to it
    // until then.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

ExamReply ExamineeClient::Perform(const std::string& path, const std::string* form) {
    CURL* curl = static_cast<CURL*>(curl_);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
    // The handle would keep the address of an earlier call's dead local, so this is set anew for
    // each transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_COOKIE, cookie_.empty() ? nullptr : cookie_.c_str());
    if (form) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes; the caller's form must live until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    } else {
        // Puts the handle back to GET after an earlier POST.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    const auto began = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(curl);
    ExamReply reply;
    reply.took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    if (rc != CURLE_OK) {
        reply.transport = curl_easy_strerror(rc);
        return reply;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // Without exceptions, bad JSON gives a discarded value, which is replaced by null below.
    reply.body = nlohmann::json::parse(body, nullptr, false);
    if (reply.body.is_discarded()) {
        reply.body = nullptr;
        reply.transport = body.substr(0, 200); // what came instead, for the failure message
    }
    return reply;
}

ExamReply ExamineeClient::Get(const std::string& path) {
    return Perform(path, nullptr);
}

ExamReply ExamineeClient::Post(const std::string& path,
                               std::vector<std::pair<std::string, std::string>> fields) {
    if (!csrf_.empty())
        fields.emplace_back("csrf", csrf_);
    CURL* curl = static_cast<CURL*>(curl_);
    std::string form;
    for (const auto& [name, value] : fields)
        form += (form.empty() ? "" : "&") + Escape(curl, name) + "=" + Escape(curl, value);
    return Perform(path, &form);
}

ExamReply ExamineeClient::Login(const std::string& login, const std::string& code) {
    // The old session goes first, so the login form carries neither its cookie nor its token, and
    // a refused login leaves no token behind.
    csrf_.clear();
    cookie_.clear();
    ExamReply r = Post("/exam/api/login", {{"login", login}, {"code", code}});
    if (r.Ok() && r.body["csrf"].is_string())
        csrf_ = r.body["csrf"].get<std::string>();
    return r;
}

ExamReply ExamineeClient::Logout() {
    ExamReply r = Post("/exam/api/logout", {});
    // A failed logout keeps the token, so it can be tried again. The cookie changes only when the
    // server's header says so.
    if (r.Ok())
        csrf_.clear();
    return r;
}

ExamReply ExamineeClient::Me() {
    return Get("/exam/api/me");
}

ExamReply ExamineeClient::Time(int64_t attempt) {
    return Get(attempt ? "/exam/api/time?attempt=" + std::to_string(attempt) : "/exam/api/time");
}

ExamReply ExamineeClient::Start(int64_t paper) {
    return Post("/exam/api/start", {{"paper", std::to_string(paper)}});
}

ExamReply ExamineeClient::Attempt(int64_t attempt) {
    return Get("/exam/api/attempt?attempt=" + std::to_string(attempt));
}

ExamReply ExamineeClient::Save(int64_t attempt, int64_t question, int64_t seq,
                               const std::string& value) {
    ExamReply r = Post("/exam/api/save", {{"attempt", std::to_string(attempt)},
                                          {"question", std::to_string(question)},
                                          {"seq", std::to_string(seq)},
                                          {"value", value}});
    // Only a confirmed save is recorded, with both the sequence sent and the one the server
    // returned, which may differ.
    if (r.Ok() && r.body["seq"].is_number_integer())
        acks_.push_back({attempt, question, seq, r.body["seq"].get<int64_t>(), value,
                         r.body.value("savedAt", int64_t{0})});
    return r;
}

ExamReply ExamineeClient::Handin(int64_t attempt) {
    return Post("/exam/api/handin", {{"attempt", std::to_string(attempt)}});
}

ExamReply ExamineeClient::UntilAnswered(const std::function<ExamReply()>& call,
                                        const RetryPolicy& policy, int* tries,
                                        const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    // The limit governs when a further try may begin, not how long one runs: call is made at least
    // once, and a last try can end after the deadline.
    const auto deadline = Clock::now() + policy.limit;
    auto bound = policy.first;
    for (int n = 1;; ++n) {
        ExamReply r = call();
        if (tries)
            *tries = n;
        if (!r.Retryable() || Clock::now() >= deadline || (stop && *stop))
            return r;
        // The wait before the next try: random up to a bound that doubles, so that a room of
        // clients does not come back in step.
        std::uniform_int_distribution<int64_t> pick(bound.count() / 2, bound.count());
        // With a first bound of 200 ms the waits fall in 100-200, then 200-400, then 400-800,
        // until policy.most caps the bound.
        auto wait = std::chrono::milliseconds(pick(jitter_));
        wait = std::min(
            wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // The deadline may have passed since the check above, which makes the remaining time
        // negative.
        if (wait.count() > 0)
            std::this_thread::sleep_for(wait);
        bound = std::min(bound * 2, policy.most);
    }
}

} // namespace testsupport
