// Reaching the UI thread from workers, asking the user, and one-shot task threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace th {

// Hands work to the UI thread. The programs install one backed by the Qt event loop.
class UiDispatcher {
public:
    virtual ~UiDispatcher() = default;
    // Runs fn on the UI thread and returns when it has run (runs inline on the UI thread).
    // An exception thrown by fn is rethrown in the caller.
    virtual void RunAndWait(std::function<void()> fn) = 0;
    // Queues fn for the UI thread and returns at once.
    virtual void Post(std::function<void()> fn) = 0;
    virtual bool IsUiThread() const = 0;
    // Handles what is queued for the UI thread (used while the UI thread waits on something).
    virtual void ProcessPending() {}
};

UiDispatcher& Dispatcher();
void SetDispatcher(UiDispatcher* dispatcher);

// Installs a dispatcher for one scope and puts the one before back at its end.
class DispatcherScope {
public:
    explicit DispatcherScope(UiDispatcher* d) : previous_(&Dispatcher()) { SetDispatcher(d); }
    ~DispatcherScope() { SetDispatcher(previous_); }
    DispatcherScope(const DispatcherScope&) = delete;
    DispatcherScope& operator=(const DispatcherScope&) = delete;

private:
    UiDispatcher* previous_;
};

// A dispatcher whose "UI thread" is whichever thread created it; tests pump it.
class QueueDispatcher : public UiDispatcher {
public:
    QueueDispatcher();
    void RunAndWait(std::function<void()> fn) override;
    void Post(std::function<void()> fn) override;
    bool IsUiThread() const override;
    void ProcessPending() override;
    // Pumps until pred() is true or the timeout (ms) passes; true when pred() became true.
    bool RunUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

private:
    std::thread::id ui_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
};

// Asks the user. The programs show message boxes; tests answer from a script.
class Prompt {
public:
    enum class Answer { Ok, Cancel, Yes, No };
    enum class Buttons { Ok, OkCancel, YesNo };
    enum class Kind { Information, Warning, Error, Confirmation };
    virtual ~Prompt() = default;
    virtual Answer Ask(Kind kind, const std::string& text, Buttons buttons) = 0;
    // File and folder pickers; nullopt when cancelled. A prompt without pickers (the
    // headless commands) cancels them.
    virtual std::optional<std::string> SaveFileName(const std::string& title,
                                                    const std::string& filter,
                                                    const std::string& proposedName) {
        (void)title, (void)filter, (void)proposedName;
        return std::nullopt;
    }
    virtual std::optional<std::string> OpenFileName(const std::string& title,
                                                    const std::string& filter) {
        (void)title, (void)filter;
        return std::nullopt;
    }
    virtual std::optional<std::string> FolderName(const std::string& title) {
        (void)title;
        return std::nullopt;
    }

    // An error whose details (log lines, ports in use) the window shows behind a button; a
    // prompt without such a place shows them after the text.
    virtual void ErrorWithDetails(const std::string& text, const std::string& details) {
        Error(details.empty() ? text : text + "\n\n" + details);
    }

    // An address the user should open himself (no browser can be started): shown so that it
    // can be selected and copied.
    virtual void ShowAddress(const std::string& text, const std::string& address) {
        Info(text + "\n\n" + address);
    }

    void Info(const std::string& text) { Ask(Kind::Information, text, Buttons::Ok); }
    void Error(const std::string& text) { Ask(Kind::Error, text, Buttons::Ok); }
    bool Confirm(const std::string& text, Buttons b = Buttons::YesNo) {
        Answer a = Ask(Kind::Confirmation, text, b);
        return a == Answer::Yes || a == Answer::Ok;
    }
};

} // namespace th

// A one-shot background task; the synchronized step runs on the UI thread while the task
// thread waits. The thread frees itself.
class TNWTaskThread {
public:
    using TNWTask = std::function<void(TNWTaskThread&)>;
    // syncTask receives the task's exception (nullptr when the task ended normally) so that
    // an operation built on it always ends with its one final step.
    using TNWSyncTask = std::function<void(std::exception_ptr)>;

    static void exeTask(TNWTask task, std::function<void()> syncTask);
    static void exeTask(TNWTask task, TNWSyncTask syncTask);
    // No synchronized step: the thread ends right after the task.
    static void exeTask(TNWTask task);

    // Runs fn on the UI thread and waits (for the task's intermediate hand-overs).
    void Synchronize(const std::function<void()>& fn);

    // Waits until every task thread started so far has ended (program exit, tests).
    static void WaitAll();

private:
    TNWTaskThread(TNWTask task, TNWSyncTask sync);
    void Execute();
    TNWTask FTask;
    TNWSyncTask FSynchronizeTask;
};
