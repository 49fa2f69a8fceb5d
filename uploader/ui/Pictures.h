// The pictures of the uploader's pages, drawn at run time so that no image files ship.
#pragma once

#include <QColor>
#include <QPixmap>

namespace uploaderui {
// The blue of the headers and bands: RGB(0, 120, 215).
QColor BrandBlue();
QPixmap MediaIcon(int size);          // a play symbol
QPixmap PhotoIcon(int size);          // a head and shoulders
QPixmap SuccessPicture(int w, int h); // a green circle with a check mark
QPixmap AvatarPicture(int size);
} // namespace uploaderui
