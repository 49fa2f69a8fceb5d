// Small widget helpers the windows share.
#pragma once

#include <QSize>

class QAction;
class QPixmap;
class QPushButton;
class QWidget;

namespace thui {
// A push button that triggers action and follows its text, enabled state and visibility.
QPushButton* ActionButton(QWidget* parent, QAction* action, const char* objectName);
// Fixes w's size to its design size, or to what its text and font need when that is more
// (a large font, a longer translation).
void FixAtLeast(QWidget* w, QSize design);
// Fixes the size of window (which has a layout) to its design size, or to what its layout
// needs when that is more; wrapped labels get the height they need at that width.
void FixToLayout(QWidget* window, QSize design);
// A transparent canvas of w x h logical pixels with as many device pixels as the screen has
// (twice as many at a scale of 2), so that pictures painted on it stay sharp.
QPixmap Canvas(int w, int h);
} // namespace thui
