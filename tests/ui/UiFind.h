// Widget tests reach a form's widgets and actions by their object names, as a user's tools
// would, not through the form's members.
#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace testsupport {
// The descendant of parent named name, of type T. A missing one fails the test at once (the
// exception ends the test body) instead of crashing on a null pointer later.
template <typename T> T* Child(const QObject& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    if (!found) {
        const std::string what = "no " + std::string(T::staticMetaObject.className()) + " \"" +
                                 name + "\" in " + parent.objectName().toStdString();
        ADD_FAILURE() << what;
        throw std::runtime_error(what);
    }
    return found;
}

// The same for a widget that may not exist (yet): null when there is none.
template <typename T> T* Optional(const QObject& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// The active modal window as a T, for a timer callback that drives a dialog. When another
// window opened instead it is closed and the test fails here, instead of the modal loop
// waiting until the time-out.
template <typename T> T* ModalAs() {
    QWidget* modal = QApplication::activeModalWidget();
    auto* wanted = qobject_cast<T*>(modal);
    if (!wanted) {
        ADD_FAILURE() << "the modal window is not a " << T::staticMetaObject.className();
        if (modal)
            modal->close();
    }
    return wanted;
}
} // namespace testsupport
