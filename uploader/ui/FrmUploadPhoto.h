// The examinee photo page. A frame with its way back until the photo wizard fills it.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace uploaderui {

class TfrmUploadPhoto : public QWidget {
    Q_OBJECT
public:
    explicit TfrmUploadPhoto(QWidget* parent = nullptr);
    void init();
    std::function<void()> OnBackFeatureList;

    QLabel* lblTitle;
    QPushButton* btnBack;
};

} // namespace uploaderui
