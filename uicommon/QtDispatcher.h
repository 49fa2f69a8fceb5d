// The Qt side of th::UiDispatcher and th::Prompt: work handed to the thread that created the
// dispatcher (the GUI thread) through the Qt event loop, questions as message boxes.
// Shared by both programs' windows.
#pragma once

#include "common/Tasks.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace thui {

class QtDispatcher : public QObject, public th::UiDispatcher {
    Q_OBJECT
public:
    explicit QtDispatcher(QObject* parent = nullptr);
    void RunAndWait(std::function<void()> fn) override;
    void Post(std::function<void()> fn) override;
    bool IsUiThread() const override;
    void ProcessPending() override;

protected:
    bool event(QEvent* e) override;

private:
    std::thread::id ui_;
    std::mutex m_;
    std::deque<std::function<void()>> q_;
};

// Message boxes and file dialogs. Asked from another thread, it hands the question to the
// UI thread through th::Dispatcher() and waits for the answer.
class QtPrompt : public th::Prompt {
public:
    explicit QtPrompt(QWidget* parent = nullptr) : parent_(parent) {}
    void SetParent(QWidget* parent) { parent_ = parent; }
    Answer Ask(Kind kind, const std::string& text, Buttons buttons) override;
    void ErrorWithDetails(const std::string& text, const std::string& details) override;
    void ShowAddress(const std::string& text, const std::string& address) override;
    std::optional<std::string> SaveFileName(const std::string& title, const std::string& filter,
                                            const std::string& proposedName) override;
    std::optional<std::string> OpenFileName(const std::string& title,
                                            const std::string& filter) override;
    std::optional<std::string> FolderName(const std::string& title) override;

    // "Text(*.a)|*.a|All|*" (pipe-separated pairs) into Qt's "Text (*.a);;All (*)".
    static QString QtFilter(const std::string& filter);

private:
    template <typename T> T OnUi(const std::function<T()>& fn);
    QPointer<QWidget> parent_;
};

} // namespace thui
