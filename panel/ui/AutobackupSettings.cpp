#include "panel/ui/AutobackupSettings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTimeEdit>
#include <QToolButton>

namespace panelui {
namespace {
QFrame* Band(QWidget* parent, const QRect& geometry, const QColor& colour, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setGeometry(geometry);
    f->setAutoFillBackground(true);
    QPalette p = f->palette();
    p.setColor(QPalette::Window, colour);
    f->setPalette(p);
    return f;
}
} // namespace

TFrmAutobackupSettings::TFrmAutobackupSettings(th::Prompt& prompt, QWidget* centreOn)
    : QDialog(nullptr), prompt_(prompt) {
    setObjectName("FrmAutobackupSettings");
    setWindowTitle("FrmAutobackupSettings");
    setFixedSize(485, 271);

    // Top band with the heading.
    QFrame* top = Band(this, QRect(0, 0, 485, 41), Qt::white, "pnlTop");
    auto* heading = new QLabel(tr("Auto backup settings"), top);
    heading->setObjectName("lblHeading");
    QFont hf("Tahoma");
    hf.setPixelSize(16);
    heading->setFont(hf);
    heading->setGeometry(16, 0, 400, 41);

    // Middle area: the information strip, then the three inputs.
    QFrame* middle = Band(this, QRect(0, 42, 485, 187), Qt::white, "pnlClient");
    QFrame* strip = Band(middle, QRect(0, 0, 485, 41),
                         QApplication::palette().color(QPalette::ToolTipBase), "pnlInfo");
    auto* picture = new QLabel(strip);
    picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
    picture->setGeometry(16, 12, 16, 16);
    auto* info = new QLabel(tr("Auto backup requires this program  running in the back, DO NOT "
                               "close"),
                            strip);
    info->setObjectName("lblInfo");
    info->setGeometry(40, 0, 440, 41);

    chkEnableAutobackup = new QCheckBox(tr("Enable Auto Backup"), middle);
    chkEnableAutobackup->setObjectName("chkEnableAutobackup");
    chkEnableAutobackup->setGeometry(150, 58, 300, 24);

    auto* lblTime = new QLabel(tr("Backup Time:"), middle);
    lblTime->setGeometry(16, 98, 130, 24);
    lblTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    dtp1 = new QTimeEdit(middle);
    dtp1->setObjectName("dtp1");
    dtp1->setDisplayFormat("HH:mm:ss");
    dtp1->setGeometry(150, 98, 120, 24);
    dtp1->setEnabled(false);

    auto* lblSaveTo = new QLabel(tr("Save Backup File to: "), middle);
    lblSaveTo->setGeometry(16, 138, 130, 24);
    lblSaveTo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    btndtSaveTo = new QLineEdit(middle);
    btndtSaveTo->setObjectName("btndtSaveTo");
    btndtSaveTo->setGeometry(150, 138, 310, 24);
    btndtSaveTo->setEnabled(false);

    actBrowser = new QAction(style()->standardIcon(QStyle::SP_DirOpenIcon), tr("Browser"), this);
    actBrowser->setObjectName("actBrowser");
    btndtSaveTo->addAction(actBrowser, QLineEdit::TrailingPosition);
    connect(actBrowser, &QAction::triggered, this, [this] { actBrowserExecute(); });

    // The check box drives the two inputs on every change; opening leaves them disabled.
    connect(chkEnableAutobackup, &QCheckBox::toggled, this, [this](bool on) {
        dtp1->setEnabled(on);
        btndtSaveTo->setEnabled(on);
    });

    // Bottom band with the buttons at its right.
    QFrame* bottom = Band(this, QRect(0, 230, 485, 41), Qt::white, "pnlBottom");
    actCancel = new QAction(tr("&Cancel"), this);
    actCancel->setObjectName("actCancel");
    actSave = new QAction(tr("&Save"), this);
    actSave->setObjectName("actSave");
    connect(actCancel, &QAction::triggered, this, &QDialog::reject);
    connect(actSave, &QAction::triggered, this, &QDialog::accept);
    auto* btnCancel = new QToolButton(bottom);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setDefaultAction(actCancel);
    btnCancel->setGeometry(293, 7, 90, 27);
    auto* btnSave = new QToolButton(bottom);
    btnSave->setObjectName("btnSave");
    btnSave->setDefaultAction(actSave);
    btnSave->setGeometry(389, 7, 90, 27);

    if (centreOn) {
        QRect r = centreOn->frameGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

void TFrmAutobackupSettings::actBrowserExecute() {
    if (auto folder = prompt_.FolderName(tr("Browser").toStdString()))
        btndtSaveTo->setText(QString::fromStdString(*folder));
}

void TFrmAutobackupSettings::SetValues(const panel::AutobackupSettings& values) {
    dtp1->setTime(QTime(values.hour, values.minute));
    btndtSaveTo->setText(QString::fromStdString(values.folder));
    chkEnableAutobackup->setChecked(values.enabled);
}

panel::AutobackupSettings TFrmAutobackupSettings::Values() const {
    panel::AutobackupSettings v;
    v.enabled = chkEnableAutobackup->isChecked();
    v.hour = dtp1->time().hour();
    v.minute = dtp1->time().minute();
    v.folder = btndtSaveTo->text().toStdString();
    return v;
}

} // namespace panelui
