/*
 * Holds the process's single command set, created on first use.
 */
#include "panel/core/PanelCommands.h"

namespace panel {
PanelCommandSet& PanelCommands() {
    static PanelCommandSet commands;
    return commands;
}
} // namespace panel
