// The automatic-backup settings dialog.
#pragma once

#include "common/Tasks.h"
#include "panel/core/PanelCommands.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QLineEdit;
class QTimeEdit;

namespace panelui {

class TFrmAutobackupSettings : public QDialog {
    Q_OBJECT
public:
    // prompt answers the folder picker. centreOn: the window to centre on (not the owner).
    explicit TFrmAutobackupSettings(th::Prompt& prompt, QWidget* centreOn = nullptr);

    panel::AutobackupSettings Values() const;
    // Shows stored values (ticking the box enables the two inputs).
    void SetValues(const panel::AutobackupSettings& values);
    // The system's scheduler runs the backups (its name, e.g. "systemd"): the strip says that
    // they run also while the panel is closed.
    void SetScheduler(const std::string& scheduler);

private:
    void actBrowserExecute();
    // The three bands, top to bottom.
    QWidget* BuildTop();
    QWidget* BuildMiddle();
    QWidget* BuildBottom();

    QCheckBox* chkEnableAutobackup;
    QTimeEdit* dtp1;        // the time of day of the backup
    QLineEdit* btndtSaveTo; // the folder, with its picker button at the right end
    QAction* actSave;
    QAction* actCancel;
    QAction* actBrowser; // opens the folder picker
    th::Prompt& prompt_;
};

} // namespace panelui
