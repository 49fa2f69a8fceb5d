#include "common/Tasks.h"

#include "common/SystemInfo.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace th {
namespace {
// Used until a program installs its dispatcher: a process without a UI (the headless commands,
// most tests) has nobody pumping a queue, so waiting for one would hang. The steps run on the
// calling thread instead, one at a time, so they never overlap the way two UI steps cannot.
class InlineDispatcher : public UiDispatcher {
public:
    void RunAndWait(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        fn();
    }
    void Post(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        fn();
    }
    // The main thread counts as the UI thread.
    bool IsUiThread() const override { return std::this_thread::get_id() == main_; }

private:
    std::recursive_mutex m_;
    std::thread::id main_ = std::this_thread::get_id();
};

// Constructed during static initialisation, i.e. on the main thread.
InlineDispatcher gInline;
std::atomic<UiDispatcher*> gDispatcher{nullptr};
} // namespace

UiDispatcher& Dispatcher() {
    UiDispatcher* d = gDispatcher.load(std::memory_order_acquire);
    return d ? *d : gInline;
}

void SetDispatcher(UiDispatcher* dispatcher) {
    gDispatcher.store(dispatcher, std::memory_order_release);
}

QueueDispatcher::QueueDispatcher() : ui_(std::this_thread::get_id()) {}

bool QueueDispatcher::IsUiThread() const {
    return std::this_thread::get_id() == ui_;
}

void QueueDispatcher::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        q_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void QueueDispatcher::RunAndWait(std::function<void()> fn) {
    if (IsUiThread()) {
        fn();
        return;
    }
    struct State {
        bool done = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    Post([this, state, fn = std::move(fn)] {
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_);
            state->error = error;
            state->done = true;
        }
        cv_.notify_all();
    });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return state->done; });
    if (state->error)
        std::rethrow_exception(state->error);
}

void QueueDispatcher::ProcessPending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_);
        batch.swap(q_);
    }
    // Only what was queued before this call: a step that posts itself cannot keep us here.
    while (!batch.empty()) {
        std::function<void()> fn = std::move(batch.front());
        batch.pop_front();
        try {
            fn();
        } catch (...) {
            // Keep the rest for the next round, in order, then let the pumper see the error.
            std::lock_guard lock(m_);
            q_.insert(q_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
            throw;
        }
    }
}

bool QueueDispatcher::RunUntil(const std::function<bool()>& pred, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // pred may change without anything being queued (a worker setting a flag), so the wait
    // is also cut into short slices after which pred is looked at again.
    const auto slice = std::chrono::milliseconds(20);
    for (;;) {
        ProcessPending();
        if (pred())
            return true;
        std::unique_lock lock(m_);
        auto now = Clock::now();
        if (now >= deadline)
            return false;
        cv_.wait_until(lock, std::min(deadline, now + slice), [&] { return !q_.empty(); });
    }
}

} // namespace th

namespace {
// Never destroyed: a detached task thread may still signal them while the process exits.
std::mutex& gLiveMutex = *new std::mutex;
std::condition_variable& gLiveCv = *new std::condition_variable;
int gLive = 0;

void TaskEnded() {
    std::lock_guard lock(gLiveMutex);
    --gLive;
    gLiveCv.notify_all();
}

void ReportSwallowed(const char* where, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    th::DebugOutput(std::string("TNWTaskThread: ") + where + " raised: " + what);
}
} // namespace

TNWTaskThread::TNWTaskThread(TNWTask task, TNWSyncTask sync)
    : FTask(std::move(task)), FSynchronizeTask(std::move(sync)) {}

void TNWTaskThread::exeTask(TNWTask task, std::function<void()> syncTask) {
    TNWSyncTask sync;
    if (syncTask) {
        // The final step runs also after a failed task; the failure itself has no one to go
        // to with this form, so it is written to the debug output.
        sync = [syncTask = std::move(syncTask)](std::exception_ptr e) {
            if (e)
                ReportSwallowed("task", e);
            syncTask();
        };
    }
    exeTask(std::move(task), std::move(sync));
}

void TNWTaskThread::exeTask(TNWTask task) {
    exeTask(std::move(task), TNWSyncTask());
}

void TNWTaskThread::exeTask(TNWTask task, TNWSyncTask syncTask) {
    auto* self = new TNWTaskThread(std::move(task), std::move(syncTask));
    {
        std::lock_guard lock(gLiveMutex);
        ++gLive;
    }
    try {
        std::thread([self] {
            self->Execute();
            // The captured state goes before the thread counts as ended, so WaitAll also
            // means everything the task held has been released.
            delete self;
            TaskEnded();
        }).detach();
    } catch (...) {
        delete self;
        TaskEnded();
        throw;
    }
}

void TNWTaskThread::Execute() {
    std::exception_ptr failure;
    if (FTask) {
        try {
            FTask(*this);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (FSynchronizeTask) {
        try {
            th::Dispatcher().RunAndWait([this, failure] { FSynchronizeTask(failure); });
        } catch (...) {
            // Nobody is left to hand this to; ending the process would be worse.
            ReportSwallowed("synchronized step", std::current_exception());
        }
    } else if (failure) {
        ReportSwallowed("task", failure);
    }
}

void TNWTaskThread::Synchronize(const std::function<void()>& fn) {
    th::Dispatcher().RunAndWait(fn);
}

void TNWTaskThread::WaitAll() {
    th::UiDispatcher& d = th::Dispatcher();
    const bool onUi = d.IsUiThread();
    std::unique_lock lock(gLiveMutex);
    while (gLive > 0) {
        if (!onUi) {
            gLiveCv.wait(lock, [] { return gLive == 0; });
            break;
        }
        // On the UI thread the tasks may be waiting for us to run their steps.
        lock.unlock();
        d.ProcessPending();
        lock.lock();
        gLiveCv.wait_for(lock, std::chrono::milliseconds(10), [] { return gLive == 0; });
    }
}
