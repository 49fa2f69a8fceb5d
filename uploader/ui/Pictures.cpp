/*
 * Paints each picture from simple filled shapes on a fresh canvas, so every call gives a new
 * pixmap. Most coordinates are fractions of the requested size, which lets the shapes scale with
 * it. Painting order matters: the coloured ground comes first and the white symbol goes over it.
 */
#include "uploader/ui/Pictures.h"

#include "uicommon/Widgets.h"

#include <QPainter>
#include <QPainterPath>

namespace uploaderui {
namespace {
QPixmap Blank(int w, int h) {
    return thui::Canvas(w, h);
}
} // namespace

QColor BrandBlue() {
    return QColor(0, 120, 215);
}

QPixmap MediaIcon(int size) {
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(BrandBlue());
    // The margin is a fixed 4 pixels, so size must exceed 8; at 48 the square is 40 wide with
    // corners of radius 6.
    p.drawRoundedRect(QRectF(4, 4, size - 8, size - 8), size / 8.0, size / 8.0);
    p.setBrush(Qt::white);
    QPainterPath play;
    play.moveTo(size * 0.38, size * 0.28);
    play.lineTo(size * 0.74, size * 0.5);
    play.lineTo(size * 0.38, size * 0.72);
    play.closeSubpath();
    p.drawPath(play);
    return pm;
}

QPixmap PhotoIcon(int size) {
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 153, 136));
    p.drawRoundedRect(QRectF(4, 4, size - 8, size - 8), size / 8.0, size / 8.0);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(size * 0.5, size * 0.38), size * 0.14, size * 0.14);
    // Angles count in sixteenths of a degree, so 180 * 16 draws just the upper half of the
    // ellipse: the shoulders.
    p.drawChord(QRectF(size * 0.24, size * 0.56, size * 0.52, size * 0.4), 0, 180 * 16);
    return pm;
}

QPixmap SuccessPicture(int w, int h) {
    QPixmap pm = Blank(w, h);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    int d = qMin(w, h) - 10;
    // For 217 x 201, d is 191 and the circle starts at (13, 5), leaving at least 5 pixels around
    // it.
    QRectF circle((w - d) / 2.0, (h - d) / 2.0, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 174, 82));
    p.drawEllipse(circle);
    QPen pen(Qt::white, d / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPointF c = circle.center();
    p.drawPolyline(QList<QPointF>{c + QPointF(-d * 0.22, 0), c + QPointF(-d * 0.06, d * 0.17),
                                  c + QPointF(d * 0.24, -d * 0.16)});
    return pm;
}

QPixmap AvatarPicture(int size) {
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Alpha 60 of 255 keeps the disc faint, so the background shows through behind the white
    // figure.
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawEllipse(QRectF(0, 0, size, size));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(size * 0.5, size * 0.38), size * 0.17, size * 0.17);
    p.drawChord(QRectF(size * 0.2, size * 0.6, size * 0.6, size * 0.5), 0, 180 * 16);
    return pm;
}
} // namespace uploaderui
