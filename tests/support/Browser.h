// Debian's chromium, headless, driven through the DevTools protocol over a pipe: JSON
// messages ended by a NUL byte, commands on the browser's fd 3, answers and events on fd 4.
// One page (target) per Browser; every wait has a time limit.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

namespace th::test {

class Browser {
public:
    // Starts the browser with a fresh profile; screenshots go to artefactDir. extraArgs are
    // further command-line switches (a fake microphone, an autoplay policy).
    explicit Browser(std::string artefactDir, int timeoutMs = 30000,
                     std::vector<std::string> extraArgs = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads url and waits for its load event.
    void Navigate(const std::string& url);
    // Evaluates a JavaScript expression in the page, awaiting a promise; the value as JSON.
    // Throws std::runtime_error with the page's exception text.
    nlohmann::json Eval(const std::string& expression);
    // Runs an expression that starts a navigation (a click on a submit button) and waits for
    // the next page's load event.
    void EvalAndWaitLoad(const std::string& expression);
    // Sets the files of the <input type=file> that `selector` names.
    void SetFiles(const std::string& selector, const std::vector<std::string>& paths);
    // The languages the page sees (navigator.languages, Accept-Language), e.g. "zh-CN,zh".
    void SetLanguage(const std::string& languages);
    // Saves a PNG of the page as artefactDir/name.png; returns the path.
    std::string Screenshot(const std::string& name);

    // A raw command on the page's session (sessionLess: on the browser itself).
    nlohmann::json Command(const std::string& method, const nlohmann::json& params = {},
                           bool sessionLess = false);
    nlohmann::json WaitEvent(const std::string& method);
    // The events of this method that have arrived so far (also those not read yet), in order;
    // they leave the queue.
    std::vector<nlohmann::json> TakeEvents(const std::string& method);

private:
    void Write(const nlohmann::json& message);
    nlohmann::json Read(int timeoutMs); // the next message
    void DropEvents(const std::string& method);

    std::string artefactDir_, profileDir_;
    int timeoutMs_;
    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
    int nextId_ = 1;
    std::string session_;
};

} // namespace th::test
