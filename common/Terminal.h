// Whether a standard stream is a terminal, and how wide it is.
#pragma once

namespace th {
// True when the descriptor (1: standard output, 2: standard error) is a terminal that can
// redraw a line in place (not TERM=dumb).
bool IsTerminal(int fd);
// Columns of the terminal on the descriptor; 0 when it cannot be told.
int TerminalColumns(int fd);
} // namespace th
