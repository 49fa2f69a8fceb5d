/*
 * Sizes windows and controls so that their design size is a minimum that larger contents may
 * exceed, ties buttons to actions, and makes pixmaps that match the screen's scale.
 */
#include "uicommon/Widgets.h"

#include <QAction>
#include <QGuiApplication>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <QtMath>

#include <algorithm>

namespace thui {
QPushButton* ActionButton(QWidget* parent, QAction* action, const char* objectName) {
    auto* b = new QPushButton(action->text(), parent);
    b->setObjectName(objectName);
    QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::changed, b, [b, action] {
        b->setText(action->text());
        b->setEnabled(action->isEnabled());
        b->setVisible(action->isVisible());
    });
    return b;
}

void FixAtLeast(QWidget* w, QSize design) {
    // Each dimension is taken separately: a hint of 90x30 with a design of 80x40 gives 90x40.
    w->setFixedSize(w->sizeHint().expandedTo(design));
}

void FixToLayout(QWidget* window, QSize design) {
    QLayout* layout = window->layout();
    // Brings the layout up to date before its minimum size is read.
    layout->activate();
    QSize size = design.expandedTo(layout->totalMinimumSize());
    // The height is asked for at the final width, since wrapped text needs less height when it is
    // wider.
    if (layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    if (window->minimumSize() == size && window->maximumSize() == size)
        return; // as it is (and no new layout request)
    window->setFixedSize(size);
    // Place the children now, not only when the window is first shown.
    layout->invalidate();
    layout->activate();
}

QPixmap Canvas(int w, int h) {
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Rounded up to cover fractional scales: 15 logical pixels at 1.5 need 23.
    QPixmap pm(qCeil(w * ratio), qCeil(h * ratio));
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    return pm;
}
} // namespace thui
