#include "uploader/ui/FrmUploaded.h"

#include "uploader/ui/Pictures.h"

namespace uploaderui {

TfrmUploaded::TfrmUploaded(QWidget* parent) : QWidget(parent) {
    setObjectName("frmUploaded");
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
    lblSuccess->adjustSize();

    lblTip = new QLabel(this);
    lblTip->setObjectName("lblTip");

    actContinue = new QAction(tr("继续上传"), this);
    actContinue->setObjectName("actContinue");
    actClose = new QAction(tr("退出"), this);
    actClose->setObjectName("actClose");
    connect(actContinue, &QAction::triggered, this, &TfrmUploaded::continueClicked);
    connect(actClose, &QAction::triggered, this, &TfrmUploaded::closeClicked);
    Button1 = new QPushButton(actContinue->text(), this);
    Button1->setObjectName("Button1");
    Button1->setFixedSize(129, 49);
    Button1->setDefault(true);
    Button1->setAutoDefault(true);
    connect(Button1, &QPushButton::clicked, actContinue, &QAction::trigger);
    Button2 = new QPushButton(actClose->text(), this);
    Button2->setObjectName("Button2");
    Button2->setFixedSize(129, 49);
    connect(Button2, &QPushButton::clicked, actClose, &QAction::trigger);
}

void TfrmUploaded::SetSummary(const QString& text) {
    lblTip->setText(text);
    lblTip->adjustSize();
    lblTip->move(qRound((width() - lblTip->width()) / 2.0), lblTip->y());
}

void TfrmUploaded::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Centred column; lblTip's left edge is set by the main window with the summary text.
    int w = width();
    Image1->move((w - Image1->width()) / 2, 110);
    lblSuccess->adjustSize();
    lblSuccess->move((w - lblSuccess->width()) / 2, 325);
    lblTip->move(lblTip->x(), 375);
    Button1->move(w / 2 - 129 - 15, 430);
    Button2->move(w / 2 + 15, 430);
}

} // namespace uploaderui
