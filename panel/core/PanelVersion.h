#pragma once

namespace panel {
// Version text of the control panel.
const char* Version();
} // namespace panel
