// Qt Widgets layer of the control panel.
#include <QtGlobal>
