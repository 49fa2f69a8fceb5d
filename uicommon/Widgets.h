// Small widget helpers the windows share.
#pragma once

class QAction;
class QPushButton;
class QWidget;

namespace thui {
// A push button that triggers action and follows its text, enabled state and visibility.
QPushButton* ActionButton(QWidget* parent, QAction* action, const char* objectName);
} // namespace thui
