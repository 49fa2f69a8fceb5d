// Shell helpers: open a target in the desktop's handler, run a program and wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace th {
// The exit code of a process that still runs, and the show modes of ShellExecuteAndWait, with
// the Windows values under names of our own so that a backend may include the Windows headers.
constexpr int32_t kStillActive = 259;
constexpr uint16_t kShowHidden = 0;
constexpr uint16_t kShowNormal = 1;
} // namespace th

// Hands a URL, mailto: link or file to the desktop (xdg-open). Does not wait. Only http(s)
// and mailto addresses and absolute paths are handed over (th::IsOpenableTarget); anything
// else, such as a value beginning with "-" that the opener would read as an option, is
// refused with a line on the debug output.
void ShellOpen(const std::string& target);
// The same for a value that must be a web or mail address (settings, config.ini): an
// absolute path is refused too.
void ShellOpenWebAddress(const std::string& address);

// Runs file with parameters (a Windows-style command line, split by the Windows quoting
// rules; never a shell). -1 when it cannot be started; with wait, its exit code; without
// wait, th::kStillActive while it runs. While waiting on the UI thread the dispatcher keeps
// the UI responsive.
int32_t ShellExecuteAndWait(const std::string& verb, const std::string& file,
                            const std::string& parameters, const std::string& folder, uint16_t show,
                            bool wait);

namespace th {
// Replace how ShellOpen hands targets over (tests record them). Empty restores xdg-open.
void SetShellOpenHandler(std::function<void(const std::string&)> handler);
// Whether ShellOpen can reach a desktop. Browsers refuse to run as the administrator (root),
// so a root process opens targets as the desktop user who started it (through sudo or
// pkexec); without one it cannot, and the caller shows the target instead.
bool CanOpenOnDesktop();
// Replaces the answer of CanOpenOnDesktop (tests); empty restores the platform's.
void SetCanOpenOnDesktopHandler(std::function<bool()> handler);
// The platform's answer (common/<platform>/).
bool PlatformCanOpenOnDesktop();
// The platform's own hand-over to the desktop (common/<platform>/); the target is checked.
void PlatformShellOpen(const std::string& target);

// An http:// or https:// address with a host, or a mailto: address with a recipient, without
// blanks or control characters (letter case of the scheme ignored).
bool IsWebAddress(const std::string& target);
// A web address or an absolute path without control characters.
bool IsOpenableTarget(const std::string& target);

// Split a Windows-style command line into arguments (CommandLineToArgvW rules).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
// Quote one argument so that SplitCommandLine gives it back unchanged. always: in double
// quotes even when it has no blank (the form the service table writes paths in).
std::string QuoteArgument(const std::string& arg, bool always = false);
} // namespace th
