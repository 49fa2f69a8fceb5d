// Thumbnails of examinee photos: 64 x 64, the photo's proportions kept, decoded at that size.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

namespace uploaderui {
constexpr int PhotoThumbnailSize = 64;

// The picture of a photo that cannot be read or decoded.
QImage BlankPhotoThumbnail();
// Decodes path as PNG when its name ends with ".png" (any case), as JPEG otherwise, scaled to
// fit 64 x 64 while decoding (the JPEG decoder skips the detail it would throw away) and
// centred on a transparent 64 x 64 square, so that its aspect ratio is kept. Blank when
// unreadable. Safe on any thread.
QImage MakePhotoThumbnail(const QString& path);

// Makes the thumbnails of files on the global thread pool (every core) and hands them, in the
// order of files, to done on the application thread once all are made. done is dropped when
// context is gone by then.
void MakePhotoThumbnails(std::vector<QString> files, QObject* context,
                         std::function<void(std::vector<QImage>)> done);
} // namespace uploaderui
