/*
 * Builds the dialog for the automatic backup's switch, time and folder, and carries these values
 * in and out. The constructor stacks three bands and then connects the check box to the inputs the
 * middle band has created. A caller fills the dialog with SetValues, may change the notice with
 * SetScheduler, and reads Values afterwards. Save and Cancel only close the dialog with a result:
 * storing the settings is left to the caller.
 */
#include "panel/ui/AutobackupSettings.h"

#include "uicommon/Widgets.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace panelui {
namespace {
// The search goes through all levels below the parent and gives null when no label has that name.
// The object names set while building are therefore lookup keys and must change together with the
// callers.
QLabel* FindLabel(const QWidget* parent, const char* name) {
    return parent->findChild<QLabel*>(QString::fromLatin1(name));
}
// Without the automatic fill a plain child frame would show its parent's background instead of
// this colour. The parent owns the frame.
QFrame* Band(QWidget* parent, const QColor& colour, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setAutoFillBackground(true);
    QPalette p = f->palette();
    p.setColor(QPalette::Window, colour);
    f->setPalette(p);
    return f;
}

QLabel* FieldLabel(const QString& text, QWidget* parent, const char* name) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setMinimumHeight(24);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}
} // namespace

// The dialog gets no parent: centreOn serves only to place it and does not own it.
TFrmAutobackupSettings::TFrmAutobackupSettings(th::Prompt& prompt, QWidget* centreOn)
    : QDialog(nullptr), prompt_(prompt) {
    setObjectName("FrmAutobackupSettings");
    setWindowTitle("FrmAutobackupSettings");

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The one-pixel gaps let the dialog's own background show as lines between the bands. They
    // also complete the height: 41 + 1 + 187 + 1 + 41 = 271.
    outer->setSpacing(1);
    outer->addWidget(BuildTop());
    outer->addWidget(BuildMiddle(), 1);
    outer->addWidget(BuildBottom());

    // The check box drives the two inputs on every change; opening leaves them disabled.
    connect(chkEnableAutobackup, &QCheckBox::toggled, this, [this](bool on) {
        // The signal comes only when the state changes, so BuildMiddle has to disable both inputs
        // itself to match the unchecked box. The browse icon lies inside the folder field and is
        // disabled along with it.
        dtp1->setEnabled(on);
        btndtSaveTo->setEnabled(on);
    });

    // Client area 485 x 271, or more when the texts need it.
    thui::FixToLayout(this, QSize(485, 271));
    if (centreOn) {
        // The size must be final before this step, since half of it is subtracted. For a centre at
        // (500, 400) and a size of 485 x 271 the dialog moves to (258, 265).
        QRect r = centreOn->frameGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

// A white band, 41 pixels high, with the heading.
QWidget* TFrmAutobackupSettings::BuildTop() {
    QFrame* top = Band(this, Qt::white, "pnlTop");
    top->setMinimumHeight(41);
    auto* heading = new QLabel(tr("Auto backup settings"), top);
    heading->setObjectName("lblHeading");
    QFont hf("Tahoma");
    // A size in pixels keeps the heading in proportion to the band, whatever the screen's dots per
    // inch.
    hf.setPixelSize(16);
    heading->setFont(hf);
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(16, 0, 16, 0);
    row->addWidget(heading);
    return top;
}

// The information strip, then the three inputs with their labels at the left.
QWidget* TFrmAutobackupSettings::BuildMiddle() {
    QFrame* middle = Band(this, Qt::white, "pnlClient");
    middle->setMinimumHeight(187);
    QFrame* strip = Band(middle, QApplication::palette().color(QPalette::ToolTipBase), "pnlInfo");
    strip->setMinimumHeight(41);
    auto* picture = new QLabel(strip);
    picture->setObjectName("imgInfo");
    picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
    auto* info = new QLabel(tr("Auto backup requires this program  running in the back, DO NOT "
                               "close"),
                            strip);
    // SetScheduler finds the label by this name to replace its text.
    info->setObjectName("lblInfo");
    // Wrapping lets a long translation grow downwards instead of widening the dialog.
    info->setWordWrap(true);
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(16, 4, 8, 4);
    stripRow->setSpacing(8);
    stripRow->addWidget(picture);
    stripRow->addWidget(info, 1);

    chkEnableAutobackup = new QCheckBox(tr("Enable Auto Backup"), middle);
    chkEnableAutobackup->setObjectName("chkEnableAutobackup");
    chkEnableAutobackup->setMinimumHeight(24);

    dtp1 = new QTimeEdit(middle);
    dtp1->setObjectName("dtp1");
    dtp1->setDisplayFormat("HH:mm:ss");
    thui::FixAtLeast(dtp1, QSize(120, 24));
    dtp1->setEnabled(false);

    btndtSaveTo = new QLineEdit(middle);
    btndtSaveTo->setObjectName("btndtSaveTo");
    // 310 is just what the width leaves: 485 less 25 at the right and less 150 (16 + 130 + 4) at
    // the left.
    btndtSaveTo->setMinimumSize(310, 24);
    btndtSaveTo->setEnabled(false);
    actBrowser = new QAction(style()->standardIcon(QStyle::SP_DirOpenIcon), tr("Browser"), this);
    actBrowser->setObjectName("actBrowser");
    btndtSaveTo->addAction(actBrowser, QLineEdit::TrailingPosition);
    connect(actBrowser, &QAction::triggered, this, [this] { actBrowserExecute(); });

    // Labels in a column 130 pixels wide, the inputs 4 pixels right of it, rows 40 apart.
    auto* grid = new QGridLayout;
    grid->setContentsMargins(16, 17, 25, 8);
    grid->setHorizontalSpacing(4);
    // Inputs 24 high and a gap of 16 give the row distance of 40.
    grid->setVerticalSpacing(16);
    grid->setColumnMinimumWidth(0, 130);
    grid->addWidget(chkEnableAutobackup, 0, 1);
    grid->addWidget(FieldLabel(tr("Backup Time:"), middle, "lblTime"), 1, 0);
    grid->addWidget(dtp1, 1, 1, Qt::AlignLeft);
    grid->addWidget(FieldLabel(tr("Save Backup File to: "), middle, "lblSaveTo"), 2, 0);
    grid->addWidget(btndtSaveTo, 2, 1);
    grid->setColumnStretch(1, 1);

    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(strip);
    column->addLayout(grid);
    // Spare height collects below the grid, so the rows keep their distance when the band grows.
    column->addStretch(1);
    return middle;
}

// A white band, 41 pixels high, with Cancel and, at the far right, Save.
QWidget* TFrmAutobackupSettings::BuildBottom() {
    QFrame* bottom = Band(this, Qt::white, "pnlBottom");
    bottom->setMinimumHeight(41);
    actCancel = new QAction(tr("&Cancel"), this);
    actCancel->setObjectName("actCancel");
    actSave = new QAction(tr("&Save"), this);
    actSave->setObjectName("actSave");
    connect(actCancel, &QAction::triggered, this, &QDialog::reject);
    connect(actSave, &QAction::triggered, this, &QDialog::accept);
    auto* row = new QHBoxLayout(bottom);
    row->setContentsMargins(6, 7, 6, 7);
    row->setSpacing(6);
    // The stretch comes first and pushes both buttons to the right edge; the order of the list
    // below then puts Save last.
    row->addStretch(1);
    for (auto [action, name] : {std::pair{actCancel, "btnCancel"}, std::pair{actSave, "btnSave"}}) {
        auto* b = new QToolButton(bottom);
        b->setObjectName(name);
        // The button takes its text from the action and triggers it, so the connections above
        // serve the buttons too.
        b->setDefaultAction(action);
        thui::FixAtLeast(b, QSize(90, 27));
        row->addWidget(b);
    }
    return bottom;
}

void TFrmAutobackupSettings::actBrowserExecute() {
    // When no folder comes back, the text already in the field stays.
    if (auto folder = prompt_.FolderName(tr("Browser").toStdString()))
        btndtSaveTo->setText(QString::fromStdString(*folder));
}

void TFrmAutobackupSettings::SetValues(const panel::AutobackupSettings& values) {
    // Qt ignores an invalid time: an hour of 24 would leave the field as it was.
    dtp1->setTime(QTime(values.hour, values.minute));
    btndtSaveTo->setText(QString::fromStdString(values.folder));
    // A change of state here also enables or disables the two inputs through the toggled
    // connection. Without a change they already match.
    chkEnableAutobackup->setChecked(values.enabled);
}

void TFrmAutobackupSettings::SetScheduler(const std::string& scheduler) {
    // Without a scheduler the notice that this program must keep running stays in place.
    if (scheduler.empty())
        return;
    if (QLabel* info = FindLabel(this, "lblInfo"))
        info->setText(tr("Auto backup is run by the system's scheduler (%1), also while "
                         "this program is closed")
                          .arg(QString::fromStdString(scheduler)));
}

// Reads the inputs even while they are disabled, so switching the backup off keeps its time and
// folder. Only hour and minute are taken: 13:45:30 gives 13 and 45.
panel::AutobackupSettings TFrmAutobackupSettings::Values() const {
    panel::AutobackupSettings v;
    v.enabled = chkEnableAutobackup->isChecked();
    v.hour = dtp1->time().hour();
    v.minute = dtp1->time().minute();
    v.folder = btndtSaveTo->text().toStdString();
    return v;
}

} // namespace panelui
