// Beast's text views as the standard's, before any Beast header (only this file includes one).
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "site/core/WebServer.h"

#include "site/core/SiteError.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>
#include <vector>

namespace site {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kPiece = 64 * 1024; // one step of a relayed body

bool IEquals(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

bool StartsWithI(const std::string& s, const char* prefix) {
    return ::strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Only blanks and tabs count. Text made of nothing else gives an empty string before substr could
// be called with npos; "  a b" followed by a tab has b = 2 and e = 4, which leaves "a b".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Value of a parameter such as boundary=... or name="..." in a header value.
std::string HeaderParam(const std::string& value, const std::string& name) {
    // Text before the first semicolon is the header's main value and is not searched. Names are
    // compared without regard to case, and a parameter that is missing gives the same empty string
    // as one with an empty value.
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
            // Inside quotes a backslash makes the next character literal, so a\"b is read as a"b.
            // If the closing quote is missing, the rest of the text becomes the value.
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

// -1 marks a character that is no hex digit; DecodeUrl relies on it to tell a real escape from a
// lone percent sign.
int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// %XX decoded (a malformed escape stays as it is); '+' is a blank in query text.
std::string DecodeUrl(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits have to exist and be valid before they are used: %41 gives 4 * 16 + 1 = 65,
        // the letter A, while %4 at the end of the text is copied as it stands. The loop's own
        // step passes the percent sign, so only the two digits are added to i.
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Fields that belong to one hop, never passed on. The framing (Content-Length,
// Transfer-Encoding) stays: the relay keeps the framing it read.
bool HopByHop(std::string_view name) {
    static const char* const names[] = {
        "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
        "TE",         "Trailer",    "Upgrade",          "Expect"};
    // The length is compared first because the view has no terminating zero and strncasecmp alone
    // would accept a longer list entry that merely begins with the name.
    for (const char* n : names)
        if (name.size() == std::strlen(n) && ::strncasecmp(name.data(), n, name.size()) == 0)
            return true;
    return false;
}

template <typename Fields> void DropHopByHop(Fields& fields) {
    // Fields named in Connection are of this hop too.
    std::vector<std::string> named;
    // Beast keeps fields of one name next to each other, so the walk can stop at the first
    // different name. Names are only collected here and erased afterwards, since erasing a field
    // would invalidate the iterator and the values being read.
    for (auto it = fields.find(http::field::connection);
         it != fields.end() && it->name() == http::field::connection; ++it) {
        std::string v(it->value());
        size_t pos = 0;
        while (pos <= v.size()) {
            size_t comma = std::min(v.find(',', pos), v.size());
            std::string token = Trim(v.substr(pos, comma - pos));
            // Close and keep-alive are options, not field names. The two framing fields are spared
            // even if Connection lists them, because without them the receiver could not tell
            // where the body ends. "close, X-Trace" therefore drops only X-Trace, besides the
            // fixed names.
            if (!token.empty() && !IEquals(token, "close") && !IEquals(token, "keep-alive") &&
                !IEquals(token, "Content-Length") && !IEquals(token, "Transfer-Encoding"))
                named.push_back(token);
            pos = comma + 1;
        }
    }
    for (const auto& n : named)
        fields.erase(n);
    for (auto it = fields.begin(); it != fields.end();)
        it = HopByHop(it->name_string()) ? fields.erase(it) : std::next(it);
}

// A body file's bytes, mapped for reading.
class MappedFile {
public:
    // A file that is missing, empty or cannot be mapped leaves View empty, without an exception.
    // The size test is needed because mmap refuses a length of 0. The mapping stays valid after
    // the descriptor is closed.
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p =
                ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = p;
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_)
            ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // The view points into the mapping and must not be used once this object is gone; what is to
    // be kept has to be copied.
    std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// A streamed body's temporary file, removed when the request is done.
struct TempFile {
    std::string path;
    TempFile() = default;
    // A copy would unlink the same file a second time, possibly while the other object still needs
    // it, so copying is ruled out.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    bool Create(const std::string& dir) {
        // mkstemp writes the chosen name over the X characters, so it needs a writable string of
        // its own. path is set only after success, which means the destructor removes nothing that
        // was not created here. The file is closed again because its users open it by name.
        std::string pattern =
            (dir.empty() ? std::filesystem::temp_directory_path().string() : dir) +
            "/winsvs-body-XXXXXX";
        int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return false;
        ::close(fd);
        path = pattern;
        return true;
    }
};

// Our sockets stay ours: a program this process starts must not inherit a connection, or the
// connection outlives the server's close of it (no FIN while the copy is open) and its client
// waits on it with a request nobody reads.
void NotInherited(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The category covers Beast's limit codes as well as real syntax errors. Callers therefore test
// header_limit or body_limit first, or a request that is too large would be answered with 400. A
// connection that ends before a new message begins is no parse error.
bool HttpParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream;
}

} // namespace

// Text is split before it is decoded, so an escaped & or = inside a value does not cut it.
// "a=1&&b" gives a with "1" and b with an empty value; the empty piece between the two & is
// dropped. Repeated keys all stay, in order.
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
            out.emplace_back(DecodeUrl(key, true), DecodeUrl(value, true));
        }
        // For the last item amp equals the text's length, so this puts pos one past it and ends
        // the loop.
        pos = amp + 1;
    }
    return out;
}

// Values are not percent-decoded, unlike query text. The split is at the first equals sign, so
// later ones belong to the value, and an item without a name or without an equals sign is left
// out. One pair of surrounding quotes is removed.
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

bool ParseMultipart(const std::string& contentType, std::string_view body, Pairs& fields,
                    std::vector<WebRequest::File>& files) {
    // Walks the body from delimiter to delimiter and sorts each part into fields or files. With
    // boundary B, the body starts with --B, each further delimiter is CRLF--B, and the one
    // followed by two more dashes ends the form. A false return may leave parts in the output that
    // were read before the fault, so the caller must not use them.
    const std::string boundary = HeaderParam(contentType, "boundary");
    if (boundary.empty() || boundary.size() > 200)
        return false;
    const std::string dash = "--" + boundary;
    const std::string delimiter = "\r\n" + dash;
    // The first delimiter may stand at the very start (no CRLF before it).
    size_t pos;
    // After this step, and after each part, pos stands just behind a delimiter. The two characters
    // there decide: dashes end the form, CRLF starts another part, anything else is malformed.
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
        // Only Content-Disposition is evaluated; other part headers are skipped. For the last
        // header line eol equals headersEnd, so line moves past it and the loop ends.
        while (line < headersEnd) {
            size_t eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > headersEnd)
                eol = headersEnd;
            std::string header(body.substr(line, eol - line));
            if (StartsWithI(header, "Content-Disposition:")) {
                std::string value = header.substr(std::strlen("Content-Disposition:"));
                name = HeaderParam(value, "name");
                // Kept apart from the name itself, because a file input sent without a choice has
                // filename="" and must still count as a file, not as a text field.
                hasFileName = value.find("filename=") != std::string::npos;
                fileName = HeaderParam(value, "filename");
            }
            line = eol + 2;
        }
        size_t start = headersEnd + 4;
        // The CRLF before the dashes belongs to the delimiter, not to the content, so a part
        // holding 1 yields exactly "1". A part that is never closed makes the whole form invalid.
        size_t end = body.find(delimiter, start);
        if (end == std::string::npos)
            return false;
        // A copy, so the results stay usable after the body's string or mapping is gone.
        std::string content(body.substr(start, end - start));
        if (hasFileName)
            files.push_back({name, fileName, std::move(content)});
        else
            fields.emplace_back(name, std::move(content));
        pos = end + delimiter.size();
    }
}

struct WebServer::Impl {
    WebSite& site;
    WebServerOptions opt;
    // Blocking handlers run here; the I/O thread never waits on them.
    std::unique_ptr<asio::thread_pool> pool;
    // One event loop per thread, each serving its share of the connections on its own (no
    // locks on the way of a request); their I/O objects end before them.
    struct Loop {
        // The hint says that one thread runs this context. Other threads may still post to it, as
        // the workers and closing connections do.
        std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
        // Kept-alive upstream connections of this loop, newest last.
        std::vector<std::pair<std::unique_ptr<beast::tcp_stream>, Clock::time_point>> idle;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::unique_ptr<tcp::acceptor> acceptor;        // on the first loop
    std::unique_ptr<asio::steady_timer> acceptWait; // wakes the accept loop when one closes
    // Set by Start before the loop threads exist and only read by them, so it needs no lock.
    tcp::endpoint upstream;
    // Guards perAddress and connections: Accept counts up on the first loop, while connections may
    // end on any loop.
    std::mutex countsM;
    std::map<std::string, int> perAddress;
    int connections = 0;
    std::atomic<bool> stopping{false};
    // Repeats the number of served connections as an atomic, so that Current can read it without
    // the mutex.
    std::atomic<int> connectionsNow{0};
    std::atomic<uint64_t> bodyBytes{0};
    // Jobs handed to the pool and not yet finished, waiting ones included; Own compares this with
    // threads plus maxQueued.
    std::atomic<int> jobs{0};

    Impl(WebSite& s, WebServerOptions o) : site(s), opt(std::move(o)) {}

    // Called from the coroutines of all loops, so opt.log has to cope with several threads at
    // once.
    void Log(const std::string& text) const {
        if (opt.log)
            opt.log(text);
        else
            std::fprintf(stderr, "winsvs: %s\n", text.c_str());
    }

    // Runs f on a worker; the coroutine resumes on the I/O thread with its result.
    template <typename F> auto OnWorker(F f) -> asio::awaitable<decltype(f())> {
        using R = decltype(f());
        // Remembers the executor of the calling connection. The result is posted back there,
        // because the stream and its buffers may be touched only on their own loop's thread.
        auto ex = co_await asio::this_coro::executor;
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, R)>(
            [this, &f, ex](auto handler) mutable {
                // Counted before the post, so that jobs still waiting in the pool's queue are seen
                // by the busy test in Own.
                ++jobs;
                // f is taken by reference: it lives in this coroutine's frame, which stays
                // suspended until the handler runs. An exception from f is carried over as a
                // pointer and thrown again at the caller's co_await. R must be
                // default-constructible, since an empty result travels along in that case.
                asio::post(*pool, [this, &f, ex, h = std::move(handler)]() mutable {
                    std::exception_ptr e;
                    R r{};
                    try {
                        r = f();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    --jobs;
                    asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable {
                        std::move(h)(e, std::move(r));
                    });
                });
            },
            asio::use_awaitable);
    }

    // ---- answers

    static http::response<http::string_body> Text(int status, const std::string& text) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = text + "\n";
        return res;
    }

    asio::awaitable<bool> Write(beast::tcp_stream& stream, http::response<http::string_body> res,
                                bool keep) {
        // Settles the Connection field and, through prepare_payload, the Content-Length from the
        // actual body. The return value tells the caller whether another request may follow: false
        // after a failed write, whatever keep says.
        res.keep_alive(keep);
        res.prepare_payload();
        stream.expires_after(milliseconds(opt.writeTimeoutMs));
        error_code ec;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && keep;
    }

    asio::awaitable<bool> WriteAnswer(beast::tcp_stream& stream, WebAnswer a, bool keep) {
        http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
        res.set(http::field::content_type, a.contentType);
        // insert adds a field where set would replace one, so several Set-Cookie entries all reach
        // the client.
        for (const auto& [k, v] : a.headers)
            res.insert(k, v);
        res.body() = std::move(a.body);
        co_return co_await Write(stream, std::move(res), keep);
    }

    // An answer before the body was read: the connection ends after it. What the client still
    // sends meanwhile is read and dropped for a moment, so that it sees the answer rather than
    // a reset.
    asio::awaitable<void> WriteAndClose(beast::tcp_stream& stream,
                                        http::response<http::string_body> res) {
        co_await Write(stream, std::move(res), false);
        error_code ec;
        // Closing only the sending side tells the client that the answer is complete while its own
        // data can still arrive. The deadline below is set once and not renewed, so draining ends
        // after 1000 ms in total, after 1 MiB, or when the client closes.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(milliseconds(1000));
        std::vector<char> sink(16 * 1024);
        for (size_t dropped = 0; dropped < (1u << 20);) {
            size_t n = co_await stream.async_read_some(
                asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            dropped += n;
        }
    }

    // ---- connections

    struct Counted {
        Impl& d;
        std::string address;
        // Runs however Serve ends, also when its suspended frame is destroyed. An address is
        // erased at 0, so the map does not grow with every client ever seen.
        ~Counted() {
            {
                std::lock_guard lock(d.countsM);
                if (--d.perAddress[address] <= 0)
                    d.perAddress.erase(address);
                --d.connections;
            }
            --d.connectionsNow;
            // The timer belongs to the first loop, so the cancel is posted there. That also closes
            // a gap: Accept tests the count and starts its wait without a pause, so a cancel
            // posted after the test can run only once the wait exists. During Stop nothing is
            // posted, as that loop may be gone already.
            if (!d.stopping)
                asio::post(*d.loops[0]->ioc, [&d = d] {
                    if (d.acceptWait)
                        d.acceptWait->cancel();
                });
        }
    };

    asio::awaitable<void> Accept() {
        for (size_t next = 0;; ++next) {
            error_code ec;
            int open;
            {
                std::lock_guard lock(countsM);
                open = connections;
            }
            if (open >= opt.maxConnections) {
                acceptWait->expires_at(asio::steady_timer::time_point::max());
                co_await acceptWait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (stopping)
                    co_return;
                continue;
            }
            Loop& loop = *loops[next % loops.size()];
            tcp::socket socket = co_await acceptor->async_accept(
                loop.ioc->get_executor(), asio::redirect_error(asio::use_awaitable, ec));
            if (stopping || ec == asio::error::operation_aborted)
                co_return;
            if (ec) {
                // Out of descriptors, for one: wait a moment instead of spinning.
                Log(std::string("accept: ") + ec.message());
                acceptWait->expires_after(milliseconds(100));
                co_await acceptWait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            NotInherited(socket.native_handle());
            std::string address = socket.remote_endpoint(ec).address().to_string();
            if (ec)
                continue;
            bool over;
            {
                std::lock_guard lock(countsM);
                over = perAddress[address] >= opt.maxConnectionsPerAddress;
                if (!over) {
                    ++perAddress[address];
                    ++connections;
                }
            }
            if (over) {
                asio::co_spawn(*loop.ioc, Busy(beast::tcp_stream(std::move(socket))),
                               asio::detached);
                continue;
            }
            ++connectionsNow;
            asio::co_spawn(*loop.ioc, Serve(beast::tcp_stream(std::move(socket)), address, loop),
                           asio::detached);
        }
    }

    asio::awaitable<void> Busy(beast::tcp_stream stream) {
        co_await WriteAndClose(
            stream, Text(503, "Too many connections from your address; close some and try again."));
    }

    // The target is cut at the question mark before decoding, so an escaped %3F stays part of the
    // path. "/a%20b?x=1+2" gives the path "/a b" and x = "1 2": a plus sign means a blank only in
    // the query. Form fields and files are added later by Own.
    WebRequest HeadOf(const http::request<http::empty_body>& req, const std::string& address) {
        WebRequest wr;
        wr.method = std::string(req.method_string());
        std::string_view target = req.target();
        size_t q = target.find('?');
        wr.path = DecodeUrl(target.substr(0, q), false);
        if (q != std::string_view::npos)
            wr.query = ParseQueryText(std::string(target.substr(q + 1)));
        // A client may send several Cookie fields; their pairs are joined in the order they
        // arrived.
        for (auto it = req.find(http::field::cookie);
             it != req.end() && it->name() == http::field::cookie; ++it)
            for (auto& c : ParseCookies(std::string(it->value())))
                wr.cookies.push_back(std::move(c));
        wr.remoteAddr = address;
        wr.host = std::string(req[http::field::host]);
        if (req.method() == http::verb::get)
            wr.range = std::string(req[http::field::range]);
        return wr;
    }

    asio::awaitable<void> Serve(beast::tcp_stream stream, std::string address, Loop& loop) {
        Counted counted{*this, address};
        error_code ec;
        stream.socket().set_option(tcp::no_delay(true), ec);
        beast::flat_buffer buffer;
        for (int served = 0;;) {
            // The next request's first byte comes within the idle limit; its whole head within
            // the head's deadline, counted from the connection's start for the first request
            // and from the first byte for the next ones.
            auto deadline = Clock::now() + milliseconds(opt.headTimeoutMs);
            if (buffer.size() == 0) {
                stream.expires_at(
                    std::min(deadline, Clock::now() + milliseconds(opt.keepAliveTimeoutMs)));
                size_t n = co_await stream.async_read_some(
                    buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                buffer.commit(n);
                if (served > 0)
                    deadline = Clock::now() + milliseconds(opt.headTimeoutMs);
            }
            stream.expires_at(deadline);
            http::request_parser<http::empty_body> head;
            head.header_limit(static_cast<std::uint32_t>(
                std::min<size_t>(opt.maxHeadBytes, std::numeric_limits<std::uint32_t>::max())));
            // The body's limit is the route's, applied once the route is known.
            head.body_limit(std::numeric_limits<std::uint64_t>::max());
            co_await http::async_read_header(stream, buffer, head,
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::header_limit) {
                co_await WriteAndClose(stream, Text(431, "Request header fields too large"));
                break;
            }
            if (HttpParseError(ec)) {
                co_await WriteAndClose(stream, Text(400, "Bad request"));
                break;
            }
            if (ec) // the deadline passed, or the client left
                break;
            const auto& req = head.get();
            if (static_cast<size_t>(std::distance(req.begin(), req.end())) > opt.maxHeadFields) {
                co_await WriteAndClose(stream, Text(431, "Request header fields too large"));
                break;
            }
            // Framing the parser lets pass but a web server behind may read otherwise.
            auto te = req.find(http::field::transfer_encoding);
            if (te != req.end() && (!IEquals(Trim(std::string(te->value())), "chunked") ||
                                    req.count(http::field::transfer_encoding) > 1 ||
                                    req.count(http::field::content_length) > 0)) {
                co_await WriteAndClose(stream, Text(400, "Bad request: unsupported framing"));
                break;
            }
            if (HasBody(head))
                QuickAck(stream);
            ++served;
            const bool keep = req.keep_alive() && served < std::max(1, opt.keepAliveMax);
            WebRequest wr = HeadOf(req, address);
            bool again;
            if (const Route* route = site.Match(wr))
                again = co_await Own(stream, buffer, head, *route, std::move(wr), keep);
            else
                again = co_await Forward(stream, buffer, head, address, keep, loop);
            if (!again)
                break;
        }
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
    }

    // Acknowledged at once, not after the usual 40 ms: a client that sends a request's head
    // and body in two writes without TCP_NODELAY holds the body until then.
    static void QuickAck(beast::tcp_stream& stream) {
        int one = 1;
        ::setsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    static bool HasBody(const http::request_parser<http::empty_body>& head) {
        // A Content-Length of 0 counts as no body. The answer decides whether the connection can
        // stay open after an early reply and whether a request may be repeated.
        return head.chunked() || (head.content_length() && *head.content_length() > 0);
    }

    static bool ExpectsContinue(const http::request<http::empty_body>& req) {
        return IEquals(Trim(std::string(req[http::field::expect])), "100-continue");
    }

    asio::awaitable<bool> Continue(beast::tcp_stream& stream) {
        http::response<http::empty_body> res{http::status::continue_, 11};
        stream.expires_after(milliseconds(opt.writeTimeoutMs));
        error_code ec;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // The body's deadline: a base time plus its size at the least rate.
    Clock::time_point BodyDeadline(uint64_t bytes) const {
        // A rate of 0 would divide by zero, so at least 1 is used. For instance, 5,000,000 bytes
        // at 50,000 per second add 100,000 ms to the base time. Callers without a Content-Length
        // pass the largest size allowed.
        const uint64_t rate = std::max<size_t>(1, opt.bodyMinBytesPerSecond);
        return Clock::now() + milliseconds(opt.bodyTimeoutMs) + milliseconds(bytes * 1000 / rate);
    }

    // ---- the site's own requests

    // The fields of a form body; false when a multipart body is malformed.
    static bool ReadForm(const std::string& contentType, std::string_view body, WebRequest& wr) {
        if (StartsWithI(contentType, "application/x-www-form-urlencoded"))
            wr.fields = ParseQueryText(std::string(body));
        else if (StartsWithI(contentType, "multipart/form-data"))
            return ParseMultipart(contentType, body, wr.fields, wr.files);
        return true;
    }

    asio::awaitable<bool> Own(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::empty_body>& head, const Route& route,
                              WebRequest wr, bool keep) {
        const bool hasBody = HasBody(head);
        if (jobs.load() >= opt.threads + opt.maxQueued) {
            co_await WriteAndClose(stream, Text(503, "The server is busy; try again in a moment."));
            co_return false;
        }
        const bool toFile = route.body == BodyMode::File;
        const size_t limit =
            std::min(route.maxBody, toFile ? opt.maxTemplateBodyBytes : opt.maxBodyBytes);
        const std::string contentType(head.get()[http::field::content_type]);
        // No body, or all of a small one came with the head: nothing is left to read, so the
        // check and the handler take one turn on a worker instead of two.
        if (!toFile && !head.chunked() && head.content_length().value_or(0) <= limit &&
            head.content_length().value_or(0) <= buffer.size())
            co_return co_await OwnAtOnce(stream, buffer, head, route, std::move(wr), keep,
                                         contentType);
        // Refused before any body byte is read.
        std::optional<WebAnswer> refused = co_await OnWorker([&] { return site.Admit(route, wr); });
        if (refused) {
            if (!hasBody)
                co_return co_await WriteAnswer(stream, std::move(*refused), keep);
            http::response<http::string_body> res{static_cast<http::status>(refused->status), 11};
            res.set(http::field::content_type, refused->contentType);
            for (const auto& [k, v] : refused->headers)
                res.insert(k, v);
            res.body() = std::move(refused->body);
            co_await WriteAndClose(stream, std::move(res));
            co_return false;
        }
        if (head.content_length() && *head.content_length() > limit) {
            co_await WriteAndClose(stream, Text(413, "Request body too large"));
            co_return false;
        }
        if (hasBody && ExpectsContinue(head.get()) && !co_await Continue(stream))
            co_return false;
        stream.expires_at(BodyDeadline(head.content_length().value_or(limit)));
        // The parser reads as much as the buffer holds: a large body in large steps. Given back
        // after, as the connection may stay idle a long while.
        const bool large = hasBody && head.content_length().value_or(kPiece) >= kPiece;
        if (large)
            buffer.reserve(kPiece);
        error_code ec;
        std::string body;
        TempFile temp;
        if (!toFile) {
            http::request_parser<http::string_body> p(std::move(head));
            p.body_limit(limit);
            if (!p.is_done())
                co_await http::async_read(stream, buffer, p,
                                          asio::redirect_error(asio::use_awaitable, ec));
            body = std::move(p.get().body());
            bodyBytes += body.size();
        } else {
            if (!temp.Create(opt.tempDir)) {
                Log("cannot create a temporary file for a request body: " +
                    std::string(std::strerror(errno)));
                co_await WriteAndClose(stream, Text(500, "Internal server error"));
                co_return false;
            }
            http::request_parser<http::file_body> p(std::move(head));
            p.body_limit(limit);
            p.get().body().open(temp.path.c_str(), beast::file_mode::write, ec);
            if (!ec && !p.is_done())
                co_await http::async_read(stream, buffer, p,
                                          asio::redirect_error(asio::use_awaitable, ec));
            p.get().body().close();
            std::error_code sizeError;
            bodyBytes += std::filesystem::file_size(temp.path, sizeError);
            wr.bodyFile = temp.path;
        }
        if (large)
            buffer.shrink_to_fit();
        if (ec == http::error::body_limit) {
            co_await WriteAndClose(stream, Text(413, "Request body too large"));
            co_return false;
        }
        if (HttpParseError(ec)) {
            co_await WriteAndClose(stream, Text(400, "Bad request"));
            co_return false;
        }
        if (ec)
            co_return false; // the deadline passed, or the client left
        bool formOk;
        if (toFile) {
            MappedFile mapped(temp.path);
            formOk = ReadForm(contentType, mapped.View(), wr);
        } else {
            formOk = ReadForm(contentType, body, wr);
        }
        if (!formOk)
            co_return co_await Write(stream, Text(400, "Malformed multipart form"), keep);
        body = std::string();
        WebAnswer answer = co_await OnWorker([&] { return site.Run(route, wr); });
        if (!co_await Hold(route, wr, answer))
            co_return false;
        wr = WebRequest();
        co_return co_await WriteAnswer(stream, std::move(answer), keep);
    }

    // A long poll: held here between its runs, so that a waiting page keeps no worker. false
    // when the server stops during a wait.
    asio::awaitable<bool> Hold(const Route& route, WebRequest& wr, WebAnswer& answer) {
        if (answer.againAfterMs <= 0)
            co_return true;
        const auto heldSince = Clock::now();
        const auto holdEnd = heldSince + milliseconds(std::max(0, opt.maxHoldMs));
        asio::steady_timer wait(co_await asio::this_coro::executor);
        error_code ec;
        while (answer.againAfterMs > 0 && !stopping) {
            const auto next = Clock::now() + milliseconds(answer.againAfterMs);
            if (next >= holdEnd)
                break;
            wait.expires_at(next);
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (stopping)
                co_return false;
            wr.heldMs = std::chrono::duration_cast<milliseconds>(Clock::now() - heldSince).count();
            answer = co_await OnWorker([&] { return site.Run(route, wr); });
        }
        co_return true;
    }

    // A request whose body, if any, is in the buffer already.
    asio::awaitable<bool> OwnAtOnce(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head,
                                    const Route& route, WebRequest wr, bool keep,
                                    const std::string& contentType) {
        std::string body;
        if (!head.is_done()) {
            http::request_parser<http::string_body> p(std::move(head));
            error_code ec;
            // Parsed from the buffer; nothing is read from the client.
            co_await http::async_read(stream, buffer, p,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_await WriteAndClose(stream, Text(400, "Bad request"));
                co_return false;
            }
            body = std::move(p.get().body());
        }
        struct Outcome {
            std::optional<WebAnswer> refused;
            bool malformed = false;
            WebAnswer answer;
        };
        Outcome outcome = co_await OnWorker([&] {
            Outcome o;
            if ((o.refused = site.Admit(route, wr)))
                return o;
            bodyBytes += body.size();
            if (!ReadForm(contentType, body, wr)) {
                o.malformed = true;
                return o;
            }
            o.answer = site.Run(route, wr);
            return o;
        });
        if (!outcome.refused && !outcome.malformed && !co_await Hold(route, wr, outcome.answer))
            co_return false;
        wr = WebRequest();
        if (outcome.malformed)
            co_return co_await Write(stream, Text(400, "Malformed multipart form"), keep);
        co_return co_await WriteAnswer(
            stream, std::move(outcome.refused ? *outcome.refused : outcome.answer), keep);
    }

    // ---- everything else goes to the web server behind

    std::unique_ptr<beast::tcp_stream> TakeUpstream(Loop& loop) {
        const auto now = Clock::now();
        // Takes the newest connection first, as it is the least likely to have been closed by the
        // other side. Those past the keep-alive time are dropped on the way. is_open tells only of
        // this side; a remote close shows up as an error in Forward, which then tries once more.
        while (!loop.idle.empty()) {
            auto [up, since] = std::move(loop.idle.back());
            loop.idle.pop_back();
            // A structured binding is not moved implicitly on return, hence the explicit move of a
            // pointer that cannot be copied.
            if (now - since < milliseconds(opt.upstreamKeepAliveMs) && up->socket().is_open())
                return std::move(up);
        }
        return nullptr;
    }

    void GiveUpstream(Loop& loop, std::unique_ptr<beast::tcp_stream> up) {
        // A connection that is not taken in is closed when the pointer goes out of scope. No lock
        // is needed, since idle is used only on its own loop while the server runs.
        if (stopping || loop.idle.size() >= static_cast<size_t>(std::max(1, opt.threads)))
            return;
        loop.idle.emplace_back(std::move(up), Clock::now());
    }

    asio::awaitable<bool> BadGateway(beast::tcp_stream& stream, const std::string& what,
                                     const std::string& target, bool keep) {
        // The cause goes to the log, the client gets a general text. Used only for requests
        // without a body, since keep may leave the connection open.
        Log("upstream " + opt.upstreamHost + ":" + std::to_string(opt.upstreamPort) + " for " +
            target + ": " + what);
        co_return co_await Write(stream, Text(502, "Bad gateway: the web server does not answer"),
                                 keep);
    }

    // One side of a relayed body and the time limit of each of its steps.
    struct Leg {
        beast::tcp_stream& stream;
        std::optional<Clock::time_point> until; // a deadline for the whole body, or
        milliseconds idle{0};                   // the longest silence of one step
        void Arm() const {
            if (until)
                stream.expires_at(*until);
            else
                stream.expires_after(idle);
        }
    };
    enum class Relayed { Done, SourceFailed, DestinationFailed };

    // The rest of a body of known length passed on as it comes, its framing untouched, a
    // piece at a time through `scratch`: the source is read only as fast as the destination
    // takes it, and never past the body.
    static asio::awaitable<Relayed> Relay(const Leg& from, const Leg& to, uint64_t length,
                                          beast::flat_buffer& scratch, error_code& ec) {
        while (length > 0) {
            from.Arm();
            const size_t n = co_await from.stream.async_read_some(
                scratch.prepare(static_cast<size_t>(std::min<uint64_t>(kPiece, length))),
                asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return Relayed::SourceFailed;
            scratch.commit(n);
            to.Arm();
            co_await asio::async_write(to.stream, scratch.data(),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return Relayed::DestinationFailed;
            scratch.consume(n);
            length -= n;
        }
        co_return Relayed::Done;
    }

    // A chunked body's next piece for the serializer, from what the parser put into `piece`;
    // false when it brought no byte and more is to come. Such a piece must not go out: as an
    // empty chunk it would end the body, and the other side would read what follows as the
    // next message.
    static bool NextPiece(http::buffer_body::value_type& body, std::vector<char>& piece,
                          bool done) {
        const size_t got = piece.size() - body.size;
        body.size = got;
        body.data = got > 0 ? piece.data() : nullptr;
        body.more = !done;
        return got > 0 || done;
    }

    // A head with as much of its body of known length as `held` has, in one write; returns
    // how many body bytes went with it.
    template <bool isRequest>
    static asio::awaitable<uint64_t>
    WriteHead(beast::tcp_stream& to, http::message<isRequest, http::buffer_body>& m,
              beast::flat_buffer& held, uint64_t length, error_code& ec) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(held.size(), length));
        m.body().data = n > 0 ? const_cast<void*>(held.cdata().data()) : nullptr;
        m.body().size = n;
        m.body().more = n < length;
        http::serializer<isRequest, http::buffer_body> sr(m);
        // Without bytes at hand but with more to come, the serializer would stop before the
        // head.
        if (n == 0 && length > 0)
            co_await http::async_write_header(to, sr,
                                              asio::redirect_error(asio::use_awaitable, ec));
        else
            co_await http::async_write(to, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer)
            ec = {};
        held.consume(n);
        co_return n;
    }

    asio::awaitable<bool> Forward(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& head,
                                  const std::string& address, bool keep, Loop& loop) {
        const bool hasBody = HasBody(head);
        if (head.content_length() && *head.content_length() > opt.maxBodyBytes) {
            co_await WriteAndClose(stream, Text(413, "Request body too large"));
            co_return false;
        }
        const bool expectContinue = hasBody && ExpectsContinue(head.get());
        const auto bodyDeadline = BodyDeadline(head.content_length().value_or(opt.maxBodyBytes));
        http::request_parser<http::buffer_body> p(std::move(head));
        p.body_limit(opt.maxBodyBytes);
        auto& req = p.get();
        const std::string target(req.target());
        const http::verb method = req.method();
        const std::string forwardedFor(req["X-Forwarded-For"]);
        DropHopByHop(req);
        req.set("X-Forwarded-For", forwardedFor.empty() ? address : forwardedFor + ", " + address);
        // Compressed answers would need their own handling of ranges; ask for plain bytes.
        req.set(http::field::accept_encoding, "identity");
        req.keep_alive(true);
        const milliseconds upIdle(opt.upstreamIdleTimeoutMs);

        // A kept-alive upstream connection may have been closed by the upstream just now; a
        // request that is safe to repeat then goes once more on a new connection. Others
        // never take a kept one: whether they arrived cannot be known.
        const bool repeatable =
            !hasBody && (method == http::verb::get || method == http::verb::head ||
                         method == http::verb::options);
        std::vector<char> piece; // for chunked bodies, which are framed anew
        std::unique_ptr<beast::tcp_stream> up;
        // Holds the answer's head and then each piece of its body.
        beast::flat_buffer upBuffer;
        upBuffer.reserve(kPiece);
        std::optional<http::response_parser<http::buffer_body>> answer;
        error_code ec;
        for (int attempt = 0;; ++attempt) {
            up = repeatable && attempt == 0 ? TakeUpstream(loop) : nullptr;
            const bool reused = up != nullptr;
            if (!up) {
                up = std::make_unique<beast::tcp_stream>(*loop.ioc);
                up->socket().open(upstream.protocol(), ec);
                if (!ec)
                    NotInherited(up->socket().native_handle());
                up->expires_after(milliseconds(opt.upstreamConnectTimeoutMs));
                if (!ec)
                    co_await up->async_connect(upstream,
                                               asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    if (hasBody) {
                        co_await WriteAndClose(stream,
                                               Text(502, "Bad gateway: the web server does not "
                                                         "answer"));
                        Log("upstream for " + target + ": " + ec.message());
                        co_return false;
                    }
                    co_return co_await BadGateway(stream, ec.message(), target, keep);
                }
                up->socket().set_option(tcp::no_delay(true), ec);
            }
            if (expectContinue && !co_await Continue(stream))
                co_return false;
            up->expires_after(upIdle);
            if (!p.chunked()) {
                const uint64_t length = hasBody ? *p.content_length() : 0;
                const uint64_t sent = co_await WriteHead(*up, req, buffer, length, ec);
                if (!ec && sent < length) {
                    const Relayed r = co_await Relay({stream, bodyDeadline}, {*up, {}, upIdle},
                                                     length - sent, upBuffer, ec);
                    if (r == Relayed::SourceFailed)
                        co_return false; // the client broke off or was too slow
                }
            }
            // A chunked body, piece by piece: the client is read only as fast as the upstream
            // takes it.
            http::request_serializer<http::buffer_body> sr(req);
            if (p.chunked())
                co_await http::async_write_header(*up, sr,
                                                  asio::redirect_error(asio::use_awaitable, ec));
            while (!ec && p.chunked() && !sr.is_done()) {
                if (!p.is_done()) {
                    piece.resize(kPiece);
                    req.body().data = piece.data();
                    req.body().size = piece.size();
                    stream.expires_at(bodyDeadline);
                    error_code rec;
                    co_await http::async_read(stream, buffer, p,
                                              asio::redirect_error(asio::use_awaitable, rec));
                    if (rec == http::error::need_buffer)
                        rec = {};
                    if (rec == http::error::body_limit) {
                        co_await WriteAndClose(stream, Text(413, "Request body too large"));
                        co_return false;
                    }
                    if (rec)
                        co_return false; // the client broke off or was too slow
                    if (!NextPiece(req.body(), piece, p.is_done()))
                        continue;
                } else {
                    req.body().data = nullptr;
                    req.body().size = 0;
                    req.body().more = false;
                }
                up->expires_after(upIdle);
                co_await http::async_write(*up, sr, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::need_buffer)
                    ec = {};
            }
            if (!ec) {
                auto& rp = answer.emplace();
                rp.header_limit(64 * 1024);
                rp.body_limit(std::numeric_limits<std::uint64_t>::max());
                if (method == http::verb::head)
                    rp.skip(true);
                upBuffer.consume(upBuffer.size());
                up->expires_after(upIdle);
                co_await http::async_read_header(*up, upBuffer, rp,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            }
            if (!ec)
                break;
            if (reused)
                continue;
            if (hasBody) {
                Log("upstream for " + target + ": " + ec.message());
                co_await WriteAndClose(stream,
                                       Text(502, "Bad gateway: the web server does not answer"));
                co_return false;
            }
            co_return co_await BadGateway(stream, ec.message(), target, keep);
        }

        auto& rp = *answer;
        auto& res = rp.get();
        const bool upstreamKeeps = res.keep_alive();
        DropHopByHop(res);
        res.keep_alive(keep);
        const milliseconds clientStall(opt.writeTimeoutMs);
        stream.expires_after(clientStall);
        bool complete = rp.is_done() || method == http::verb::head;
        if (complete || (!rp.chunked() && rp.content_length())) {
            // The common case, a body of known length: its bytes go on as they come.
            const uint64_t length = complete ? 0 : *rp.content_length();
            const uint64_t sent = co_await WriteHead(stream, res, upBuffer, length, ec);
            if (ec)
                co_return false;
            if (sent < length) {
                const Relayed r = co_await Relay({*up, {}, upIdle}, {stream, {}, clientStall},
                                                 length - sent, upBuffer, ec);
                if (r == Relayed::SourceFailed)
                    Log("upstream broke off the answer to " + target + ": " + ec.message());
                if (r != Relayed::Done)
                    co_return false; // the client sees the answer cut short
            }
            complete = true;
        }
        // Chunked, or up to the upstream's close: piece by piece through the parser, framed
        // anew; the upstream is read only as fast as the client takes it.
        http::response_serializer<http::buffer_body> rs(res);
        if (!complete) {
            co_await http::async_write_header(stream, rs,
                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return false;
        }
        while (!complete && !rs.is_done()) {
            if (!rp.is_done()) {
                piece.resize(kPiece);
                res.body().data = piece.data();
                res.body().size = piece.size();
                up->expires_after(upIdle);
                co_await http::async_read(*up, upBuffer, rp,
                                          asio::redirect_error(asio::use_awaitable, ec));
                if (ec == http::error::need_buffer)
                    ec = {};
                if (ec) {
                    Log("upstream broke off the answer to " + target + ": " + ec.message());
                    co_return false; // the client sees the answer cut short
                }
                if (!NextPiece(res.body(), piece, rp.is_done()))
                    continue;
            } else {
                res.body().data = nullptr;
                res.body().size = 0;
                res.body().more = false;
            }
            stream.expires_after(milliseconds(opt.writeTimeoutMs));
            co_await http::async_write(stream, rs, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
                co_return false;
        }
        if (upstreamKeeps && (complete || rp.is_done()) && upBuffer.size() == 0)
            GiveUpstream(loop, std::move(up));
        co_return keep;
    }
};

WebServer::WebServer(WebSite& site, WebServerOptions options)
    : impl_(std::make_unique<Impl>(site, std::move(options))) {}

// Stop does nothing if the server never started or was stopped before, so it can be called here in
// any case.
WebServer::~WebServer() {
    Stop();
}

void WebServer::Start() {
    Impl& d = *impl_;
    const WebServerOptions& o = d.opt;
    const std::string where = o.address + ":" + std::to_string(o.port);
    error_code ec;
    auto listenAt = asio::ip::make_address(o.address, ec);
    if (ec)
        throw SiteError("cannot listen on " + where + ": " + ec.message());
    auto upstreamAt = asio::ip::make_address(o.upstreamHost, ec);
    if (ec)
        throw SiteError("upstream " + o.upstreamHost + ": " + ec.message());
    d.upstream = tcp::endpoint(upstreamAt, static_cast<unsigned short>(o.upstreamPort));
    d.stopping = false;
    const int loops = o.ioThreads > 0
                          ? o.ioThreads
                          : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (int i = 0; i < loops; ++i)
        d.loops.push_back(std::make_unique<Impl::Loop>());
    // SO_REUSEADDR only: SO_REUSEPORT would let another program of the same account bind the
    // port beside us.
    d.acceptor = std::make_unique<tcp::acceptor>(*d.loops[0]->ioc);
    tcp::endpoint at(listenAt, static_cast<unsigned short>(o.port));
    d.acceptor->open(at.protocol(), ec);
    if (!ec)
        NotInherited(d.acceptor->native_handle());
    if (!ec)
        d.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        d.acceptor->bind(at, ec);
    if (!ec)
        d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        d.acceptor.reset();
        d.loops.clear();
        throw SiteError("cannot listen on " + where + ": " + ec.message());
    }
    port_ = d.acceptor->local_endpoint().port();
    d.acceptWait = std::make_unique<asio::steady_timer>(*d.loops[0]->ioc);
    d.pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, o.threads)));
    asio::co_spawn(*d.loops[0]->ioc, d.Accept(), asio::detached);
    for (auto& loop : d.loops) {
        // Runs until stopped, also while no connection is open.
        loop->thread = std::thread([ioc = loop->ioc.get()] {
            auto work = asio::make_work_guard(*ioc);
            ioc->run();
        });
    }
}

// Must not be called from a loop or a handler, as it joins those threads. The order matters: first
// no thread may run coroutines, then the workers end, then the I/O objects go, and the contexts go
// last.
void WebServer::Stop() {
    Impl& d = *impl_;
    if (d.loops.empty())
        return;
    d.stopping = true;
    // run returns in each thread, while suspended coroutines stay where they are until their
    // context is destroyed below.
    for (auto& loop : d.loops)
        loop->ioc->stop();
    for (auto& loop : d.loops)
        loop->thread.join();
    // Handlers still at work finish; what they hand back is dropped with the loops below.
    d.pool->stop();
    // Joined while the contexts still exist, because a worker that finishes now posts its result
    // to one of them.
    d.pool->join();
    d.pool.reset();
    // These streams refer to their loop's context and have to be closed before it is destroyed.
    for (auto& loop : d.loops)
        loop->idle.clear();
    d.acceptWait.reset();
    d.acceptor.reset();
    // Ends every connection still open (their coroutines go with their loops).
    for (auto& loop : d.loops)
        loop->ioc.reset();
    // Cleared only after all contexts are gone, since the coroutines destroyed with them still
    // hold references to their Loop objects.
    d.loops.clear();
    std::lock_guard lock(d.countsM);
    d.perAddress.clear();
    d.connections = 0;
}

WebServer::Stats WebServer::Current() const {
    // Two separate reads, so the numbers need not belong to the same instant. Only bodies of the
    // site's own requests are in the byte total, not forwarded ones.
    return {impl_->connectionsNow.load(), impl_->bodyBytes.load()};
}

} // namespace site
