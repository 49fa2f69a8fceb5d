#include "uploader/core/TicketThread.h"

#include "uploader/core/HttpClient.h"
#include "uploader/core/Session.h"

#include <thread>

namespace {
// Never destroyed: a detached thread may still be ending while the process exits.
struct Live {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};
Live& L() {
    static Live* live = new Live;
    return *live;
}
} // namespace

TNwTicketThread::TNwTicketThread(std::shared_ptr<uploader::HttpClient> http, std::string token,
                                 std::chrono::milliseconds interval)
    : FHttp(std::move(http)), FSesstionToken(std::move(token)), FInterval(interval) {}

std::shared_ptr<TNwTicketThread> TNwTicketThread::Start(std::shared_ptr<uploader::HttpClient> http,
                                                        std::string sessionToken,
                                                        std::chrono::milliseconds interval) {
    std::shared_ptr<TNwTicketThread> self(
        new TNwTicketThread(std::move(http), std::move(sessionToken), interval));
    {
        std::lock_guard lock(L().m);
        ++L().count;
    }
    try {
        std::thread([self]() mutable {
            self->Execute();
            self.reset(); // what the thread held goes before it counts as ended
            // Notified under the lock: once a waiter sees the count drop, this thread
            // touches nothing more.
            std::lock_guard lock(L().m);
            --L().count;
            L().cv.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(L().m);
        --L().count;
        throw;
    }
    return self;
}

void TNwTicketThread::Execute() {
    uploader::FormData form;
    form.Add(FSesstionToken, "1");
    for (;;) {
        bool last;
        {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, FInterval, [this] { return terminated_; });
            last = terminated_;
        }
        bool answered = false;
        try {
            answered =
                FHttp->Post(uploader::TaskURL("clientapi.ticket"), form, uploader::Resend::Once)
                    .answered();
        } catch (...) {
            // The answer is not looked at; a call that could not be made ends the thread.
        }
        if (!answered || last)
            break;
    }
    std::lock_guard lock(m_);
    finished_ = true;
}

void TNwTicketThread::Terminate() {
    {
        std::lock_guard lock(m_);
        terminated_ = true;
    }
    cv_.notify_all();
}

bool TNwTicketThread::Finished() const {
    std::lock_guard lock(m_);
    return finished_;
}

bool TNwTicketThread::WaitAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(L().m);
    return L().cv.wait_for(lock, timeout, [] { return L().count == 0; });
}

int TNwTicketThread::Live() {
    std::lock_guard lock(L().m);
    return L().count;
}
