/*
 * Returns TH_VERSION as the panel's version text.
 */
#include "panel/core/PanelVersion.h"

namespace panel {
const char* Version() {
    return TH_VERSION;
}
} // namespace panel
