#include "uploader/core/RunCleanup.h"

#include "common/Console.h"
#include "common/Paths.h"
#include "common/Process.h"
#include "common/Tr.h"
#include "uploader/core/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace uploader {
namespace {
namespace fs = std::filesystem;

const char* const kPrefix = "vraupload-";

std::mutex gMutex;
std::set<std::string> gFolders; // guarded by gMutex
std::atomic<int> gChild{0};

// "vraupload-<pid>-XXXXXX": the pid, or 0 when the name is not one of ours.
int OwnerOf(const std::string& name) {
    if (name.rfind(kPrefix, 0) != 0)
        return 0;
    std::string rest = name.substr(std::strlen(kPrefix));
    size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0)
        return 0;
    int pid = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9' || pid > 100000000)
            return 0;
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}
} // namespace

std::string MakeRunFolder() {
    std::string folder = th::MakeTempDir(kPrefix + std::to_string(th::CurrentProcessId()) + "-");
    std::lock_guard lock(gMutex);
    gFolders.insert(folder);
    return folder;
}

void ForgetRunFolder(const std::string& folder) {
    std::lock_guard lock(gMutex);
    gFolders.erase(folder);
}

void SetRunningChild(int pid) {
    gChild = pid;
}

void WatchStopSignals() {
    th::WatchStopRequests([](int sig) {
        // The folders go before the transcoder is stopped: a thread waiting for the
        // transcoder wakes when it ends and may end the process itself.
        {
            std::lock_guard lock(gMutex);
            for (const std::string& f : gFolders) {
                std::error_code ec;
                fs::remove_all(f, ec);
            }
            gFolders.clear();
        }
        th::TerminateProcess(gChild.load());
        std::string text = th::Format(
            TH_TR("RunCleanup", "vrauploadmedia：收到信号 %d，运行已中止，临时文件已删除").c_str(),
            sig);
        LogLine(TLogger::TLogLevel::Warning, text);
        std::fprintf(stderr, "\n%s\n", text.c_str());
        std::fflush(stderr);
        th::ExitNow(128 + sig);
    });
}

int RemoveAbandonedRunFolders() {
    int removed = 0;
    std::error_code ec;
    std::string temp;
    try {
        temp = th::PrivateTempDir();
    } catch (const std::exception&) {
        return 0; // no private folder yet: nothing was left in it
    }
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const int owner = OwnerOf(name);
        if (owner <= 0 || owner == th::CurrentProcessId())
            continue;
        if (th::ProcessExists(owner))
            continue; // its process still runs (or is not ours to ask)
        std::error_code rc;
        if (fs::remove_all(it->path(), rc) > 0 && !rc)
            ++removed;
    }
    return removed;
}
} // namespace uploader
