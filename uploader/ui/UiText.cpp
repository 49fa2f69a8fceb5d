/*
 * Formats in UTF-8: the converted bytes stay in a local while vasprintf reads them.
 */
#include "uploader/ui/UiText.h"

#include <cstdarg>

namespace uploaderui {
QString QFmt(const QString& fmt, ...) {
    QByteArray f = fmt.toUtf8();
    va_list ap;
    va_start(ap, fmt);
    QString out = QString::vasprintf(f.constData(), ap);
    va_end(ap);
    return out;
}
} // namespace uploaderui
