// The feature choice: batch upload of audio/video questions or of examinee photos.
#pragma once

#include <QAction>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace uploaderui {

class TfrmFeatures : public QWidget {
    Q_OBJECT
public:
    explicit TfrmFeatures(QWidget* parent = nullptr);

    std::function<void()> onUploadMedia;
    std::function<void()> onUploadPhoto;

    void actUploadMediaExecute();
    void actUploadPhotoExecute();

private:
    QLabel* lblHeading;
    QAction* actUploadMedia;
    QAction* actUploadPhoto;
    QToolButton* btnUploadMedia;
    QToolButton* btnUploadPhoto;
};

} // namespace uploaderui
