// A th::Prompt that answers from a script and records every question, for tests that drive
// windows and workers without a person.
//
//   testsupport::ScriptedPrompt prompt(th::Prompt::Answer::Yes); // unscripted Yes/No boxes
//   prompt.answers.push_back(th::Prompt::Answer::No);   // next Ask answers No
//   prompt.folders.push_back(std::nullopt);             // next folder picker is cancelled
//   ... code under test ...
//   EXPECT_EQ(prompt.Texts(), (std::vector<std::string>{"..."}));
//
// Without a scripted answer Ask gives Ok for Ok boxes, the answer given to the constructor for
// Yes/No and Ok for Ok/Cancel; pickers without a script are cancelled. Thread-safe.
#pragma once

#include "common/Tasks.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedPrompt : public th::Prompt {
public:
    struct Question {
        Kind kind;
        std::string text;
        Buttons buttons;
        bool onUiThread; // asked on the thread th::Dispatcher() calls the UI thread
    };

    // unscriptedYesNo: the answer to a Yes/No box when the script is empty. onAsk (optional)
    // sees every box's text as it is asked, to log it beside other events.
    explicit ScriptedPrompt(Answer unscriptedYesNo,
                            std::function<void(const std::string&)> onAsk = {})
        : unscriptedYesNo_(unscriptedYesNo), onAsk_(std::move(onAsk)) {}

    // Scripts; consumed front first. Fill them before the code under test runs.
    std::deque<Answer> answers;
    std::deque<std::optional<std::string>> saveNames;
    std::deque<std::optional<std::string>> openNames;
    std::deque<std::optional<std::string>> folders;

    Answer Ask(Kind kind, const std::string& text, Buttons buttons) override;
    std::optional<std::string> SaveFileName(const std::string& title, const std::string& filter,
                                            const std::string& proposedName) override;
    std::optional<std::string> OpenFileName(const std::string& title,
                                            const std::string& filter) override;
    std::optional<std::string> FolderName(const std::string& title) override;

    std::vector<Question> Questions() const;
    std::vector<std::string> Texts() const; // the texts of the questions, in order
    // Titles (and for save dialogs the proposed name) of the pickers, in order.
    std::vector<std::string> PickerCalls() const;
    // The same with the filters: "save <title>|<filter>|<proposed>", "open <title>|<filter>",
    // "folder <title>".
    std::vector<std::string> PickerDetails() const;
    void Clear();

private:
    const Answer unscriptedYesNo_;
    const std::function<void(const std::string&)> onAsk_;
    mutable std::mutex m_;
    std::vector<Question> questions_;
    std::vector<std::string> pickers_, pickerDetails_;
};

} // namespace testsupport
