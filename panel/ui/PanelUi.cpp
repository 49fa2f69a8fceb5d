// Qt Widgets layer of the control panel: the interactive start.
#include "panel/ui/PanelApp.h"

#include "common/Tr.h"
#include "panel/ui/MainWindow.h"
#include "panel/ui/QtDispatcher.h"

#include <QApplication>

namespace panelui {
int RunPanelWindow(int argc, char** argv, bool startServices) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TessarHost");
    th::SetTranslator([](const char* context, const char* source) {
        return QCoreApplication::translate(context, source).toStdString();
    });
    QtDispatcher dispatcher;
    th::SetDispatcher(&dispatcher);

    QtPrompt prompt;
    int rc = 0;
    {
        Tfrmmain window(prompt);
        prompt.SetParent(&window);
        window.FormCreate(startServices);
        window.show();
        rc = app.exec();
    }
    th::SetDispatcher(nullptr);
    th::SetTranslator(nullptr);
    return rc;
}
} // namespace panelui
