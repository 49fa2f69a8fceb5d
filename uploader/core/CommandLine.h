// What the headless commands share: their words, the help switch and the password.
#pragma once

#include "common/Tasks.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

class TNwLANUploader;

namespace uploader {
// "--name=value" becomes "--name" "value"; other words stay as they are.
std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args);
// "--help", "-h" or "help" among the words.
bool WantsHelp(const std::vector<std::string>& args);

// The password: VRAUPLOAD_PASSWORD when set, which is then taken out of the environment so
// that no child process (the transcoder) inherits it; else, when in is a terminal's standard
// input, typed after a prompt on err without echo; else one line of in. A trailing CR goes.
// False when there is none.
bool ReadPassword(std::istream& in, std::ostream& err, std::string& password);

// One headless command's words and password. options: each "--name" with the string its value
// goes to (preset for a default); every one must end up non-empty, and valid (when given) must
// accept the values, before the password is read. Returns -1 when the command may run, else
// the status to end with, its message written: 0 after the help (usage on out), 2 after a
// wrong command line, a password on it, or no password.
int ParseHeadlessCommand(const std::vector<std::string>& words,
                         const std::vector<std::pair<std::string, std::string*>>& options,
                         const std::string& usage, const std::function<bool()>& valid,
                         std::istream& in, std::ostream& out, std::ostream& err,
                         std::string& password);

// The dispatcher a headless command runs its steps on: this thread's, never destroyed, because
// a worker that handed a step over may wake from its wait only after the command has returned
// and must still find the dispatcher it waited on.
th::QueueDispatcher& HeadlessDispatcher();

// The message boxes of a headless command, on err and in the log. Nobody is there to answer a
// question: a confirmation is answered "go on", and the answer taken is said.
class HeadlessPrompt : public th::Prompt {
public:
    explicit HeadlessPrompt(std::ostream& err) : err_(err) {}
    Answer Ask(Kind kind, const std::string& text, Buttons buttons) override;

private:
    std::ostream& err_;
};

// Runs ui's queue until done() holds. Every call of the exam-site client has a time limit,
// so it does in the end.
void WaitOnDispatcher(th::QueueDispatcher& ui, const std::function<bool()>& done);

// Logs client in at server (as typed) as the login page does, saying so on out and waiting on
// ui, the command's dispatcher, for the answer. A demand for a newer uploader is answered No
// (nobody is there to say Yes) with the package's address, a refusal with its reason; both on
// err. noRightsText, when not empty, is the message for an account without the rights the
// command needs. True when logged in.
bool HeadlessLogin(TNwLANUploader& client, th::QueueDispatcher& ui, const std::string& server,
                   const std::string& user, const std::string& password, std::ostream& out,
                   std::ostream& err, const std::string& noRightsText = {});
} // namespace uploader
