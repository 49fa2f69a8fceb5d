// Texts of the pages: printf-like formats (the same as the core's), with UTF-8 for "%s".
#pragma once

#include "uicommon/Strings.h"

#include <QString>

#include <string>

namespace uploaderui {
QString QFmt(const QString& fmt, ...);
using thui::ToQString;
using thui::ToStdString;
} // namespace uploaderui
