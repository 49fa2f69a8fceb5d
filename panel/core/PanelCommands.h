// The window's commands that other modules provide (backup, restore, automatic backup), and
// what the main window offers them: the progress form and its two queued events.
#pragma once

#include "common/Tasks.h"

#include <functional>
#include <string>

namespace panel {

// Implemented by the main window.
class ProgressHost {
public:
    virtual ~ProgressHost() = default;
    // Any thread: queue WM_SHOWPROGRESS (create the progress form once, show it modally) and
    // WM_PROGRESSDONE (close it, reset its label, refresh the service status). Handled in
    // the order posted; a done event while no progress form exists does nothing.
    virtual void PostShowProgress() = 0;
    virtual void PostProgressDone() = 0;
    // UI thread: false until the first WM_SHOWPROGRESS (or start) has created the form.
    virtual bool ProgressFormExists() const = 0;
    // UI thread: the form's label and bar; marquee makes the bar indeterminate. No-op while
    // the form does not exist.
    virtual void SetProgress(const std::string& label, int percent, bool marquee) = 0;
};

// The values of the automatic-backup dialog when the user saves it.
struct AutobackupSettings {
    bool enabled = false;
    int hour = 0;
    int minute = 0;
    std::string folder;
};

// Commands run on the UI thread. Modules fill these before the window is created; an empty
// one tells the user that the command is not available.
struct PanelCommandSet {
    std::function<void(ProgressHost&, th::Prompt&)> backup;
    std::function<void(ProgressHost&, th::Prompt&)> restore;
    // Called when the automatic-backup dialog is saved; the values are dropped otherwise.
    std::function<void(const AutobackupSettings&)> autobackupSaved;
    // The values the automatic-backup dialog shows when it opens; empty: its initial states.
    std::function<AutobackupSettings()> autobackupLoad;
};
PanelCommandSet& PanelCommands();

} // namespace panel
