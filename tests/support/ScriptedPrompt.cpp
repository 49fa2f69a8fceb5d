/*
 * Answers message boxes and file pickers from queues filled beforehand and records each call. A
 * call takes the mutex, notes what was asked, then pops the front of its own queue; an empty queue
 * gives a default. The readers return copies made under the same mutex, so a test can look while
 * workers still ask.
 */
#include "tests/support/ScriptedPrompt.h"

namespace testsupport {
namespace {
// A nullopt in the script is used up like any other entry, while an empty queue stays as it is.
// The caller must hold m_.
template <typename T> std::optional<std::string> Next(std::deque<T>& q) {
    if (q.empty())
        return std::nullopt;
    auto v = q.front();
    q.pop_front();
    return v;
}
} // namespace

th::Prompt::Answer ScriptedPrompt::Ask(Kind kind, const std::string& text, Buttons buttons) {
    // Runs before the lock is taken, so the callback may call Questions or Texts without a
    // deadlock on m_.
    if (onAsk_)
        onAsk_(text);
    std::lock_guard lock(m_);
    questions_.push_back({kind, text, buttons, th::Dispatcher().IsUiThread()});
    if (!answers.empty()) {
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    return buttons == Buttons::YesNo ? unscriptedYesNo_ : Answer::Ok;
}

std::optional<std::string> ScriptedPrompt::SaveFileName(const std::string& title,
                                                        const std::string& filter,
                                                        const std::string& proposedName) {
    std::lock_guard lock(m_);
    pickers_.push_back(title + "|" + proposedName);
    pickerDetails_.push_back("save " + title + "|" + filter + "|" + proposedName);
    return Next(saveNames);
}

std::optional<std::string> ScriptedPrompt::OpenFileName(const std::string& title,
                                                        const std::string& filter) {
    std::lock_guard lock(m_);
    pickers_.push_back(title);
    pickerDetails_.push_back("open " + title + "|" + filter);
    return Next(openNames);
}

std::optional<std::string> ScriptedPrompt::FolderName(const std::string& title) {
    std::lock_guard lock(m_);
    pickers_.push_back(title);
    pickerDetails_.push_back("folder " + title);
    return Next(folders);
}

std::vector<ScriptedPrompt::Question> ScriptedPrompt::Questions() const {
    std::lock_guard lock(m_);
    return questions_;
}

std::vector<std::string> ScriptedPrompt::Texts() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& q : questions_)
        out.push_back(q.text);
    return out;
}

std::vector<std::string> ScriptedPrompt::PickerCalls() const {
    std::lock_guard lock(m_);
    return pickers_;
}

std::vector<std::string> ScriptedPrompt::PickerDetails() const {
    std::lock_guard lock(m_);
    return pickerDetails_;
}

void ScriptedPrompt::Clear() {
    // Only the record goes; entries left in the scripts still serve later calls.
    std::lock_guard lock(m_);
    questions_.clear();
    pickers_.clear();
    pickerDetails_.clear();
}

} // namespace testsupport
