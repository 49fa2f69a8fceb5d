// Restore of a backup archive: the dump goes into the database, the archive's user files
// replace resources/userdata, whose previous content is kept as resources/userdata.1.
#pragma once

#include "common/Tasks.h"
#include "panel/core/PanelCommands.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace panel {

class TRestoreThread {
public:
    std::string FileName;
    // The main window, which gets the two progress events; may be null (no window).
    ProgressHost* MainHanlde = nullptr;
    // Where the boxes go (through the UI thread); may be null.
    th::Prompt* Prompt = nullptr;
    // Registers the stack's services; called when the database service is not registered.
    std::function<void()> RegisterServices;
    // Progress lines for the headless command; may be empty.
    std::function<void(const std::string&)> OnStep;
    // Bytes the extraction has written, of all it will write; any thread. May be empty.
    std::function<void(uint64_t done, uint64_t total)> OnBytes;

    // How the worker waits for the database service to run after starting it.
    std::chrono::milliseconds ServicePollInterval{500};
    std::chrono::milliseconds ServiceStartLimit{120000};

    // Runs the restore on a new thread that deletes this object when it ends.
    void Start();
    // Runs the restore on the calling thread; true when the data have been restored.
    bool Execute();

private:
    void Box(th::Prompt::Kind kind, const std::string& text);
    void Step(const std::string& text);
    bool EnsureDatabaseRunning();
    // Empty when the database service runs, else the message.
    std::string StartDatabase();
};

// Where a restore keeps the copy of the current database while it replaces it; the file
// exists only while a restore is under way or after one was killed.
std::string SafetyDumpPath(const std::string& programFolder);
// Puts back the database that a killed restore left half loaded, from its copy. Call with
// the backup and restore lock held. Throws std::runtime_error when it cannot.
void RecoverInterruptedRestore(const std::function<void(const std::string&)>& step = {});

// The window's restore command (UI thread): the question, the open dialog, then the worker.
void RestoreCommand(ProgressHost& host, th::Prompt& prompt, std::function<void()> registerServices);
// Its questions: are you sure, then the file; nullopt when either is declined.
std::optional<std::string> AskRestoreFile(th::Prompt& prompt);

} // namespace panel
