// Backup and restore of a stack that the system's service manager keeps, from the window of
// an account that is not root (a desktop user's). The panel runs
//   pkexec <program folder>/tessarhost -backup -     (or -restore -)
// which asks polkit: members of the stack's group go ahead without a password, others are
// asked for an administrator's. The archive passes through the program's standard output
// (input): this account writes (reads) the file with its own rights, and root never opens a
// path that the account chose.
#pragma once

#include "common/Tasks.h"
#include "panel/core/PanelCommands.h"

#include <functional>
#include <string>
#include <vector>

namespace panel {

// This account is not root and the stack is the system manager's: backup and restore need
// an authorisation.
bool BackupNeedsAuthorisation();

struct AuthorisedRun {
    int exitCode = -1;    // the program's, or pkexec's (126: not authorised, 127: failed)
    std::string output;   // what it said (standard error; with no output file, all of it)
    bool started = false; // pkexec could be run at all
};
// Runs the panel program with arguments through pkexec on this thread; standard input from
// inputFile and standard output into outputFile when they are given. Each line said goes to
// onLine as it comes.
AuthorisedRun RunAuthorised(const std::vector<std::string>& arguments, const std::string& inputFile,
                            const std::string& outputFile,
                            const std::function<void(const std::string&)>& onLine);

// The window's Backup and Restore commands for that case: the same questions and boxes as the
// in-process ones, the work done by the authorised program.
void AuthorisedBackupCommand(ProgressHost& host, th::Prompt& prompt);
void AuthorisedRestoreCommand(ProgressHost& host, th::Prompt& prompt);

// The root side: "-backup -" writes the archive to standard output (progress on log),
// "-restore -" restores the archive read from standard input. Each goes through a private
// file in the state folder. 0 on success, else 1.
int RunBackupToStandardOutput(std::ostream& log);
int RunRestoreFromStandardInput(std::ostream& log, std::function<void()> registerServices);

} // namespace panel
