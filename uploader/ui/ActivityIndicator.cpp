/*
 * Paints twelve dots in a ring and, while its timer runs, moves the bright one a step every 80 ms,
 * about one turn a second. The running timer is itself the busy state that painting reads.
 */
#include "uploader/ui/ActivityIndicator.h"

#include <QPainter>

namespace uploaderui {

TActivityIndicator::TActivityIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(32, 32);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        frame_ = (frame_ + 1) % 12;
        update();
    });
}

void TActivityIndicator::setAnimate(bool on) {
    if (on == timer_.isActive())
        return;
    if (on)
        timer_.start();
    else
        timer_.stop();
    update();
}

void TActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = qMin(width(), height()) / 2.0 - 3;
    for (int i = 0; i < 12; ++i) {
        // Idle: all dots equally faint; busy: a bright dot runs round.
        int age = (frame_ - i + 12) % 12;
        // With frame_ at 2, dot 2 has age 0 and alpha 255, dot 1 has 237, and dot 3, with age 11,
        // has 57.
        int alpha = timer_.isActive() ? 255 - age * 18 : 60;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 120, 215, alpha));
        p.save();
        p.rotate(i * 30.0);
        p.drawEllipse(QPointF(0, -r), 2.5, 2.5);
        p.restore();
    }
}

} // namespace uploaderui
