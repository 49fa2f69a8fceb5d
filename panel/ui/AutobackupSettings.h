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

    QCheckBox* chkEnableAutobackup;
    QTimeEdit* dtp1;
    QLineEdit* btndtSaveTo;
    QAction* actSave;
    QAction* actCancel;
    QAction* actBrowser;

    panel::AutobackupSettings Values() const;
    // Shows stored values (ticking the box enables the two inputs).
    void SetValues(const panel::AutobackupSettings& values);

private:
    void actBrowserExecute();
    th::Prompt& prompt_;
};

} // namespace panelui
