/*
 * Carries a headless command from its words to a logged-in client. ParseHeadlessCommand fills the
 * options and then has ReadPassword fetch the password; HeadlessLogin starts the login and runs
 * the command's dispatcher until the answer has been handed over to it. The steps that would
 * otherwise ask a person write the question and the answer taken to err.
 */
#include "uploader/core/CommandLine.h"

#include "common/Console.h"
#include "common/Tasks.h"
#include "common/Tr.h"
#include "uploader/core/Logger.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraUpload.h"

#include <iostream>

namespace uploader {

std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        // Splits at the first "=" only: "--name=a=b" gives "--name" and "a=b", and "--name=" gives
        // an empty value. A word such as "--=x" has no name and stays whole.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
            out.push_back(a.substr(0, eq));
            out.push_back(a.substr(eq + 1));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h" || a == "help")
            return true;
    return false;
}

bool ReadPassword(std::istream& in, std::ostream& err, std::string& password) {
    password.clear();
    // A variable that yields an empty value still ends the search: the input is not read, and the
    // result is false.
    if (auto p = th::TakeEnvironmentVariable("VRAUPLOAD_PASSWORD")) {
        password = std::move(*p);
    } else if (&in == &std::cin && th::StdinIsTerminal()) {
        if (!th::ReadLineWithoutEcho(in, password,
                                     [&] { err << TH_TR("CommandLine", "密码：") << std::flush; }))
            password.clear();
    } else if (!std::getline(in, password)) {
        password.clear();
    }
    // Input with Windows line ends leaves a CR, which would otherwise become part of the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return !password.empty();
}

int ParseHeadlessCommand(const std::vector<std::string>& words,
                         const std::vector<std::pair<std::string, std::string*>>& options,
                         const std::string& usage, const std::function<bool()>& valid,
                         std::istream& in, std::ostream& out, std::ostream& err,
                         std::string& password) {
    if (WantsHelp(words)) {
        out << usage;
        return 0;
    }
    // Split first, so that "--password=x" is recognised below just like "--password x". The
    // message does not repeat the value.
    const std::vector<std::string> args = SplitOptionValues(words);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--password") {
            err << "vrauploadmedia: the password is never taken from the command line; set "
                   "VRAUPLOAD_PASSWORD or give it on standard input\n";
            return 2;
        }
        std::string* target = nullptr;
        for (const auto& [name, value] : options)
            if (a == name)
                target = value;
        // Refuses an unknown name and a known one without a value. The word after a known name is
        // taken as its value whatever it looks like, and a repeated option keeps its last value.
        if (!target || i + 1 >= args.size()) {
            err << "vrauploadmedia: unexpected argument " << a << "\n" << usage;
            return 2;
        }
        *target = args[++i];
    }
    // Catches options that were not given and have no preset, and those given as "--name=".
    for (const auto& option : options)
        if (option.second->empty()) {
            err << usage;
            return 2;
        }
    if (valid && !valid()) {
        err << usage;
        return 2;
    }
    // Comes last, so that a wrong command line ends before anyone is prompted or standard input is
    // read.
    if (!ReadPassword(in, err, password)) {
        err << "vrauploadmedia: no password (VRAUPLOAD_PASSWORD or one line of standard input)\n";
        return 2;
    }
    return -1;
}

th::QueueDispatcher& HeadlessDispatcher() {
    static thread_local th::QueueDispatcher* dispatcher = new th::QueueDispatcher();
    return *dispatcher;
}

th::Prompt::Answer HeadlessPrompt::Ask(Kind kind, const std::string& text, Buttons buttons) {
    err_ << text << std::endl;
    LogLine(kind == Kind::Error ? TLogger::TLogLevel::Error : TLogger::TLogLevel::Info, text);
    // Only a confirmation is a real question; other kinds are answered Ok without a note on err.
    if (kind != Kind::Confirmation)
        return Answer::Ok;
    err_ << TH_TR("ImportCommand", "（无人值守运行，自动回答：继续）") << std::endl;
    return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
}

void WaitOnDispatcher(th::QueueDispatcher& ui, const std::function<bool()>& done) {
    // The 60000 limit bounds a single RunUntil call, not the whole wait: the loop goes on until
    // done() holds.
    while (!done())
        ui.RunUntil(done, 60000);
}

bool HeadlessLogin(TNwLANUploader& client, th::QueueDispatcher& ui, const std::string& server,
                   const std::string& user, const std::string& password, std::ostream& out,
                   std::ostream& err, const std::string& noRightsText) {
    // Set before the login because the messages and the log line below read the address back
    // through BaseURL().
    SetBaseURL(BaseURLFromTyped(server));
    out << th::Format(TH_TR("ImportCommand", "正在登录 %s，等待服务器回答...").c_str(),
                      BaseURL().c_str())
        << std::endl;
    bool answered = false;
    TNWLoginState state = lsFailed;
    std::string message;
    client.login(user, password, [&](TNWLoginState s, const std::string& m) {
        // The answer is stored as a step on ui, which WaitOnDispatcher runs here. The captured
        // locals stay alive because this function waits until answered is set.
        ui.RunAndWait([&] {
            state = s;
            message = m;
            answered = true;
        });
    });
    WaitOnDispatcher(ui, [&] { return answered; });
    if (state == lsNeedUpgrade) {
        err << UpgradeQuestionText() << "\n"
            << TH_TR("ImportCommand", "（无人值守运行，自动回答：否；更新包的地址：）") << "\n"
            << UpdatePackageURL() << std::endl;
        return false;
    }
    // With an empty noRightsText this state falls through to the general failure message below.
    if (state == lsNoRights && !noRightsText.empty()) {
        err << noRightsText << std::endl;
        return false;
    }
    if (state != lsSuccess) {
        err << LoginFailureText(state, message) << std::endl;
        LogLine(TLogger::TLogLevel::Error, "login: " + LoginFailureText(state, message));
        return false;
    }
    LogLine(TLogger::TLogLevel::Info, "login at " + BaseURL() + " as " + user + ": done");
    return true;
}
} // namespace uploader
