// Qt Widgets layer of the control panel: the interactive start.
#include "panel/ui/PanelApp.h"

#include "common/Tr.h"
#include "panel/core/AutoBackup.h"
#include "panel/core/Provisioning.h"
#include "panel/ui/MainWindow.h"
#include "uicommon/QtDispatcher.h"

#include <QApplication>
#include <QPointer>

namespace panelui {
int RunPanelWindow(int argc, char** argv, bool startServices) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("TessarHost");
    th::SetTranslator([](const char* context, const char* source) {
        return QCoreApplication::translate(context, source).toStdString();
    });
    thui::QtDispatcher dispatcher;
    th::SetDispatcher(&dispatcher);

    thui::QtPrompt prompt;
    int rc = 0;
    {
        Tfrmmain window(prompt);
        prompt.SetParent(&window);
        window.FormCreate(startServices);
        // Backup, restore and the automatic backup; results of the automatic backup go to
        // the tray, or to a box when there is no tray. Destroyed before the window.
        QPointer<Tfrmmain> target(&window);
        panel::BackupModule backups([] { RegisterStackServices(); },
                                    [target](bool ok, const std::string& message) {
                                        th::Dispatcher().Post([target, ok, message] {
                                            if (target)
                                                target->ShowAutobackupResult(ok, message);
                                        });
                                    });
        window.show();
        rc = app.exec();
        // A start, stop or backup still running when the loop ended hands its last steps to
        // the dispatcher and to the window: let those threads end while both still exist.
        TNWTaskThread::WaitAll();
    }
    th::SetDispatcher(nullptr);
    th::SetTranslator(nullptr);
    return rc;
}
} // namespace panelui
