// Text conversions between the Qt-free layers (UTF-8 std::string) and the widgets (QString).
#pragma once

#include <QString>

#include <string>

namespace thui {
inline QString ToQString(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
inline std::string ToStdString(const QString& text) {
    return text.toStdString();
}
} // namespace thui
