/*
 * Shows a modal dialog with a text line above a bar, and lets only the program close it. ShowModal
 * blocks in a nested event loop until CloseProgress ends it, so the closing call has to come from
 * code run inside that loop. Three flags carry the state between the two: whether the loop runs,
 * whether a close came before the show, and whether the window may close.
 */
#include "panel/ui/ProgressForm.h"

#include "uicommon/Widgets.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace panelui {

TfrmProgress::TfrmProgress(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("frmProgress");
    setWindowTitle(tr("Processing, Please wait"));
    setModal(true);

    lbl1 = new QLabel(tr("Processing, please wait"), this);
    lbl1->setObjectName("lbl1");
    lbl1->setMinimumHeight(24);
    // The workers' texts (file names among them) wrap instead of being cut.
    lbl1->setWordWrap(true);

    pb1 = new QProgressBar(this);
    pb1->setObjectName("pb1");
    pb1->setFixedHeight(24);
    pb1->setTextVisible(false);
    SetMarquee(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    layout->addWidget(lbl1);
    layout->addWidget(pb1);
    layout->addStretch(1);
    Fit();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = screen->availableGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
}

void TfrmProgress::SetMarquee(bool marquee) {
    // Qt draws a bar whose minimum and maximum are both 0 as a busy indicator; 0 to 100 makes
    // SetPercent's value a percentage.
    if (marquee)
        pb1->setRange(0, 0);
    else
        pb1->setRange(0, 100);
}

void TfrmProgress::SetPercent(int percent) {
    pb1->setValue(percent);
}

void TfrmProgress::SetText(const QString& text) {
    lbl1->setText(text);
    Fit();
}

void TfrmProgress::Fit() {
    // Client area 585 x 113, or more when the text needs it.
    thui::FixToLayout(this, QSize(585, 113));
}

void TfrmProgress::ShowModal() {
    if (showing_)
        return;
    // CloseProgress(true) came first: use up that close once, so the next ShowModal opens
    // normally.
    if (closePending_) {
        closePending_ = false;
        return;
    }
    showing_ = true;
    allowClose_ = false;
    exec();
    showing_ = false;
}

void TfrmProgress::CloseProgress(bool beforeShowToo) {
    if (!showing_) {
        // A plain close with no form showing also clears a close remembered earlier.
        closePending_ = beforeShowToo;
        return;
    }
    allowClose_ = true;
    done(QDialog::Accepted);
}

void TfrmProgress::closeEvent(QCloseEvent* e) {
    if (allowClose_)
        e->accept();
    else
        e->ignore();
}

} // namespace panelui
