// Qt Widgets layer of the control panel.
#include "panel/ui/PanelApp.h"

#include <QApplication>

namespace panelui {
int RunPanelWindow(int argc, char** argv, bool /*startServices*/) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TessarHost");
    return 0;
}
} // namespace panelui
