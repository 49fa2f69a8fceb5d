/*
 * Turns photo files into small square images, one at a time or as a batch on the thread pool. A
 * batch lives in one shared Job that the tasks keep alive: each task fills its own slot, and the
 * one that finishes last posts the result to the application thread. Delivery therefore needs a
 * QCoreApplication with a running event loop.
 */
#include "uploader/ui/PhotoThumbnails.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace uploaderui {

QImage BlankPhotoThumbnail() {
    QImage img(PhotoThumbnailSize, PhotoThumbnailSize, QImage::Format_RGB32);
    img.fill(QColor(240, 240, 240));
    return img;
}

QImage MakePhotoThumbnail(const QString& path) {
    if (path.isEmpty())
        return BlankPhotoThumbnail();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return BlankPhotoThumbnail();
    const bool png = path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
    QImageReader reader(&file, png ? QByteArrayLiteral("png") : QByteArrayLiteral("jpeg"));
    // The ending decides, as for the upload; a PNG named .jpg stays blank.
    reader.setAutoDetectImageFormat(false);
    // The photo's own proportions inside the square: a 300 x 400 portrait stays a portrait.
    const QSize box(PhotoThumbnailSize, PhotoThumbnailSize);
    const QSize full = reader.size();
    // A 300 x 400 photo becomes 48 x 64 and is drawn below at x = 8, y = 0. A very flat one, 1000
    // x 5, would round to 64 x 0, so expandedTo keeps at least one pixel each way.
    const QSize fitted =
        full.isValid() ? full.scaled(box, Qt::KeepAspectRatio).expandedTo({1, 1}) : box;
    reader.setScaledSize(fitted);
    QImage img = reader.read();
    if (img.isNull())
        return BlankPhotoThumbnail();
    if (img.size() != fitted)
        img = img.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage square(box, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((box.width() - img.width()) / 2, (box.height() - img.height()) / 2, img);
    painter.end();
    return square;
}

void MakePhotoThumbnails(std::vector<QString> files, QObject* context,
                         std::function<void(std::vector<QImage>)> done) {
    struct Job {
        std::vector<QString> files;
        std::vector<QImage> images;
        std::atomic<size_t> left{0};
        QPointer<QObject> context;
        std::function<void(std::vector<QImage>)> done;
    };
    auto job = std::make_shared<Job>();
    job->files = std::move(files);
    // The slots exist before any task starts, so tasks write to separate elements without a lock
    // and the vector never reallocates under them.
    job->images.resize(job->files.size());
    job->left = job->files.size();
    job->context = context;
    job->done = std::move(done);
    auto finish = [job] {
        // Back on the context's thread: QPointer is read where the object lives.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [job] {
                if (job->context && job->done)
                    job->done(std::move(job->images));
            },
            Qt::QueuedConnection);
    };
    // With no files no task would ever count down to zero, so the result is posted here; done
    // still runs later, not inside this call.
    if (job->files.empty()) {
        finish();
        return;
    }
    QThreadPool* pool = QThreadPool::globalInstance();
    for (size_t i = 0; i < job->files.size(); ++i) {
        pool->start([job, i, finish] {
            job->images[i] = MakePhotoThumbnail(job->files[i]);
            // The atomic decrement lets exactly one task see zero, and by then every slot has been
            // written.
            if (--job->left == 0)
                finish();
        });
    }
}
} // namespace uploaderui
