/*
 * Drives a headless Chromium from a test over two pipes that carry JSON messages, each ended by a
 * zero byte. The constructor starts the process and attaches to one page, and the session it gets
 * there is what later page commands run in. Commands go out through Write and every answer comes
 * in through Read, which cuts the byte stream into messages. Replies and events share that stream,
 * so events met while waiting for something else are queued in events_, where WaitEvent and
 * TakeEvents look for them. Failures and timeouts surface as std::runtime_error.
 */
#include "Browser.h"

#include "ChildRun.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace th::test {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Collects 6 bits per character and emits a byte once 8 are there; bits is the count held minus 8.
// For "TWFu", T (19) leaves bits at -2, then W (22) makes value 1238 and bits 4, and 1238 >> 4 is
// 77, 'M'. Old high bits may overflow out of value, since at most the low 12 are still needed.
std::string Base64Decode(const std::string& in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (char c : in) {
        size_t at = chars.find(c);
        if (at == std::string::npos)
            continue; // padding and line breaks
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((value >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

} // namespace

Browser::Browser(std::string artefactDir, int timeoutMs, std::vector<std::string> extraArgs)
    : artefactDir_(std::move(artefactDir)), timeoutMs_(timeoutMs) {
    fs::create_directories(artefactDir_);
    char tmpl[] = "/tmp/th-browser-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("no temporary folder for the browser profile");
    profileDir_ = tmpl;
    int in[2], out[2]; // in: we write, the browser reads fd 3; out: the browser writes fd 4
    // Close-on-exec keeps these descriptors out of the browser; the copies dup2 makes on 3 and 4
    // do not inherit the flag and so survive execvp.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string log = profileDir_ + "/chromium.log";
    // Built before the fork: the child only calls what is safe between fork and exec.
    const std::string profile = "--user-data-dir=" + profileDir_;
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--mute-audio",
                                     profile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.insert(args.end(), {"--remote-debugging-pipe", "about:blank"});
    // The pointers lead into the strings of args, so args must not change from here until execvp.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The pipe ends may sit on 3 or 4 themselves: move them out of the way first.
        int r = fcntl(in[0], F_DUPFD, 10), w = fcntl(out[1], F_DUPFD, 10);
        dup2(r, 3);
        dup2(w, 4);
        int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execvp(argv[0], argv.data());
        // Reached only if execvp failed; _exit leaves the test's exit handlers and unflushed stdio
        // buffers, copied by fork, alone.
        _exit(127);
    }
    // The parent gives up the browser's ends; if it kept out[1] open, Read would never see end of
    // file when the browser dies.
    close(in[0]);
    close(out[1]);
    toBrowser_ = in[1];
    fromBrowser_ = out[0];
    if (pid_ < 0)
        throw std::runtime_error("cannot start chromium");
    // No session exists yet, so these two go to the browser itself. With "flatten", the page's
    // messages then travel on the same pipe, marked by their sessionId.
    json target = Command("Target.createTarget", {{"url", "about:blank"}}, true);
    json attached = Command("Target.attachToTarget",
                            {{"targetId", target["targetId"]}, {"flatten", true}}, true);
    session_ = attached["sessionId"].get<std::string>();
    // Without Page.enable no load events arrive, and Navigate would wait in vain.
    Command("Page.enable");
    Command("Runtime.enable");
}

Browser::~Browser() {
    if (toBrowser_ >= 0) {
        // Write throws when the pipe is closed or stays full, and an exception must not leave a
        // destructor.
        try {
            Write({{"id", nextId_++}, {"method", "Browser.close"}});
        } catch (...) {
        }
        close(toBrowser_);
    }
    if (fromBrowser_ >= 0)
        close(fromBrowser_);
    StopProcess(pid_, 10000);
    std::error_code ec;
    // Comes after StopProcess because the browser writes to this folder while it runs;
    // chromium.log goes with it. Errors land in ec instead of being thrown.
    fs::remove_all(profileDir_, ec);
}

void Browser::Write(const json& message) {
    // dump() escapes control characters inside strings, so the zero byte can only mean the end of
    // a message.
    std::string data = message.dump() + '\0';
    size_t done = 0;
    while (done < data.size()) {
        pollfd p{toBrowser_, POLLOUT, 0};
        if (poll(&p, 1, timeoutMs_) <= 0)
            throw std::runtime_error("the browser does not take commands");
        ssize_t n = write(toBrowser_, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("the browser's pipe closed");
        // A pipe may take just part of a long message; the loop goes on from there, with a fresh
        // time limit for each round.
        done += static_cast<size_t>(n);
    }
}

// Returns one message. One read can bring several messages or a fragment, so the rest stays in
// buffer_ for the next call, and a complete message already there is returned even if the time is
// up.
json Browser::Read(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            json j = json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            return j;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fromBrowser_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            throw std::runtime_error("no answer from the browser in time");
        char buf[65536];
        ssize_t n = read(fromBrowser_, buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("the browser ended");
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

// Sends a command and reads until the reply with the same id comes; events passed on the way are
// queued, replies to other ids are dropped. A null params, such as the {} from SetLanguage, is
// sent as an empty object.
json Browser::Command(const std::string& method, const json& params, bool sessionLess) {
    int id = nextId_++;
    json message{
        {"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionLess)
        message["sessionId"] = session_;
    Write(message);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        json j = Read(static_cast<int>(std::max<int64_t>(left, 1)));
        if (j.contains("id") && j["id"] == id) {
            if (j.contains("error"))
                throw std::runtime_error(method + ": " + j["error"].dump());
            return j.value("result", json::object());
        }
        if (j.contains("method"))
            events_.push_back(std::move(j));
    }
}

json Browser::WaitEvent(const std::string& method) {
    // The event may have come in while Command was waiting for its reply, so the queue is searched
    // first, oldest entry first.
    for (auto it = events_.begin(); it != events_.end(); ++it)
        if ((*it)["method"] == method) {
            json j = *it;
            events_.erase(it);
            return j;
        }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            throw std::runtime_error("no " + method + " in time");
        json j = Read(static_cast<int>(left));
        if (j.value("method", "") == method)
            return j;
        if (j.contains("method"))
            events_.push_back(std::move(j));
    }
}

// Touches only the queue and reads nothing from the pipe.
void Browser::DropEvents(const std::string& method) {
    std::erase_if(events_, [&](const json& e) { return e.value("method", "") == method; });
}

std::vector<json> Browser::TakeEvents(const std::string& method) {
    for (;;) {
        pollfd p{fromBrowser_, POLLIN, 0};
        // A zero timeout makes poll just look, so the loop ends once no complete message is
        // buffered and the pipe is empty. If only part of a message has come, Read waits for the
        // rest.
        if (buffer_.find('\0') == std::string::npos && poll(&p, 1, 0) <= 0)
            break;
        json j = Read(timeoutMs_);
        if (j.contains("method"))
            events_.push_back(std::move(j));
    }
    std::vector<json> out;
    for (auto it = events_.begin(); it != events_.end();)
        if ((*it)["method"] == method) {
            out.push_back(std::move(*it));
            it = events_.erase(it);
        } else {
            ++it;
        }
    return out;
}

void Browser::Navigate(const std::string& url) {
    // A load event left from an earlier page would end the wait below at once.
    DropEvents("Page.loadEventFired");
    json r = Command("Page.navigate", {{"url", url}});
    // A failed load, such as a refused connection, comes back as a successful reply with
    // errorText, so Command does not throw for it.
    if (r.contains("errorText"))
        throw std::runtime_error("navigation to " + url + " failed: " + r["errorText"].dump());
    WaitEvent("Page.loadEventFired");
}

// Waits for a promise to settle and returns the value itself as JSON; an expression that yields
// undefined gives null.
json Browser::Eval(const std::string& expression) {
    json r = Command("Runtime.evaluate",
                     {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    // A script exception also arrives inside a successful reply and has to be looked for here.
    if (r.contains("exceptionDetails")) {
        const json& d = r["exceptionDetails"];
        std::string text =
            d.contains("exception") ? d["exception"].value("description", "") : d.value("text", "");
        throw std::runtime_error("page script failed: " + text + "\nin: " + expression);
    }
    return r["result"].value("value", json());
}

// The expression must make the page load, for instance by submitting a form; otherwise WaitEvent
// throws when the time is up.
void Browser::EvalAndWaitLoad(const std::string& expression) {
    DropEvents("Page.loadEventFired");
    Eval(expression);
    WaitEvent("Page.loadEventFired");
}

void Browser::SetFiles(const std::string& selector, const std::vector<std::string>& paths) {
    // Leaving out returnByValue yields a handle to the element, which the file command needs; no
    // match gives null, which has no objectId. Dumping the selector as JSON quotes it for the
    // script: input[name="f"] becomes "input[name=\"f\"]".
    json r = Command("Runtime.evaluate",
                     {{"expression", "document.querySelector(" + json(selector).dump() + ")"}});
    if (!r["result"].contains("objectId"))
        throw std::runtime_error("no element " + selector);
    Command("DOM.setFileInputFiles", {{"files", paths}, {"objectId", r["result"]["objectId"]}});
}

void Browser::SetLanguage(const std::string& languages) {
    // The override command requires a user agent, so the browser's current one is read and passed
    // back unchanged.
    json v = Command("Browser.getVersion", {}, true);
    Command("Emulation.setUserAgentOverride",
            {{"userAgent", v["userAgent"]}, {"acceptLanguage", languages}});
}

std::string Browser::Screenshot(const std::string& name) {
    json r =
        Command("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    std::string path = artefactDir_ + "/" + name + ".png";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned. A second shot with the same name replaces the first.
    std::ofstream(path, std::ios::binary) << Base64Decode(r["data"].get<std::string>());
    return path;
}

} // namespace th::test
