#include "uicommon/Widgets.h"

#include <QAction>
#include <QPushButton>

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
} // namespace thui
