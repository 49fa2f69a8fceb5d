// Interactive control panel: creates the main window and runs the event loop.
#pragma once

namespace panelui {
// Runs the interactive panel until its window closes; returns the process exit status.
// startServices: the window starts the stack at once (the "startservices" switch).
int RunPanelWindow(int argc, char** argv, bool startServices);
} // namespace panelui
