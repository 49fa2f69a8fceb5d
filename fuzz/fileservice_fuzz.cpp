// libFuzzer entry: the file service's exchange from a client that sends what the input says,
// against an in-process service on loopback. The first byte splits the rest into what goes
// before the token's verdict (the token) and after it (size and content). Every connection
// must end with exactly one outcome, the verdicts must be bytes 0 or 1, and a stored file
// must hold exactly the declared size.
#include "site/core/FileService.h"
#include "tests/support/Loopback.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

constexpr const char* kToken = "fuzz-token-0123456789";

// The receiving side of the service: grants the one token once per input, turns down some sizes
// and checks what was stored. The flag needs the mutex because Claim comes from the service while
// Rearm comes from the fuzz entry.
class Sink : public site::UploadSink {
public:
    explicit Sink(std::string dir) : dir_(std::move(dir)) {}
    std::optional<site::UploadGrant> Claim(const std::string& token) override {
        std::lock_guard lock(m_);
        // A claimed token stays used until Rearm, so a second claim within the same input gets
        // nothing.
        if (token != kToken || used_)
            return std::nullopt;
        used_ = true;
        return site::UploadGrant{token, 1 << 16, dir_, ""};
    }
    bool AcceptSize(const site::UploadGrant&, int64_t size, std::string& why) override {
        // Sizes 3, 10, 17 and so on are refused, so inputs can reach both answers. A negative size
        // leaves a remainder of zero or below and never matches.
        if (size % 7 == 3) {
            why = "refused for the test";
            return false;
        }
        return true;
    }
    std::string Commit(const site::UploadGrant&, const std::string& tempPath,
                       int64_t size) override {
        if (static_cast<int64_t>(fs::file_size(tempPath)) != size)
            std::abort();
        // Removed once checked, so stored files do not pile up over many inputs.
        fs::remove(tempPath);
        return "stored";
    }
    void Abort(const site::UploadGrant&) override {}
    void Rearm() {
        std::lock_guard lock(m_);
        used_ = false;
    }

private:
    std::mutex m_;
    std::string dir_;
    bool used_ = false;
};

// Built once and shared by all inputs of the process. Members go in reverse order, so files is
// destroyed before the sink it works with and before the counter its log callback writes.
struct Service {
    std::mutex m;
    std::condition_variable cv;
    size_t outcomes = 0;
    std::string dir;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<site::FileService> files;

    Service() {
        char tmpl[] = "/tmp/fileservice-fuzz-XXXXXX";
        dir = std::string(::mkdtemp(tmpl)) + "/";
        sink = std::make_unique<Sink>(dir);
        site::FileServiceOptions o;
        o.address = "127.0.0.1";
        // Port 0 lets the system pick a free port; the fuzz entry asks Port() for the real one.
        o.port = 0;
        o.readTimeoutMs = 200;
        o.writeTimeoutMs = 200;
        o.tokenTimeoutMs = 200;
        o.tokenPauseMs = 5;
        // One log call counts as one outcome, so the final check relies on the service logging
        // exactly once per connection.
        o.log = [this](const std::string&) {
            std::lock_guard lock(m);
            ++outcomes;
            cv.notify_all();
        };
        files = std::make_unique<site::FileService>(*sink, o);
        files->Start();
    }
};

Service& TheService() {
    static Service s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Service& s = TheService();
    s.sink->Rearm();
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = std::min<size_t>(data[0], rest.size());
    size_t before;
    {
        std::lock_guard lock(s.m);
        before = s.outcomes;
    }
    const int fd = th::test::ConnectLoopback(s.files->Port(), 5);
    if (fd < 0)
        std::abort();
    std::string replies;
    if (split == 0)
        ::shutdown(fd, SHUT_WR); // no token at all
    if (th::test::SendAll(fd, std::string_view(rest).substr(0, split))) {
        char verdict = 0;
        if (::recv(fd, &verdict, 1, 0) == 1) {
            replies += verdict;
            if (verdict == 1 && th::test::SendAll(fd, std::string_view(rest).substr(split)))
                ::shutdown(fd, SHUT_WR);
            replies += th::test::ReadToEnd(fd, nullptr, 16);
        }
    }
    ::close(fd);
    for (char c : replies)
        if (c != 0 && c != 1)
            std::abort();
    if (replies.size() > 3)
        std::abort();
    // Exactly one outcome for the connection, and soon.
    std::unique_lock lock(s.m);
    if (!s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.outcomes > before; }) ||
        s.outcomes != before + 1)
        std::abort();
    return 0;
}
