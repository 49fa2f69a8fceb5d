/*
 * Builds the result page once, in the constructor, and leaves only the summary text to be set
 * later through SetSummary. A click travels from button to action to signal: Button1 triggers
 * actContinue, which raises continueClicked, and Button2 and actClose do the same for
 * closeClicked. The page itself neither closes nor starts anything; whoever connects to the two
 * signals decides what follows.
 */
#include "uploader/ui/FrmUploaded.h"

#include "uicommon/Widgets.h"
#include "uploader/ui/Pictures.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace uploaderui {

TfrmUploaded::TfrmUploaded(QWidget* parent) : QWidget(parent) {
    setObjectName("frmUploaded");
    // A child widget normally lets its parent's background show through, so the white Window
    // colour takes effect only with auto-fill switched on.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(SuccessPicture(217, 201));
    Image1->setFixedSize(217, 201);

    lblSuccess = new QLabel(tr("上传成功"), this);
    lblSuccess->setObjectName("lblSuccess");
    QFont f(QStringLiteral("微软雅黑"));
    f.setPixelSize(24);
    lblSuccess->setFont(f);

    // The summary names the template's path: it wraps, centred, instead of being cut.
    lblTip = new QLabel(this);
    lblTip->setObjectName("lblTip");
    lblTip->setWordWrap(true);
    lblTip->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    actContinue = new QAction(tr("继续上传"), this);
    actContinue->setObjectName("actContinue");
    actClose = new QAction(tr("退出"), this);
    actClose->setObjectName("actClose");
    connect(actContinue, &QAction::triggered, this, &TfrmUploaded::continueClicked);
    connect(actClose, &QAction::triggered, this, &TfrmUploaded::closeClicked);
    Button1 = new QPushButton(actContinue->text(), this);
    Button1->setObjectName("Button1");
    thui::FixAtLeast(Button1, QSize(129, 49));
    Button1->setDefault(true);
    Button1->setAutoDefault(true);
    // Clicks go through the action, so triggering the action by other means sends the same signal.
    connect(Button1, &QPushButton::clicked, actContinue, &QAction::trigger);
    Button2 = new QPushButton(actClose->text(), this);
    Button2->setObjectName("Button2");
    thui::FixAtLeast(Button2, QSize(129, 49));
    connect(Button2, &QPushButton::clicked, actClose, &QAction::trigger);

    // A centred column: picture, heading, summary, then the two buttons 30 pixels apart.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(30);
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    buttons->addStretch(1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 110, 40, 40);
    column->setSpacing(0);
    column->addWidget(Image1, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    column->addWidget(lblSuccess, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(lblTip);
    column->addSpacing(24);
    column->addLayout(buttons);
    // The last stretch takes up the spare height, so the content stays near the top instead of
    // spreading out.
    column->addStretch(1);
}

void TfrmUploaded::SetSummary(const QString& text) {
    lblTip->setText(text);
}

} // namespace uploaderui
