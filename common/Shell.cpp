// Shell helpers: Windows-style command lines, running a program and waiting for it.
#include "common/Shell.h"

#include "common/Process.h"
#include "common/SystemInfo.h"
#include "common/Tasks.h"
#include "common/Text.h"

#include <filesystem>
#include <mutex>

namespace th {
namespace {
// Splits and quotes Windows-style command lines, filters what may be opened on the desktop, and
// runs programs from an argument list. ShellOpenWebAddress applies the narrower check and passes
// on to ShellOpen, which checks again before it calls the installed handler or the platform.
// ShellExecuteAndWait splits its parameters with SplitCommandLine and pumps the dispatcher when it
// waits on the UI thread. One mutex guards both handlers, which are copied out before they are
// called.
std::mutex gOpenMutex;
std::function<void(const std::string&)> gOpenHandler;
std::function<bool()> gCanOpenHandler;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

void SetShellOpenHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(gOpenMutex);
    gOpenHandler = std::move(handler);
}

void SetCanOpenOnDesktopHandler(std::function<bool()> handler) {
    std::lock_guard lock(gOpenMutex);
    gCanOpenHandler = std::move(handler);
}

bool CanOpenOnDesktop() {
    std::function<bool()> handler;
    {
        std::lock_guard lock(gOpenMutex);
        // The copy lets the handler run without the lock; one that called a setter here would
        // otherwise block on gOpenMutex.
        handler = gCanOpenHandler;
    }
    return handler ? handler() : PlatformCanOpenOnDesktop();
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = commandLine.size();
    while (i < n && IsBlank(commandLine[i]))
        ++i;
    if (i == n)
        return args;

    // The program name: up to the closing quote, or up to the first blank; no escapes.
    std::string arg;
    // A backslash is an ordinary character here, so "C:\a b\" ends at its second quote and keeps
    // the last backslash.
    if (commandLine[i] == '"') {
        for (++i; i < n && commandLine[i] != '"'; ++i)
            arg += commandLine[i];
        if (i < n)
            ++i;
    } else {
        for (; i < n && !IsBlank(commandLine[i]); ++i)
            arg += commandLine[i];
    }
    args.push_back(std::move(arg));

    // The arguments: 2n backslashes + quote give n backslashes and toggle quoting,
    // 2n+1 backslashes + quote give n backslashes and a literal quote; inside quotes a
    // pair of quotes gives a literal quote.
    while (i < n && IsBlank(commandLine[i]))
        ++i;
    // Tells an empty argument from none: a trailing "" still yields an empty string, while
    // trailing blanks add nothing.
    bool started = i < n;
    arg.clear();
    int quotes = 0;
    size_t backslashes = 0;
    while (i < n) {
        char c = commandLine[i];
        if (IsBlank(c) && quotes == 0) {
            args.push_back(std::move(arg));
            arg.clear();
            backslashes = 0;
            while (i < n && IsBlank(commandLine[i]))
                ++i;
            started = i < n;
        } else if (c == '\\') {
            arg += c;
            ++backslashes;
            ++i;
        } else if (c == '"') {
            if (backslashes % 2 == 0) {
                // The backslashes are already in arg, so the surplus half is cut off again: two
                // before a quote leave one.
                arg.resize(arg.size() - backslashes / 2);
                ++quotes;
            } else {
                // Three backslashes and a quote leave one backslash and a literal quote.
                arg.resize(arg.size() - backslashes / 2 - 1);
                arg += '"';
            }
            ++i;
            backslashes = 0;
            for (; i < n && commandLine[i] == '"'; ++i) {
                // The third quote of a run gives the literal one and also ends quoting: "a""b c"
                // splits into a"b and c.
                if (++quotes == 3) {
                    arg += '"';
                    quotes = 0;
                }
            }
            if (quotes == 2)
                quotes = 0;
        } else {
            arg += c;
            backslashes = 0;
            ++i;
        }
    }
    if (started)
        args.push_back(std::move(arg));
    return args;
}

// An empty argument is quoted even without always, or it would vanish from the command line. The
// result suits the argument positions only, since the program name knows no escapes.
std::string QuoteArgument(const std::string& arg, bool always) {
    if (!always && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        // Held back until the next character shows whether they must be doubled: a\"b becomes
        // "a\\\"b", while a\b c keeps its single backslash.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\'); // so they do not escape the closing quote
    quoted += '"';
    return quoted;
}

namespace {
// Only s is folded to lower case, and only A to Z, so prefix must be given in lower case.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size())
            return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}
} // namespace

bool IsWebAddress(const std::string& target) {
    if (HasControlChar(target) || target.find(' ') != std::string::npos)
        return false;
    for (const char* scheme : {"http://", "https://", "mailto:"}) {
        if (!StartsWithNoCase(target, scheme))
            continue;
        std::string rest = target.substr(std::char_traits<char>::length(scheme));
        // A host or recipient must follow; "-" there would still look like an option.
        return !rest.empty() && rest[0] != '/' && rest[0] != '-';
    }
    return false;
}

bool IsOpenableTarget(const std::string& target) {
    if (IsWebAddress(target))
        return true;
    // Unlike a web address, a path may contain blanks; whether it exists is not checked.
    return !target.empty() && std::filesystem::path(target).is_absolute() &&
           !HasControlChar(target);
}

} // namespace th

void ShellOpenWebAddress(const std::string& address) {
    if (!th::IsWebAddress(address)) {
        th::DebugOutput("ShellOpen: not a web or mail address, not opened: " + address);
        return;
    }
    ShellOpen(address);
}

void ShellOpen(const std::string& target) {
    if (!th::IsOpenableTarget(target)) {
        th::DebugOutput("ShellOpen: refused to open " + target);
        return;
    }
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(th::gOpenMutex);
        handler = th::gOpenHandler;
    }
    if (handler)
        handler(target);
    else
        th::PlatformShellOpen(target);
}

int32_t ShellExecuteAndWait(const std::string& /*verb*/, const std::string& file,
                            const std::string& parameters, const std::string& folder,
                            uint16_t /*show*/, bool wait) {
    if (file.empty())
        return -1;
    th::ProcessSpec spec;
    spec.argv.push_back(file);
    // Parameters follow a program name, so they are split by the rules of the arguments.
    auto params = th::SplitCommandLine("x " + parameters);
    // Skips the placeholder "x", which is there even when parameters is empty, so begin() + 1
    // stays valid.
    spec.argv.insert(spec.argv.end(), params.begin() + 1, params.end());
    spec.workingDir = folder;
    spec.output = th::ProcessSpec::Output::Discard;

    std::unique_ptr<th::ChildProcess> child;
    try {
        child = th::ChildProcess::Start(spec);
    } catch (const th::ProcessError&) {
        return -1;
    }
    if (!wait) {
        // A program that has already ended gives its real exit code instead of kStillActive.
        if (child->WaitFor(0))
            return child->Wait();
        child->Detach();
        return th::kStillActive;
    }
    th::UiDispatcher& dispatcher = th::Dispatcher();
    // Worker threads may be waiting in RunAndWait for this thread to run their steps, so a plain
    // Wait could hang if the wait depends on them. A queued step can be delayed by up to 500 ms,
    // one slice.
    if (dispatcher.IsUiThread()) {
        // Keep the UI responsive between slices of waiting.
        while (!child->WaitFor(500))
            dispatcher.ProcessPending();
    }
    return child->Wait();
}
