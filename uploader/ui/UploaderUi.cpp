// Qt Widgets layer of the uploader.
#include <QtGlobal>
