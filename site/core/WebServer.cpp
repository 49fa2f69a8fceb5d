#include "site/core/WebServer.h"

#include "site/core/SiteError.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>

namespace site {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IEquals(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

bool StartsWithI(const std::string& s, const char* prefix) {
    return ::strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Value of a parameter such as boundary=... or name="..." in a header value.
std::string HeaderParam(const std::string& value, const std::string& name) {
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t eq = value.find('=', pos);
        if (eq == std::string::npos)
            return {};
        if (::strcasecmp(Trim(value.substr(pos, eq - pos)).c_str(), name.c_str()) != 0)
            continue;
        size_t v = eq + 1;
        if (v < value.size() && value[v] == '"') {
            std::string out;
            for (++v; v < value.size() && value[v] != '"'; ++v) {
                if (value[v] == '\\' && v + 1 < value.size())
                    ++v;
                out += value[v];
            }
            return out;
        }
        size_t end = value.find(';', v);
        return Trim(value.substr(v, end == std::string::npos ? std::string::npos : end - v));
    }
    return {};
}

// Headers that belong to one hop, never passed on.
bool HopByHop(const std::string& name) {
    static const char* const names[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                        "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding",
                                        "Upgrade", "Content-Length",
                                        // set by the server library for its handlers
                                        "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    for (const char* n : names)
        if (IEquals(name, n))
            return true;
    return false;
}

std::string QueryValue(const Pairs& query, const char* name) {
    for (const auto& [k, v] : query)
        if (k == name)
            return v;
    return {};
}

// The one request that carries a question template (up to 64 MiB); others stay small.
bool IsTemplateUpload(const Pairs& query) {
    return QueryValue(query, "option") == "com_exams" &&
           QueryValue(query, "task") == "importquestion.parserfile";
}

void SetText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// One forwarded answer on its way from the upstream (worker thread) to the client (server
// thread). At most kQueueBytes wait here: a slow client slows the upstream, nothing piles up.
struct Relay {
    static constexpr size_t kQueueBytes = 1u << 20;

    std::mutex m;
    std::condition_variable cv;
    bool headersReady = false;
    bool done = false;      // the upstream answer ended (complete or not)
    bool failed = false;    // ... broken off
    bool cancelled = false; // the client side gave up
    int status = 0;
    httplib::Headers headers;
    std::string error;
    std::deque<std::string> chunks;
    size_t queued = 0;
    std::unique_ptr<httplib::Client> client;
    std::thread worker;
    std::function<void(std::unique_ptr<httplib::Client>)> keep; // takes a reusable client

    void Cancel() { Finish(false); }

    // Ends the relay. An answer passed on whole leaves its upstream connection open for the
    // next request; anything else closes it.
    void Finish(bool delivered) {
        bool reusable;
        {
            std::unique_lock lock(m);
            // The client has taken the last byte; the upstream call is about to return.
            if (delivered && !cancelled)
                cv.wait_for(lock, std::chrono::seconds(1), [this] { return done; });
            reusable = delivered && done && !failed && !cancelled && chunks.empty();
            cancelled = true;
        }
        cv.notify_all();
        if (!reusable)
            client->stop();
        if (worker.joinable())
            worker.join();
        if (reusable && keep)
            keep(std::move(client));
    }
};

// Kept-alive connections to the upstream, newest first. One that waited longer than the
// upstream's own idle limit may be closed by now, so such ones are dropped, not reused.
class UpstreamPool {
public:
    UpstreamPool(size_t max, std::chrono::milliseconds maxIdle) : max_(max), maxIdle_(maxIdle) {}

    std::unique_ptr<httplib::Client> Take() {
        std::lock_guard lock(m_);
        const auto now = Clock::now();
        while (!idle_.empty()) {
            auto [client, since] = std::move(idle_.back());
            idle_.pop_back();
            if (now - since < maxIdle_)
                return std::move(client);
        }
        return nullptr;
    }
    void Give(std::unique_ptr<httplib::Client> client) {
        std::lock_guard lock(m_);
        if (idle_.size() < max_)
            idle_.emplace_back(std::move(client), Clock::now());
    }

private:
    using Clock = std::chrono::steady_clock;
    const size_t max_;
    const std::chrono::milliseconds maxIdle_;
    std::mutex m_;
    std::vector<std::pair<std::unique_ptr<httplib::Client>, Clock::time_point>> idle_;
};

// Accepted connections wait here for one of a fixed number of threads; when too many wait,
// accepting pauses (the kernel's backlog holds the rest) instead of queueing without bound.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued) {
        for (size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    }
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(m_);
        notFull_.wait(lock, [this] { return jobs_.size() < maxQueued_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        notEmpty_.notify_one();
    }
    // For connections already accepted (a kept-alive one with its next request): never waits,
    // so the idle watcher is never held up; their number is bounded by the idle limit.
    // False once the pool has shut down.
    bool Push(std::function<void()> fn) {
        std::lock_guard lock(m_);
        if (shutdown_)
            return false;
        jobs_.push_back(std::move(fn));
        notEmpty_.notify_one();
        return true;
    }
    void shutdown() override {
        {
            std::lock_guard lock(m_);
            shutdown_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                notEmpty_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                notFull_.notify_one();
            }
            job();
        }
    }

    size_t maxQueued_;
    std::mutex m_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

// One client connection between requests: the socket and what was read past the last request
// (a pipelined next one).
struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    ~Connection() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Buffered() const { return pos < len; }

    int fd;
    std::string remoteIp, localIp;
    int remotePort = 0, localPort = 0;
    std::array<char, 4096> buffer{};
    size_t pos = 0, len = 0;
    size_t served = 0;
};

bool PollFor(int fd, short events, int timeoutMs) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&sa);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// The library's request parser reads through this: buffered reads, every wait bounded.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& c, int readTimeoutMs, int writeTimeoutMs)
        : c_(c), readMs_(readTimeoutMs), writeMs_(writeTimeoutMs) {}

    bool is_readable() const override { return c_.Buffered() || PollFor(c_.fd, POLLIN, readMs_); }
    bool is_writable() const override { return PollFor(c_.fd, POLLOUT, writeMs_); }
    ssize_t read(char* ptr, size_t size) override {
        if (c_.Buffered()) {
            size_t n = std::min(size, c_.len - c_.pos);
            std::memcpy(ptr, c_.buffer.data() + c_.pos, n);
            c_.pos += n;
            return static_cast<ssize_t>(n);
        }
        if (!PollFor(c_.fd, POLLIN, readMs_))
            return -1;
        if (size >= c_.buffer.size())
            return Recv(ptr, size);
        ssize_t n = Recv(c_.buffer.data(), c_.buffer.size());
        if (n <= 0)
            return n;
        c_.pos = 0;
        c_.len = static_cast<size_t>(n);
        return read(ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        for (;;) {
            ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remoteIp;
        port = c_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.localIp;
        port = c_.localPort;
    }
    int socket() const override { return c_.fd; }

private:
    ssize_t Recv(char* ptr, size_t size) const {
        for (;;) {
            ssize_t n = ::recv(c_.fd, ptr, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Acknowledged at once, not after the usual 40 ms: a client that sends a request's
            // head and body in two writes without TCP_NODELAY holds the body until then.
            if (n > 0) {
                int one = 1;
                ::setsockopt(c_.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            return n;
        }
    }

    Connection& c_;
    int readMs_, writeMs_;
};

// Kept-alive connections wait here for their next request without holding a worker thread:
// one thread watches them all and hands a connection back to the pool once it has something
// to read; a connection silent for the idle time limit is closed.
class IdleConnections {
public:
    using Resume = std::function<void(std::unique_ptr<Connection>)>;

    IdleConnections(int idleTimeoutMs, size_t maxIdle, Resume resume)
        : idleMs_(idleTimeoutMs), maxIdle_(maxIdle), resume_(std::move(resume)) {}
    ~IdleConnections() { Stop(); }

    void Start() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0)
            throw SiteError(std::string("cannot watch idle connections: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { Watch(); });
    }

    // Closes every waiting connection; later ones are closed at once.
    void Stop() {
        {
            std::lock_guard lock(m_);
            if (stopped_)
                return;
            stopped_ = true;
        }
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        std::lock_guard lock(m_);
        waiting_.clear();
        deadlines_.clear();
        if (epoll_ >= 0)
            ::close(epoll_);
        if (wake_ >= 0)
            ::close(wake_);
        epoll_ = wake_ = -1;
    }

    void Add(std::unique_ptr<Connection> c) {
        std::lock_guard lock(m_);
        // Past the limit the connection is closed: its client opens a new one when it needs it.
        if (stopped_ || waiting_.size() >= maxIdle_)
            return;
        const int fd = c->fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
            return;
        auto deadline = Clock::now() + std::chrono::milliseconds(idleMs_);
        // Later connections never expire sooner: only the first one needs a new timeout.
        const bool first = deadlines_.empty();
        deadlines_.emplace(deadline, fd);
        waiting_.emplace(fd, Entry{std::move(c), deadline});
        if (first) {
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::unique_ptr<Connection> c;
        Clock::time_point deadline;
    };

    std::unique_ptr<Connection> Take(int fd) {
        auto it = waiting_.find(fd);
        if (it == waiting_.end())
            return nullptr;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        deadlines_.erase({it->second.deadline, fd});
        auto c = std::move(it->second.c);
        waiting_.erase(it);
        return c;
    }

    void Watch() {
        std::array<epoll_event, 64> events;
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard lock(m_);
                if (stopped_)
                    return;
                if (!deadlines_.empty()) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        deadlines_.begin()->first - Clock::now());
                    timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
                }
            }
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
            if (n < 0 && errno != EINTR)
                return;
            std::vector<std::unique_ptr<Connection>> ready, expired;
            {
                std::lock_guard lock(m_);
                for (int i = 0; i < n; ++i) {
                    const int fd = events[static_cast<size_t>(i)].data.fd;
                    if (fd == wake_) {
                        uint64_t count;
                        (void)!::read(wake_, &count, sizeof count);
                    } else if (auto c = Take(fd)) {
                        ready.push_back(std::move(c));
                    }
                }
                const auto now = Clock::now();
                while (!deadlines_.empty() && deadlines_.begin()->first <= now)
                    expired.push_back(Take(deadlines_.begin()->second));
            }
            for (auto& c : ready)
                resume_(std::move(c));
            // expired ones close here, outside the lock
        }
    }

    const int idleMs_;
    const size_t maxIdle_;
    Resume resume_;
    std::mutex m_;
    bool stopped_ = false;
    int epoll_ = -1, wake_ = -1;
    std::map<int, Entry> waiting_;
    std::set<std::pair<Clock::time_point, int>> deadlines_;
    std::thread thread_;
};

// The server with its own connection handling: a worker serves a connection while requests
// keep coming and leaves it to IdleConnections as soon as none is waiting, so idle kept-alive
// clients do not starve the others of workers.
class SiteHttpServer : public httplib::Server {
public:
    void Configure(const WebServerOptions& o) {
        opt_ = o;
        idle_ = std::make_unique<IdleConnections>(
            std::max(1, o.keepAliveTimeoutMs), static_cast<size_t>(std::max(1, o.maxIdle)),
            [this](std::unique_ptr<Connection> c) { Resume(std::move(c)); });
        new_task_queue = [this] {
            auto* pool = new BoundedPool(static_cast<size_t>(std::max(1, opt_.threads)),
                                         static_cast<size_t>(std::max(1, opt_.maxQueued)));
            pool_.store(pool);
            return pool;
        };
        idle_->Start();
    }
    // The library listens with a backlog of 5: a class whose clients connect at the same
    // moment overflowed it and had connections reset. Listening again widens it.
    bool WidenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
    // Before the library stops: the pool goes with it.
    void StopIdle() {
        if (idle_)
            idle_->Stop();
        pool_.store(nullptr);
    }

private:
    bool process_and_close_socket(int sock) override {
        auto c = std::make_unique<Connection>(sock);
        AddressOf(sock, true, c->remoteIp, c->remotePort);
        AddressOf(sock, false, c->localIp, c->localPort);
        Serve(std::move(c));
        return true;
    }

    void Resume(std::unique_ptr<Connection> c) {
        BoundedPool* pool = pool_.load();
        if (!pool)
            return;
        auto shared = std::make_shared<std::unique_ptr<Connection>>(std::move(c));
        pool->Push([this, shared] { Serve(std::move(*shared)); });
    }

    void Serve(std::unique_ptr<Connection> c) {
        const size_t maxRequests = static_cast<size_t>(std::max(1, opt_.keepAliveMax));
        for (;;) {
            if (!is_running())
                return;
            if (!c->Buffered() && !PollFor(c->fd, POLLIN, 0)) {
                idle_->Add(std::move(c));
                return;
            }
            ConnectionStream stream(*c, opt_.readTimeoutMs, opt_.writeTimeoutMs);
            const bool last = ++c->served >= maxRequests || !is_running();
            bool closed = false;
            if (!process_request(stream, last, closed, {}) || last || closed)
                return;
        }
    }

    WebServerOptions opt_;
    std::unique_ptr<IdleConnections> idle_;
    std::atomic<BoundedPool*> pool_{nullptr};
};
} // namespace

Pairs ParseQueryText(const std::string& text) {
    Pairs out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos)
            amp = text.size();
        std::string item = text.substr(pos, amp - pos);
        if (!item.empty()) {
            size_t eq = item.find('=');
            std::string key = item.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
            out.emplace_back(httplib::detail::decode_url(key, true),
                             httplib::detail::decode_url(value, true));
        }
        pos = amp + 1;
    }
    return out;
}

Pairs ParseCookies(const std::string& header) {
    Pairs out;
    size_t pos = 0;
    while (pos < header.size()) {
        size_t semi = header.find(';', pos);
        if (semi == std::string::npos)
            semi = header.size();
        std::string item = Trim(header.substr(pos, semi - pos));
        size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
            std::string value = Trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            out.emplace_back(Trim(item.substr(0, eq)), value);
        }
        pos = semi + 1;
    }
    return out;
}

bool ParseMultipart(const std::string& contentType, const std::string& body, Pairs& fields,
                    std::vector<WebRequest::File>& files) {
    const std::string boundary = HeaderParam(contentType, "boundary");
    if (boundary.empty() || boundary.size() > 200)
        return false;
    const std::string dash = "--" + boundary;
    const std::string delimiter = "\r\n" + dash;
    // The first delimiter may stand at the very start (no CRLF before it).
    size_t pos;
    if (body.compare(0, dash.size(), dash) == 0)
        pos = dash.size();
    else if ((pos = body.find(delimiter)) != std::string::npos)
        pos += delimiter.size();
    else
        return false;
    for (;;) {
        if (body.compare(pos, 2, "--") == 0)
            return true; // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0)
            return false;
        pos += 2;
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos)
            return false;
        std::string name, fileName;
        bool hasFileName = false;
        size_t line = pos;
        while (line < headersEnd) {
            size_t eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > headersEnd)
                eol = headersEnd;
            std::string header = body.substr(line, eol - line);
            if (StartsWithI(header, "Content-Disposition:")) {
                std::string value = header.substr(std::strlen("Content-Disposition:"));
                name = HeaderParam(value, "name");
                hasFileName = value.find("filename=") != std::string::npos;
                fileName = HeaderParam(value, "filename");
            }
            line = eol + 2;
        }
        size_t start = headersEnd + 4;
        size_t end = body.find(delimiter, start);
        if (end == std::string::npos)
            return false;
        std::string content = body.substr(start, end - start);
        if (hasFileName)
            files.push_back({name, fileName, std::move(content)});
        else
            fields.emplace_back(name, std::move(content));
        pos = end + delimiter.size();
    }
}

struct WebServer::Impl {
    SiteHandler handler;
    WebServerOptions opt;
    // Shared with relays that may end after a request's handler returned.
    std::shared_ptr<UpstreamPool> upstream;
    SiteHttpServer server;
    std::thread listener;
    bool started = false;

    void Log(const std::string& text) const {
        if (opt.log)
            opt.log(text);
        else
            std::fprintf(stderr, "winsvs: %s\n", text.c_str());
    }

    void Route(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
        WebRequest wr;
        wr.method = req.method;
        wr.path = req.path;
        size_t q = req.target.find('?');
        if (q != std::string::npos)
            wr.query = ParseQueryText(req.target.substr(q + 1));
        const size_t limit =
            IsTemplateUpload(wr.query) ? opt.maxTemplateBodyBytes : opt.maxBodyBytes;

        std::string body;
        if (req.has_header("Content-Length") &&
            req.get_header_value<uint64_t>("Content-Length") > limit) {
            res.set_header("Connection", "close");
            return SetText(res, 413, "Request body too large");
        }
        if (reader) {
            // The library would split a multipart body into parts itself and hand this reader
            // nothing; the raw bytes are needed (parsed below, or forwarded as they came), so
            // the type is hidden from it while the body is read.
            auto type = const_cast<httplib::Request&>(req).headers.find("Content-Type");
            std::string hiddenType;
            if (type != req.headers.end() && StartsWithI(type->second, "multipart/")) {
                hiddenType = std::move(type->second);
                type->second = "application/octet-stream";
            }
            bool tooLarge = false;
            bool ok = (*reader)([&](const char* data, size_t n) {
                if (body.size() + n > limit) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, n);
                return true;
            });
            if (!hiddenType.empty())
                type->second = std::move(hiddenType);
            if (tooLarge) {
                res.set_header("Connection", "close");
                return SetText(res, 413, "Request body too large");
            }
            if (!ok) {
                res.set_header("Connection", "close");
                return SetText(res, 400, "Incomplete request body");
            }
        } else {
            body = req.body;
        }

        const std::string contentType = req.get_header_value("Content-Type");
        if (StartsWithI(contentType, "application/x-www-form-urlencoded")) {
            wr.fields = ParseQueryText(body);
        } else if (StartsWithI(contentType, "multipart/form-data")) {
            if (!ParseMultipart(contentType, body, wr.fields, wr.files))
                return SetText(res, 400, "Malformed multipart form");
        }
        for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i)
            for (auto& c : ParseCookies(req.get_header_value("Cookie", i)))
                wr.cookies.push_back(std::move(c));
        wr.remoteAddr = req.remote_addr;
        wr.host = req.get_header_value("Host");
        if (req.method == "GET")
            wr.range = req.get_header_value("Range");

        std::optional<WebAnswer> answer;
        try {
            answer = handler(wr);
        } catch (const std::exception& e) {
            Log(req.method + " " + req.path + ": " + e.what());
            return SetText(res, 500, "Internal server error");
        }
        if (!answer)
            return Forward(req, std::move(body), res);
        // The site answers a Range itself; the library must not cut the answer again.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = answer->status;
        for (const auto& [k, v] : answer->headers)
            res.headers.emplace(k, v);
        res.set_content(std::move(answer->body), answer->contentType.c_str());
    }

    // Sends the request upstream on a thread of its own; the relay then carries the answer.
    std::shared_ptr<Relay> StartRelay(const httplib::Request& req,
                                      std::unique_ptr<httplib::Client> kept, std::string body) {
        auto relay = std::make_shared<Relay>();
        relay->client = std::move(kept);
        if (!relay->client) {
            relay->client = std::make_unique<httplib::Client>(opt.upstreamHost, opt.upstreamPort);
            httplib::Client& cli = *relay->client;
            cli.set_keep_alive(true);
            cli.set_url_encode(false);
            cli.set_decompress(false);
            cli.set_follow_location(false);
            cli.set_connection_timeout(std::chrono::milliseconds(opt.upstreamConnectTimeoutMs));
            cli.set_read_timeout(std::chrono::milliseconds(opt.upstreamIdleTimeoutMs));
            cli.set_write_timeout(std::chrono::milliseconds(opt.upstreamIdleTimeoutMs));
        }
        relay->keep = [pool = upstream](std::unique_ptr<httplib::Client> c) {
            pool->Give(std::move(c));
        };

        httplib::Request up;
        up.method = req.method;
        up.path = req.target;
        for (const auto& [k, v] : req.headers)
            if (!HopByHop(k) && !IEquals(k, "Accept-Encoding") && !IEquals(k, "X-Forwarded-For"))
                up.headers.emplace(k, v);
        std::string forwardedFor = req.get_header_value("X-Forwarded-For");
        up.headers.emplace("X-Forwarded-For", forwardedFor.empty()
                                                  ? req.remote_addr
                                                  : forwardedFor + ", " + req.remote_addr);
        // Compressed answers would need their own handling of ranges; ask for plain bytes.
        up.headers.emplace("Accept-Encoding", "identity");
        up.body = std::move(body);
        up.response_handler = [r = relay.get()](const httplib::Response& head) {
            std::lock_guard lock(r->m);
            r->status = head.status;
            r->headers = head.headers;
            r->headersReady = true;
            r->cv.notify_all();
            return true;
        };
        up.content_receiver = [r = relay.get()](const char* data, size_t n, uint64_t, uint64_t) {
            std::unique_lock lock(r->m);
            r->cv.wait(lock, [r] { return r->queued < Relay::kQueueBytes || r->cancelled; });
            if (r->cancelled)
                return false;
            r->chunks.emplace_back(data, n);
            r->queued += n;
            r->cv.notify_all();
            return true;
        };
        relay->worker = std::thread([r = relay.get(), up = std::move(up)]() mutable {
            httplib::Result result = r->client->send(up);
            std::lock_guard lock(r->m);
            r->done = true;
            if (!result) {
                r->failed = true;
                r->error = httplib::to_string(result.error());
            }
            r->cv.notify_all();
        });
        return relay;
    }

    void Forward(const httplib::Request& req, std::string body, httplib::Response& res) {
        // The upstream applies the Range itself; the answer passes through as it is.
        const_cast<httplib::Request&>(req).ranges.clear();

        // A kept-alive upstream connection may have been closed by the upstream just now; a
        // request that is safe to repeat then goes once more on a new connection. Others
        // never take a kept one: whether they arrived cannot be known.
        const bool repeatable =
            req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
        std::shared_ptr<Relay> relay;
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<httplib::Client> kept =
                repeatable && attempt == 0 ? upstream->Take() : nullptr;
            const bool reused = kept != nullptr;
            // Only a repeatable request can go twice and needs its body kept.
            relay = StartRelay(req, std::move(kept), repeatable ? body : std::move(body));
            std::unique_lock lock(relay->m);
            relay->cv.wait(lock, [&] { return relay->headersReady || relay->done; });
            if (relay->headersReady)
                break;
            std::string error = relay->error;
            lock.unlock();
            relay->Cancel();
            if (reused)
                continue;
            Log("upstream " + opt.upstreamHost + ":" + std::to_string(opt.upstreamPort) + " for " +
                req.method + " " + req.path + ": " + error);
            return SetText(res, 502, "Bad gateway: the web server does not answer");
        }

        res.status = relay->status;
        std::string contentType = "application/octet-stream";
        std::string length;
        for (const auto& [k, v] : relay->headers) {
            if (IEquals(k, "Content-Type"))
                contentType = v;
            else if (IEquals(k, "Content-Length"))
                length = v;
            else if (!HopByHop(k))
                res.headers.emplace(k, v);
        }
        const bool noBody = req.method == "HEAD" || relay->status == 204 || relay->status == 304 ||
                            (relay->status >= 100 && relay->status < 200);
        if (noBody) {
            if (!length.empty())
                res.set_header("Content-Length", length);
            relay->Finish(true);
            return;
        }

        // Runs on this server thread as the client takes the answer.
        auto provide = [relay](httplib::DataSink& sink) {
            std::unique_lock lock(relay->m);
            relay->cv.wait(lock, [&] { return !relay->chunks.empty() || relay->done; });
            if (!relay->chunks.empty()) {
                std::string chunk = std::move(relay->chunks.front());
                relay->chunks.pop_front();
                relay->queued -= chunk.size();
                relay->cv.notify_all();
                lock.unlock();
                return sink.write(chunk.data(), chunk.size());
            }
            return false; // ended: complete answers are not asked past their end
        };
        auto release = [relay](bool success) { relay->Finish(success); };
        char* end = nullptr;
        unsigned long long n = length.empty() ? 0 : std::strtoull(length.c_str(), &end, 10);
        if (!length.empty() && end && *end == '\0') {
            res.set_content_provider(
                static_cast<size_t>(n), contentType,
                [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); },
                release);
        } else {
            res.set_chunked_content_provider(
                contentType,
                [provide, relay](size_t, httplib::DataSink& sink) {
                    {
                        std::unique_lock lock(relay->m);
                        relay->cv.wait(lock, [&] { return !relay->chunks.empty() || relay->done; });
                        if (relay->chunks.empty()) {
                            if (relay->failed)
                                return false;
                            lock.unlock();
                            sink.done();
                            return true;
                        }
                    }
                    return provide(sink);
                },
                release);
        }
    }
};

WebServer::WebServer(SiteHandler handler, WebServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->opt = std::move(options);
    // Apache's KeepAliveTimeout is 5 s: a connection idle for less is still open.
    impl_->upstream =
        std::make_shared<UpstreamPool>(static_cast<size_t>(std::max(1, impl_->opt.threads)),
                                       std::chrono::milliseconds(impl_->opt.upstreamKeepAliveMs));
}

WebServer::~WebServer() {
    Stop();
}

void WebServer::Start() {
    Impl& d = *impl_;
    const WebServerOptions& o = d.opt;
    auto ms = [](int v) { return std::chrono::milliseconds(v); };
    d.server.Configure(o);
    d.server.set_read_timeout(ms(o.readTimeoutMs));
    d.server.set_write_timeout(ms(o.writeTimeoutMs));
    // The library's default is SO_REUSEPORT, which lets another program of the same account
    // bind the port beside us and leaves closed connections that block a plain restart check.
    d.server.set_socket_options([](int sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    d.server.set_keep_alive_max_count(static_cast<size_t>(std::max(1, o.keepAliveMax)));
    d.server.set_keep_alive_timeout(std::max<time_t>(1, (o.keepAliveTimeoutMs + 999) / 1000));
    d.server.set_payload_max_length(std::max(o.maxBodyBytes, o.maxTemplateBodyBytes));
    d.server.set_tcp_nodelay(true);

    auto plain = [&d](const httplib::Request& req, httplib::Response& res) {
        d.Route(req, res, nullptr);
    };
    auto withBody = [&d](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { d.Route(req, res, &reader); };
    d.server.Get(".*", plain);
    d.server.Options(".*", plain);
    d.server.Post(".*", withBody);
    d.server.Put(".*", withBody);
    d.server.Patch(".*", withBody);
    d.server.Delete(".*", withBody);

    const std::string where = o.address + ":" + std::to_string(o.port);
    if (o.port == 0) {
        port_ = d.server.bind_to_any_port(o.address);
        if (port_ <= 0)
            throw SiteError("cannot listen on " + o.address);
    } else {
        if (!d.server.bind_to_port(o.address, o.port))
            throw SiteError("cannot listen on " + where + ": " + std::strerror(errno));
        port_ = o.port;
    }
    if (!d.server.WidenBacklog())
        throw SiteError("cannot listen on " + where + ": " + std::strerror(errno));
    d.listener = std::thread([&d] { d.server.listen_after_bind(); });
    d.started = true;
}

void WebServer::Stop() {
    Impl& d = *impl_;
    if (!d.started)
        return;
    d.started = false;
    d.server.StopIdle();
    d.server.stop();
    d.listener.join();
}

} // namespace site
