/*
 * Builds form bodies and runs HTTP calls through libcurl, on the caller's thread or on a pool of
 * workers; both ways end in Impl::Perform, which makes a fresh handle, sends the request and turns
 * the result into an HttpResponse. What outlives a call (cookies, DNS results, TLS sessions,
 * connections) sits in one curl share, guarded by its own locks so that calls can run in parallel.
 * While a call runs, libcurl's callbacks feed an Activity that ends it once nothing has moved for
 * the stall limit. An asynchronous call is queued as two closures, one to run it and one to cancel
 * it, so stopping the client still answers the calls left in the queue.
 */
#include "uploader/core/HttpClient.h"

#include "common/KeyValueUtility.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "uploader/core/SocketActivity.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace uploader {

// ---------------------------------------------------------------- forms

FormData& FormData::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Later fields of the same name stay as they are: with a=1, b=2, a=3, setting a to 9 gives a=9,
// b=2, a=3.
FormData& FormData::Set(const std::string& name, std::string value) {
    for (auto& f : fields_) {
        if (f.first == name) {
            f.second = std::move(value);
            return *this;
        }
    }
    return Add(name, std::move(value));
}

// The pointer leads into fields_, so it holds only until a field is added or the form goes away.
const std::string* FormData::Find(const std::string& name) const {
    for (const auto& f : fields_)
        if (f.first == name)
            return &f.second;
    return nullptr;
}

std::string FormData::Encode() const {
    std::string out;
    for (const auto& [name, value] : fields_) {
        // After the first pair out is never empty, because "=" is written even for an empty name
        // and value; the separator therefore stands between pairs and not in front.
        if (!out.empty())
            out += '&';
        out += th::PercentEncode(name);
        out += '=';
        out += th::PercentEncode(value);
    }
    return out;
}

// The part is appended as the last step, so a form whose AddFile threw is the same as before the
// call.
MultipartForm& MultipartForm::AddFile(const std::string& name, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::status(path, ec);
    // The error_code overload keeps filesystem exceptions out, so callers have only FormFileError
    // to catch here. A missing path may come back as a status without an error, hence the second
    // test.
    if (ec || !fs::exists(st))
        throw FormFileError("无法打开文件 \"" + path + "\"：" +
                            (ec ? ec.message() : std::string("文件不存在")));
    // Some systems let a directory be opened as a stream, so the kind of file is checked before
    // opening it.
    if (!fs::is_regular_file(st))
        throw FormFileError("无法打开文件 \"" + path + "\"：不是普通文件");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Taken before the message is put together, since the string work may change errno.
        int err = errno;
        throw FormFileError("无法打开文件 \"" + path + "\"：" +
                            std::generic_category().message(err));
    }
    Part p;
    p.name = name;
    p.isFile = true;
    p.fileName = fs::path(path).filename().string();
    p.value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        throw FormFileError("无法读取文件 \"" + path + "\"");
    parts_.push_back(std::move(p));
    return *this;
}

MultipartForm& MultipartForm::AddField(std::string name, std::string value) {
    Part p;
    p.name = std::move(name);
    p.value = std::move(value);
    parts_.push_back(std::move(p));
    return *this;
}

// ---------------------------------------------------------------- options

HttpClient::Options HttpClient::Options::FromSettings() {
    Options o;
    // An unreadable store must not keep the client from being made; the calls that read the
    // store themselves (the login's client token) report it.
    auto setting = [](const char* key, long long def) {
        try {
            return th::SettingOr(key, def);
        } catch (const std::exception&) {
            return def;
        }
    };
    // Zero or less falls back to the default: libcurl reads a total timeout of 0 as no limit, and
    // a stall limit of 0 would end a call at its first progress report.
    auto positive = [](long long v, long long def) { return v > 0 ? v : def; };
    o.connectTimeout = std::chrono::milliseconds(
        positive(setting("httpconnecttimeoutms", static_cast<long long>(o.connectTimeout.count())),
                 o.connectTimeout.count()));
    o.totalTimeout = std::chrono::milliseconds(
        positive(setting("httptimeoutms", static_cast<long long>(o.totalTimeout.count())),
                 o.totalTimeout.count()));
    o.stallTimeout = std::chrono::milliseconds(
        positive(setting("httpstalltimeoutms", static_cast<long long>(o.stallTimeout.count())),
                 o.stallTimeout.count()));
    // Clamped while still 64 bits wide, so the cast to int cannot wrap: 5000000000 becomes 16 and
    // 0 becomes 1.
    o.workers = static_cast<int>(
        std::clamp(setting("httpworkers", static_cast<long long>(o.workers)), 1LL, 16LL));
    return o;
}

// ---------------------------------------------------------------- implementation

namespace {
void GlobalInit() {
    // libcurl's global setup has to be done before the first handle. Clients made on several
    // threads at once wait here until the one running it is through.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The stall limit of one call: any byte that moves, in either direction and the answer's head
// included, is progress. (The library's own low-speed check sees only the body, so an answer
// whose head trickles in was cut off while bytes still came.)
struct Activity {
    using Clock = std::chrono::steady_clock;
    // The sockets of the client's connections, for finding the one a call uses.
    std::function<int64_t(int localPort, int remotePort)> findSocket;
    // Stays -1 until OnConnectionReady finds the socket. Without one CheckSocket does nothing, and
    // only the callbacks and the library's own counts show progress.
    int64_t socket = -1;
    std::string* body = nullptr;
    std::chrono::milliseconds limit{30000};
    Clock::time_point last = Clock::now();
    uint64_t socketSeen = 0;  // received and acknowledged bytes of the socket
    uint64_t librarySeen = 0; // body bytes both ways as the library counts them
    // Set just before the call is broken off, so that FailureText can tell a silent server from
    // other aborted calls.
    bool stalled = false;

    void Moved() { last = Clock::now(); }
    // The socket's own counts: every byte of the head too, before a line of it is complete.
    void CheckSocket() {
        uint64_t received = 0, sent = 0;
        if (socket < 0 || !SocketBytesMoved(socket, received, sent))
            return;
        // Any change counts as movement. A kept connection may start with the bytes of earlier
        // calls: if it stands at 5000 while socketSeen is 0, the first check counts once as
        // progress and later ones compare with 5000.
        if (received + sent != socketSeen) {
            socketSeen = received + sent;
            Moved();
        }
    }
};

// Runs on the thread inside curl_easy_perform, so the body needs no lock. A return value other
// than the number of bytes given would make libcurl fail the call with a write error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Activity*>(user);
    a->body->append(data, size * count);
    a->Moved();
    return size * count;
}

// The line itself is not needed, since libcurl reads the status and the cookies on its own; only
// its arrival matters.
size_t OnHeaderLine(char*, size_t size, size_t count, void* user) {
    static_cast<Activity*>(user)->Moved();
    return size * count;
}

// The connection is there (new or kept): the call's socket, by the connection's local port.
int OnConnectionReady(void* user, char*, char*, int remotePort, int localPort) {
    auto* a = static_cast<Activity*>(user);
    if (a->findSocket)
        a->socket = a->findSocket(localPort, remotePort);
    // The stall time starts afresh here, so what resolving and connecting took is not charged to
    // the server's answer.
    a->Moved();
    return CURL_PREREQFUNC_OK;
}

// Called about once a second while nothing moves: ends the call once the limit has passed
// without a byte.
int OnTransferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* a = static_cast<Activity*>(user);
    const uint64_t library = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    a->CheckSocket();
    if (library != a->librarySeen) {
        a->librarySeen = library;
        a->Moved();
    }
    // With a limit of 30 s and the last byte at 12 s, the call ends at the first report from 42 s
    // on. The non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK.
    if (Activity::Clock::now() - a->last < a->limit)
        return 0;
    a->stalled = true;
    return 1;
}

// Loopback never goes through a proxy; the user's own no_proxy list still counts.
std::string NoProxyList() {
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return std::string(v) + "," + list;
    }
    return list;
}

// One call as plain data, so that it can wait in the queue. The kind decides which of form and
// multipart Perform reads; the other stays empty.
struct Request {
    enum class Kind { Get, Form, Multipart } kind = Kind::Get;
    std::string url;
    FormData form;
    MultipartForm multipart;
    Resend resend = Resend::Never;
};

const char* const kCtx = "HttpClient";

// "host:port" of a URL, for messages; the URL itself when it cannot be read.
std::string HostOf(const std::string& url) {
    std::string out = url;
    CURLU* u = curl_url();
    if (!u)
        return out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = host;
            if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                out += std::string(":") + port;
        }
        // curl_free accepts null, so a host or port that was never fetched needs no test of its
        // own.
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// The failure of a call in words: where it went and why, translated where the cause is a
// common one, the library's own text otherwise.
std::string FailureText(CURLcode rc, const std::string& url, const char* errbuf, bool stalled,
                        bool sent, bool resendable, const HttpClient::Options& o) {
    std::string cause;
    if (stalled)
        rc = CURLE_OPERATION_TIMEDOUT;
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        cause = TH_TR(kCtx, "找不到该主机名");
        break;
    case CURLE_COULDNT_CONNECT:
        cause = TH_TR(kCtx, "无法建立连接（服务器没有运行、地址或端口不对，或被防火墙拒绝）");
        break;
    case CURLE_OPERATION_TIMEDOUT:
        cause = stalled ? th::Format(TH_TR(kCtx, "服务器 %d 秒没有发送任何数据").c_str(),
                                     static_cast<int>(o.stallTimeout.count() / 1000))
                        : th::Format(TH_TR(kCtx, "服务器 %d 秒内没有完成回答").c_str(),
                                     static_cast<int>(o.totalTimeout.count() / 1000));
        // A call that changes the server's state and was cut short waiting: the server may
        // have done it all the same.
        if (sent && !resendable)
            cause += TH_TR(kCtx, "；这一请求可能已被服务器处理，请先在服务器上查看结果");
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        cause = resendable ? TH_TR(kCtx, "连接在服务器回答之前断开")
                           : TH_TR(kCtx, "连接在服务器回答之前断开；这一请求可能已被服务器处理，"
                                         "因此没有重发，请先在服务器上查看结果");
        break;
    default:
        // The error buffer starts out empty and is filled only when libcurl has details to give;
        // the general text for the code stands in otherwise.
        cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        break;
    }
    return th::Format(TH_TR(kCtx, "%s：%s").c_str(), HostOf(url).c_str(), cause.c_str());
}
} // namespace

// The state behind a client, held by the client and by each worker through a shared_ptr. Locks
// guard what calls have in common (the share, the socket set, the queue); everything else a call
// needs lives on the stack of Perform.
struct HttpClient::Impl {
    explicit Impl(const Options& o) : options(o), noProxy(NoProxyList()) {
        GlobalInit();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Handles last for one call only, so without the shared connection cache no connection
        // could be kept for the next call.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }

    // Runs when the last holder lets go. Closing the kept connections can still call CloseSocket
    // on this object, which works because the socket set and its mutex live on until the
    // destructor's body is done.
    ~Impl() { curl_share_cleanup(share); }

    // One mutex for each kind of data, so that one kind can be taken while another is held. The
    // access argument is ignored: readers lock exclusively too.
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[Slot(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[Slot(data)].unlock();
    }
    // Lock and Unlock both map through here, so even an unexpected value locks and unlocks the
    // same mutex, and the array is never left.
    static size_t Slot(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    // A fresh handle per call: connections live in the share, and a reset handle would lose
    // (and leak) its cookie-file list, switching its cookie engine off.
    CURL* Acquire() {
        CURL* h = curl_easy_init();
        if (h) {
            curl_easy_setopt(h, CURLOPT_SHARE, share);
            curl_easy_setopt(h, CURLOPT_COOKIEFILE, ""); // cookie engine on, nothing to load
        }
        return h;
    }

    // Only the handle goes; the cookies and the connections that can be kept stay in the share.
    static void Release(CURL* h) { curl_easy_cleanup(h); }

    // The sockets of the connections, open or kept in the shared cache.
    static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(user);
        const int64_t fd = OpenClientSocket(address->family, address->socktype, address->protocol);
        if (fd < 0)
            return CURL_SOCKET_BAD;
        std::lock_guard lock(self->socketsMutex);
        // Entered before libcurl gets the socket, so that it can be found by its ports when
        // OnConnectionReady asks.
        self->sockets.insert(fd);
        return static_cast<curl_socket_t>(fd);
    }
    static int CloseSocket(void* user, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(user);
        {
            // Removed before it is closed. The system may hand a closed number to another thread's
            // new socket at once, and erasing afterwards would drop that new entry.
            std::lock_guard lock(self->socketsMutex);
            self->sockets.erase(static_cast<int64_t>(fd));
        }
        CloseClientSocket(static_cast<int64_t>(fd));
        return 0;
    }
    // The local port alone would not do, since connections to different servers may share it, so
    // both ports must match. -1 when no listed socket does.
    int64_t SocketOfPorts(int local, int remote) {
        std::lock_guard lock(socketsMutex);
        for (int64_t fd : sockets) {
            int l = 0, r = 0;
            if (SocketPorts(fd, l, r) && l == local && r == remote)
                return fd;
        }
        return -1;
    }

    HttpResponse Perform(const Request& r) {
        HttpResponse resp;
        CURL* h = Acquire();
        if (!h) {
            resp.error = "无法创建网络连接";
            return resp;
        }
        // An empty first character means libcurl wrote no details. The buffer, the activity and
        // the response all outlive the transfer that writes to them.
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
        // Calls run on several threads, and timeouts built on signals would disturb the whole
        // process.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connectTimeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
        // No byte for the stall time, head or body: the server went silent.
        Activity activity;
        activity.findSocket = [this](int local, int remote) {
            return SocketOfPorts(local, remote);
        };
        activity.body = &resp.body;
        activity.limit = options.stallTimeout;
        // libcurl calls the progress function only with this switched off; without it the stall
        // limit would never be checked.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &activity);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &activity);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnConnectionReady);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &activity);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::CloseSocket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
        // The library re-sends a request whose reused connection died before any answer; a
        // connection of its own is never re-sent on.
        if (r.resend == Resend::Never)
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &activity);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "vrauploadmedia/" TH_VERSION);
        curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
        // No "Expect: 100-continue" round trip before larger bodies.
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

        // libcurl does not copy what CURLOPT_POSTFIELDS points to, so the encoded text is declared
        // outside the switch and lives until the transfer is over.
        std::string encoded;
        curl_mime* mime = nullptr;
        switch (r.kind) {
        case Request::Kind::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Request::Kind::Form:
            encoded = r.form.Encode();
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(encoded.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, encoded.c_str());
            break;
        case Request::Kind::Multipart:
            mime = curl_mime_init(h);
            for (const auto& p : r.multipart.Parts()) {
                curl_mimepart* part = curl_mime_addpart(mime);
                curl_mime_name(part, p.name.c_str());
                // The explicit length lets file content with zero bytes go out whole. libcurl
                // takes its own copy.
                curl_mime_data(part, p.value.data(), p.value.size());
                if (p.isFile) {
                    curl_mime_filename(part, p.fileName.c_str());
                    curl_mime_type(part, "application/octet-stream");
                }
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
            break;
        }

        // Blocks until the answer is complete or a limit ends the call. An HTTP error is still
        // CURLE_OK here: a 404 gives status 404 and an empty error, so answered() is true.
        CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_OK) {
            long code = 0;
            if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
                code = 0;
            resp.status = code;
        } else {
            resp.curlCode = rc;
            resp.status = 0;
            // Part of an answer may have arrived already; a failed call must not pass it on as a
            // body.
            resp.body.clear();
            // Connected: the request went out, and the server may have acted on it.
            curl_off_t pretransfer = 0;
            const bool sent =
                curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
                pretransfer > 0;
            resp.error = FailureText(rc, r.url, errbuf, activity.stalled, sent,
                                     r.resend == Resend::Once, options);
        }
        // The handle still points at the form, the headers and the error buffer, so it is detached
        // from them before they are freed. For requests without a form mime is null and freeing it
        // does nothing.
        curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_mime_free(mime);
        curl_slist_free_all(headers);
        Release(h);
        return resp;
    }

    // ------------------------------------------------------------ worker pool

    struct Job {
        std::function<void()> run;
        std::function<void()> cancel;
    };

    // Each worker keeps the state alive, so a client destroyed from one of its own callbacks
    // is freed when that worker ends.
    static void StartWorkers(const std::shared_ptr<Impl>& self) {
        // Options passed straight to the constructor have not been through the clamp of
        // FromSettings; with 0 workers queued calls would wait for ever.
        for (int i = 0; i < std::max(1, self->options.workers); ++i)
            self->workers.emplace_back([self] { self->WorkerLoop(); });
    }

    void WorkerLoop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(queueMutex);
                queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
                // Tested before the queue, so that jobs still waiting are left to StopWorkers,
                // which cancels them instead of starting new transfers.
                if (stopping)
                    return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            // Outside the lock: a call can take minutes, and its callback may queue another one,
            // which needs the same mutex.
            RunGuarded(job.run);
        }
    }

    // An exception that left a worker's thread function would end the whole process.
    static void RunGuarded(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            std::cerr << "HttpClient: callback failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "HttpClient: callback failed" << std::endl;
        }
    }

    void Enqueue(Job job) {
        {
            // StopWorkers sets stopping and empties the queue under this same mutex, so a job is
            // either among those it takes over or refused here, never lost between the two.
            std::lock_guard lock(queueMutex);
            if (!stopping) {
                queue.push_back(std::move(job));
                queueCv.notify_one();
                return;
            }
        }
        RunGuarded(job.cancel); // the client is going away: fail at once
    }

    // A call in progress is not broken off: join waits for it, at worst until one of its own
    // limits runs out. The jobs left over are cancelled last, on the calling thread and without
    // the lock, because their callbacks may come back to Enqueue.
    void StopWorkers() {
        std::deque<Job> left;
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
            left.swap(queue);
        }
        queueCv.notify_all();
        for (auto& t : workers) {
            // A thread that joined itself would wait for its own end. The detached worker still
            // holds its shared_ptr, so the state lasts until its loop returns.
            if (t.get_id() == std::this_thread::get_id())
                t.detach(); // destroyed from its own callback: the thread ends by itself
            else if (t.joinable())
                t.join();
        }
        for (auto& job : left)
            RunGuarded(job.cancel);
    }

    Options options;
    std::string noProxy;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex socketsMutex;
    std::set<int64_t> sockets; // guarded by socketsMutex

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Job> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(options), impl_(std::make_shared<Impl>(options)) {
    // Only after impl_ is set, since every worker takes a share of it.
    Impl::StartWorkers(impl_);
}

HttpClient::~HttpClient() {
    impl_->StopWorkers();
}

HttpResponse HttpClient::Get(const std::string& url) {
    Request r;
    r.kind = Request::Kind::Get;
    r.url = url;
    r.resend = Resend::Once;
    return impl_->Perform(r);
}

HttpResponse HttpClient::Post(const std::string& url, const FormData& form, Resend resend) {
    Request r;
    r.resend = resend;
    r.kind = Request::Kind::Form;
    r.url = url;
    r.form = form;
    return impl_->Perform(r);
}

HttpResponse HttpClient::Post(const std::string& url, const MultipartForm& form, Resend resend) {
    Request r;
    r.resend = resend;
    r.kind = Request::Kind::Multipart;
    r.url = url;
    r.multipart = form;
    return impl_->Perform(r);
}

namespace {
HttpResponse Cancelled() {
    HttpResponse r;
    r.error = "网络请求已取消";
    // The code libcurl itself uses for a call broken off by the program, so callers see a
    // cancelled call as one more failed call.
    r.curlCode = CURLE_ABORTED_BY_CALLBACK;
    return r;
}
} // namespace

void HttpClient::PostAsync(const std::string& url, FormData form, Callback callback,
                           Resend resend) {
    auto req = std::make_shared<Request>();
    req->resend = resend;
    req->kind = Request::Kind::Form;
    req->url = url;
    req->form = std::move(form);
    // std::function may copy its target, so the request and the callback sit behind shared
    // pointers: both closures use the same callback and no copy repeats the form.
    auto cb = std::make_shared<Callback>(std::move(callback));
    Impl* impl = impl_.get();
    // The plain pointer is enough, because run is executed only by a worker, and each worker holds
    // the state alive.
    impl_->Enqueue({[impl, req, cb] { (*cb)(impl->Perform(*req)); }, [cb] { (*cb)(Cancelled()); }});
}

void HttpClient::PostAsync(const std::string& url, MultipartForm form, Callback callback,
                           Resend resend) {
    auto req = std::make_shared<Request>();
    req->resend = resend;
    req->kind = Request::Kind::Multipart;
    req->url = url;
    req->multipart = std::move(form);
    auto cb = std::make_shared<Callback>(std::move(callback));
    Impl* impl = impl_.get();
    impl_->Enqueue({[impl, req, cb] { (*cb)(impl->Perform(*req)); }, [cb] { (*cb)(Cancelled()); }});
}

std::vector<std::string> HttpClient::Cookies() {
    std::vector<std::string> out;
    // A new handle on the share sees the cookies of all calls so far. An empty store gives a null
    // list and so an empty result.
    CURL* h = impl_->Acquire();
    if (!h)
        return out;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* p = list; p; p = p->next)
            out.emplace_back(p->data);
        curl_slist_free_all(list);
    }
    impl_->Release(h);
    return out;
}

void HttpClient::ClearCookies() {
    CURL* h = impl_->Acquire();
    if (!h)
        return;
    // "ALL" is libcurl's command for erasing every cookie; through the share it empties the store
    // for later calls as well.
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
    impl_->Release(h);
}

} // namespace uploader
