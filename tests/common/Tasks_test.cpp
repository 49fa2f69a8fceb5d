/*
 * Checks the queue dispatcher and the task threads that hand their closing step to it. In the
 * fixture the test thread plays the UI thread: work queued from other threads runs only while this
 * thread pumps, through ProcessPending, RunUntil or WaitAll. A task runs on a thread of its own,
 * and its sync step follows on the UI thread, with the task's exception if there was one. The last
 * test removes the dispatcher to check the fallback.
 */
#include "common/Tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
// Installs a queue dispatcher owned by the test thread; every test ends with no task left.
class TasksTest : public ::testing::Test {
protected:
    void SetUp() override { th::SetDispatcher(&ui); }
    void TearDown() override {
        // Tasks still running may hand steps to ui, so they have to finish before it is
        // uninstalled and destroyed.
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
    }
    th::QueueDispatcher ui;
};

TEST_F(TasksTest, RunAndWaitOnTheUiThreadRunsInline) {
    bool ran = false;
    // This thread is the one that serves the queue, so queueing the step and waiting for it here
    // would never end.
    ui.RunAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(ui.IsUiThread());
}

TEST_F(TasksTest, RunAndWaitFromAWorkerRunsOnTheUiThreadAndBlocksUntilRun) {
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(ui.IsUiThread());
        ui.RunAndWait([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    // Pump first, join afterwards: the worker is blocked until this thread runs its step, so
    // joining at once would deadlock.
    ASSERT_TRUE(ui.RunUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(TasksTest, RunAndWaitRethrowsInTheCaller) {
    EXPECT_THROW(ui.RunAndWait([] { throw std::runtime_error("ui"); }), std::runtime_error);
    std::string caught;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            // The step throws on the UI thread, but the exception travels back to the waiting
            // worker. RunUntil on the other side must not see it.
            ui.RunAndWait([] { throw std::runtime_error("from ui"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        done = true;
    });
    ASSERT_TRUE(ui.RunUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(caught, "from ui");
}

TEST_F(TasksTest, PostedStepsRunInOrderOnlyWhenPumped) {
    std::vector<int> order;
    ui.Post([&] { order.push_back(1); });
    ui.Post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    ui.ProcessPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(TasksTest, AThrowingPostedStepKeepsTheRestQueued) {
    std::vector<int> order;
    ui.Post([] { throw std::runtime_error("x"); });
    ui.Post([&] { order.push_back(2); });
    // The exception leaves the pump at once. The failed step is gone and is not tried again, while
    // the second one waits for the next pump.
    EXPECT_THROW(ui.ProcessPending(), std::runtime_error);
    EXPECT_TRUE(order.empty());
    ui.ProcessPending();
    EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST_F(TasksTest, RunUntilGivesFalseWhenThePredicateStaysFalse) {
    EXPECT_FALSE(ui.RunUntil([] { return false; }, 50));
}

TEST_F(TasksTest, TaskRunsOnItsOwnThreadAndTheSyncStepOnTheUiThread) {
    std::thread::id taskOn, syncOn;
    // A plain bool is enough here, as the sync step and the predicate both run on the test thread.
    bool synced = false;
    // Starts as a non-null exception, so that null at the end proves the sync step was given an
    // empty one.
    std::exception_ptr seen = std::make_exception_ptr(1);
    TNWTaskThread::exeTask([&](TNWTaskThread&) { taskOn = std::this_thread::get_id(); },
                           [&](std::exception_ptr e) {
                               seen = e;
                               syncOn = std::this_thread::get_id();
                               synced = true;
                           });
    ASSERT_TRUE(ui.RunUntil([&] { return synced; }));
    EXPECT_NE(taskOn, std::this_thread::get_id());
    EXPECT_EQ(syncOn, std::this_thread::get_id());
    EXPECT_EQ(seen, nullptr);
}

TEST_F(TasksTest, AThrowingTaskStillEndsWithTheSyncStepCarryingTheFailure) {
    std::string message;
    bool synced = false;
    TNWTaskThread::exeTask([](TNWTaskThread&) { throw std::runtime_error("task failed"); },
                           [&](std::exception_ptr e) {
                               try {
                                   if (e)
                                       std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   message = ex.what();
                               }
                               synced = true;
                           });
    ASSERT_TRUE(ui.RunUntil([&] { return synced; }));
    EXPECT_EQ(message, "task failed");
}

TEST_F(TasksTest, TheArgumentlessSyncStepRunsAfterAThrowingTask) {
    bool synced = false;
    // An int is not a std::exception, so the task thread has to catch whatever is thrown for the
    // sync step to follow.
    TNWTaskThread::exeTask([](TNWTaskThread&) { throw 42; }, [&] { synced = true; });
    EXPECT_TRUE(ui.RunUntil([&] { return synced; }));
}

TEST_F(TasksTest, AThrowingSyncStepDoesNotEndTheProcess) {
    int ran = 0;
    TNWTaskThread::exeTask([](TNWTaskThread&) {},
                           [&] {
                               // Counted before the throw, so a total of 2 shows that both forms
                               // of sync step were reached.
                               ++ran;
                               throw std::runtime_error("sync");
                           });
    TNWTaskThread::exeTask([](TNWTaskThread&) {},
                           [&](std::exception_ptr) {
                               ++ran;
                               throw std::runtime_error("sync");
                           });
    TNWTaskThread::WaitAll(); // pumps: we are the UI thread
    EXPECT_EQ(ran, 2);
    // The UI thread still hands steps over after both throws.
    bool later = false;
    TNWTaskThread::exeTask([](TNWTaskThread&) {}, [&] { later = true; });
    EXPECT_TRUE(ui.RunUntil([&] { return later; }));
}

TEST_F(TasksTest, SynchronizeHandsIntermediateStepsToTheUiThread) {
    // No lock is needed: the steps that append run on the test thread, as does the final sync
    // step, which comes after all three.
    std::vector<std::thread::id> on;
    bool synced = false;
    TNWTaskThread::exeTask(
        [&](TNWTaskThread& t) {
            for (int i = 0; i < 3; ++i)
                t.Synchronize([&] { on.push_back(std::this_thread::get_id()); });
        },
        [&] { synced = true; });
    ASSERT_TRUE(ui.RunUntil([&] { return synced; }));
    ASSERT_EQ(on.size(), 3u);
    for (auto id : on)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(TasksTest, WithoutSyncStepTheThreadEndsAfterTheTaskAndReleasesItsState) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i)
        TNWTaskThread::exeTask([&runs, held](TNWTaskThread&) { ++runs; });
    // From here the tasks own the only references. The weak pointer can expire only if each
    // finished thread has let go of its closure by the time WaitAll returns.
    held.reset();
    // With no sync step to carry it to, the exception is dropped and must not end the process.
    TNWTaskThread::exeTask([](TNWTaskThread&) { throw std::runtime_error("nobody listens"); });
    TNWTaskThread::WaitAll();
    EXPECT_EQ(runs.load(), 5);
    EXPECT_TRUE(watch.expired());
}

TEST(TasksDefault, WithoutAnInstalledDispatcherTheSyncStepRunsOnTheTaskThread) {
    th::SetDispatcher(nullptr);
    EXPECT_TRUE(th::Dispatcher().IsUiThread()); // gtest runs tests on the main thread
    std::atomic<bool> sameThread{false};
    std::thread::id taskOn;
    // Both steps are expected on the same thread, so taskOn is written and then read there without
    // a lock.
    TNWTaskThread::exeTask([&](TNWTaskThread&) { taskOn = std::this_thread::get_id(); },
                           [&] { sameThread = taskOn == std::this_thread::get_id(); });
    TNWTaskThread::WaitAll();
    EXPECT_TRUE(sameThread.load());
}
} // namespace
