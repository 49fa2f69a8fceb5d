// "tessarhost -backup FILE" and "tessarhost -restore FILE": the same work as the window's
// commands, without a window, for scheduled jobs. Progress lines go to out, errors to err.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace panel {

// The argument right after the switch name (with "-" or "/", any case), taken as it is: a
// Linux path may itself begin with "/". nullopt when the switch is absent or last.
std::optional<std::string> SwitchValue(int argc, const char* const* argv, std::string_view name);

// Writes a backup to file. 0 when it is in place, else 1.
int RunBackupCommand(const std::string& file, std::ostream& out, std::ostream& err);
// Restores file (no question asked). registerServices registers the stack's services when
// the database service is not registered. 0 when the data have been restored, else 1.
int RunRestoreCommand(const std::string& file, std::ostream& out, std::ostream& err,
                      std::function<void()> registerServices);

} // namespace panel
