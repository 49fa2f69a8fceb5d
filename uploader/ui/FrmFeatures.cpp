/*
 * Start page with two large picture buttons, one for uploading media and one for uploading photos.
 * A click triggers the button's action, which calls a callback set by the page's owner; the page
 * itself starts no upload and switches no view.
 */
#include "uploader/ui/FrmFeatures.h"

#include "uicommon/Widgets.h"
#include "uploader/ui/Pictures.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace uploaderui {

TfrmFeatures::TfrmFeatures(QWidget* parent) : QWidget(parent) {
    setObjectName("frmFeature");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    lblHeading = new QLabel(tr("请选择您要使用的功能"), this);
    lblHeading->setObjectName("lblHeading");
    QFont f(QStringLiteral("微软雅黑"));
    // Sizes in pixels, here and on the buttons, keep the text in proportion to the 128-pixel icons
    // whatever the font DPI.
    f.setPixelSize(28);
    f.setBold(true);
    lblHeading->setFont(f);
    lblHeading->setAlignment(Qt::AlignCenter);

    actUploadMedia = new QAction(QIcon(MediaIcon(128)), tr("批量上传音频视频"), this);
    actUploadMedia->setObjectName("actUploadMedia");
    actUploadPhoto = new QAction(QIcon(PhotoIcon(128)), tr("批量上传考生头像"), this);
    actUploadPhoto->setObjectName("actUploadPhoto");
    connect(actUploadMedia, &QAction::triggered, this, [this] { actUploadMediaExecute(); });
    connect(actUploadPhoto, &QAction::triggered, this, [this] { actUploadPhotoExecute(); });

    auto makeButton = [this](QAction* action, const char* name) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        // Gives the button the action's text and icon and makes a click trigger it, so no separate
        // clicked connection is needed; adding one would run the callback twice.
        b->setDefaultAction(action);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setIconSize(QSize(128, 128));
        b->setAutoRaise(true); // flat
        QFont bf = b->font();
        bf.setPixelSize(18);
        b->setFont(bf);
        thui::FixAtLeast(b, QSize(260, 220));
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    btnUploadMedia = makeButton(actUploadMedia, "btnUploadMedia");
    btnUploadPhoto = makeButton(actUploadPhoto, "btnUploadPhoto");

    auto* buttons = new QHBoxLayout;
    // The equal stretches on both sides keep the pair centred as the window widens.
    buttons->addStretch();
    buttons->addWidget(btnUploadMedia);
    buttons->addSpacing(80);
    buttons->addWidget(btnUploadPhoto);
    buttons->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addSpacing(90);
    layout->addWidget(lblHeading);
    layout->addSpacing(70);
    layout->addLayout(buttons);
    layout->addStretch();
}

void TfrmFeatures::actUploadMediaExecute() {
    // The callback may be unset; the click then does nothing.
    if (onUploadMedia)
        onUploadMedia();
}

void TfrmFeatures::actUploadPhotoExecute() {
    if (onUploadPhoto)
        onUploadPhoto();
}

} // namespace uploaderui
