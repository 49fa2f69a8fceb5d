/*
 * Work from other threads reaches the UI thread through one locked queue: Post appends a function
 * and posts a drain event, and event() runs one function for each such event. RunAndWait wraps a
 * function so that its end, or its exception, comes back to the waiting caller. ProcessPending
 * empties the queue directly, without waiting for the events. The dialogs build on this: OnUi
 * shows them at once on the UI thread, or hands them over through th::Dispatcher() and returns the
 * answer.
 */
#include "uicommon/QtDispatcher.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <condition_variable>
#include <memory>

namespace thui {
namespace {
const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

// The constructing thread is recorded as the UI thread, so the dispatcher must be created on the
// thread that runs the Qt event loop.
QtDispatcher::QtDispatcher(QObject* parent) : QObject(parent), ui_(std::this_thread::get_id()) {}

bool QtDispatcher::IsUiThread() const {
    return std::this_thread::get_id() == ui_;
}

void QtDispatcher::Post(std::function<void()> fn) {
    {
        // The function is queued before its event is posted, so the event cannot arrive ahead of
        // its work. The lock ends before postEvent.
        std::lock_guard lock(m_);
        q_.push_back(std::move(fn));
    }
    // One event per item: the queue itself keeps the order, the event only wakes the loop.
    QCoreApplication::postEvent(this, new QEvent(kDrainEvent));
}

void QtDispatcher::RunAndWait(std::function<void()> fn) {
    // On the UI thread the function runs at once, ahead of anything queued. Queuing it and waiting
    // would block the very thread that has to run it.
    if (IsUiThread()) {
        fn();
        return;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared ownership, because the caller may see done and return before the UI thread has
    // reached notify_all; the condition variable must outlive that call.
    auto state = std::make_shared<State>();
    Post([state, fn = std::move(fn)] {
        // Caught here so that the exception is raised again in the waiting caller rather than
        // logged by event(), and so that done is set even when fn fails.
        std::exception_ptr error;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(state->m);
            state->error = error;
            state->done = true;
        }
        state->cv.notify_all();
    });
    std::unique_lock lock(state->m);
    // The predicate covers a function that finished before the wait began, as well as spurious
    // wakeups.
    state->cv.wait(lock, [&] { return state->done; });
    if (state->error)
        std::rethrow_exception(state->error);
}

// Runs until the queue is empty, including items that the functions themselves add. Unlike
// event(), it lets an exception from a posted function through to its caller; that item is already
// off the queue and the later ones stay.
void QtDispatcher::ProcessPending() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_);
            if (q_.empty())
                return;
            fn = std::move(q_.front());
            q_.pop_front();
        }
        // Called without the lock, so that fn may post more work or open a dialog that drains the
        // queue.
        fn();
    }
}

bool QtDispatcher::event(QEvent* e) {
    if (e->type() != kDrainEvent)
        return QObject::event(e);
    // Run one item per event, so that a step that opens a modal loop lets later items run
    // inside it in order (as the window messages they stand for would).
    std::function<void()> fn;
    {
        std::lock_guard lock(m_);
        // ProcessPending may have taken the item already, and its event then finds nothing to do.
        if (q_.empty())
            return true;
        fn = std::move(q_.front());
        q_.pop_front();
    }
    try {
        fn();
    } catch (const std::exception& ex) {
        // A posted step has nobody to report to; an exception must not cross the event loop.
        qWarning("UI step raised: %s", ex.what());
    } catch (...) {
        qWarning("UI step raised an unknown exception");
    }
    return true;
}

// T must be default-constructible and assignable. Capturing result and fn by reference is sound
// because RunAndWait does not return before the function has ended; an exception in fn reaches the
// caller on either path.
template <typename T> T QtPrompt::OnUi(const std::function<T()>& fn) {
    th::UiDispatcher& d = th::Dispatcher();
    if (d.IsUiThread())
        return fn();
    T result{};
    d.RunAndWait([&] { result = fn(); });
    return result;
}

void QtPrompt::ErrorWithDetails(const std::string& text, const std::string& details) {
    if (details.empty())
        return Error(text);
    OnUi<int>([&] {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(),
                        QString::fromStdString(text), QMessageBox::Ok, parent_);
        box.setDetailedText(QString::fromStdString(details));
        box.exec();
        // OnUi needs a value to return, so dialogs without an answer give a dummy 0.
        return 0;
    });
}

void QtPrompt::ShowAddress(const std::string& text, const std::string& address) {
    OnUi<int>([&] {
        const QString url = QString::fromStdString(address);
        QMessageBox box(QMessageBox::Information, QApplication::applicationDisplayName(),
                        QString::fromStdString(text) + QStringLiteral("\n\n") + url,
                        QMessageBox::Ok, parent_);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        QPushButton* copy = box.addButton(QApplication::translate("QtPrompt", "Copy Address"),
                                          QMessageBox::ActionRole);
        copy->setObjectName(QStringLiteral("btnCopyAddress"));
        box.exec();
        // The clipboard is set after the box has closed, and only when the copy button closed it.
        if (box.clickedButton() == copy)
            QGuiApplication::clipboard()->setText(url);
        return 0;
    });
}

th::Prompt::Answer QtPrompt::Ask(Kind kind, const std::string& text, Buttons buttons) {
    return OnUi<Answer>([&] {
        QMessageBox::Icon icon = QMessageBox::Information;
        switch (kind) {
        case Kind::Information:
            icon = QMessageBox::Information;
            break;
        case Kind::Warning:
            icon = QMessageBox::Warning;
            break;
        case Kind::Error:
            icon = QMessageBox::Critical;
            break;
        case Kind::Confirmation:
            icon = QMessageBox::Question;
            break;
        }
        QMessageBox::StandardButtons b = QMessageBox::Ok;
        if (buttons == Buttons::OkCancel)
            b = QMessageBox::Ok | QMessageBox::Cancel;
        else if (buttons == Buttons::YesNo)
            b = QMessageBox::Yes | QMessageBox::No;
        QMessageBox box(icon, QApplication::applicationDisplayName(), QString::fromStdString(text),
                        b, parent_);
        switch (box.exec()) {
        case QMessageBox::Yes:
            return Answer::Yes;
        case QMessageBox::No:
            return Answer::No;
        case QMessageBox::Ok:
            return Answer::Ok;
        // Any other result counts as the refusing answer: No for a Yes/No question, Cancel for the
        // rest.
        default:
            return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
        }
    });
}

// For example "Video|*.mp4;*.avi|All|*" becomes "Video (*.mp4 *.avi);;All (*)". Text without a
// pipe is passed on unchanged.
QString QtPrompt::QtFilter(const std::string& filter) {
    QStringList parts = QString::fromStdString(filter).split('|');
    if (parts.size() < 2)
        return QString::fromStdString(filter);
    QStringList out;
    // Steps through whole pairs; a last label without a pattern is dropped, so "A|*.a|B" gives
    // just "A (*.a)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside a label
        // is not replaced in turn.
        out << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return out.join(";;");
}

std::optional<std::string> QtPrompt::SaveFileName(const std::string& title,
                                                  const std::string& filter,
                                                  const std::string& proposedName) {
    return OnUi<std::optional<std::string>>([&]() -> std::optional<std::string> {
        QString name =
            QFileDialog::getSaveFileName(parent_, QString::fromStdString(title),
                                         QString::fromStdString(proposedName), QtFilter(filter));
        // Qt returns an empty name when the dialog is cancelled; the caller gets nullopt.
        if (name.isEmpty())
            return std::nullopt;
        return name.toStdString();
    });
}

std::optional<std::string> QtPrompt::OpenFileName(const std::string& title,
                                                  const std::string& filter) {
    return OnUi<std::optional<std::string>>([&]() -> std::optional<std::string> {
        QString name = QFileDialog::getOpenFileName(parent_, QString::fromStdString(title),
                                                    QString(), QtFilter(filter));
        if (name.isEmpty())
            return std::nullopt;
        return name.toStdString();
    });
}

std::optional<std::string> QtPrompt::FolderName(const std::string& title) {
    return OnUi<std::optional<std::string>>([&]() -> std::optional<std::string> {
        QString name = QFileDialog::getExistingDirectory(
            parent_, QString::fromStdString(title), QStringLiteral("/"), QFileDialog::ShowDirsOnly);
        if (name.isEmpty())
            return std::nullopt;
        return name.toStdString();
    });
}

} // namespace thui
