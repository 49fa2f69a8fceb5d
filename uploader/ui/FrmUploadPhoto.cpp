#include "uploader/ui/FrmUploadPhoto.h"

namespace uploaderui {

TfrmUploadPhoto::TfrmUploadPhoto(QWidget* parent) : QWidget(parent) {
    setObjectName("frmUploadPhoto");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    lblTitle = new QLabel(tr("批量上传考生头像"), this);
    lblTitle->setObjectName("lblTitle");
    QFont f(QStringLiteral("微软雅黑"));
    f.setPixelSize(24);
    f.setBold(true);
    lblTitle->setFont(f);
    lblTitle->setGeometry(80, 60, 600, 40);
    btnBack = new QPushButton(tr("返回功能列表(&B)"), this);
    btnBack->setObjectName("btnBack");
    btnBack->setFlat(true);
    btnBack->setGeometry(880, 20, 140, 30);
    connect(btnBack, &QPushButton::clicked, this, [this] {
        if (OnBackFeatureList)
            OnBackFeatureList();
    });
}

void TfrmUploadPhoto::init() {}

} // namespace uploaderui
