// Texts of the pages: printf-like formats (the same as the core's), with UTF-8 for "%s".
#pragma once

#include <QString>

#include <string>

namespace uploaderui {
QString QFmt(const QString& fmt, ...);
inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string S(const QString& s) {
    return s.toStdString();
}
} // namespace uploaderui
