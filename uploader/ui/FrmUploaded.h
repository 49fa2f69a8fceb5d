// The summary page after a completed run: what was uploaded, then upload more or quit.
#pragma once

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace uploaderui {

// No code of its own: the main window binds both actions.
class TfrmUploaded : public QWidget {
    Q_OBJECT
public:
    explicit TfrmUploaded(QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* lblSuccess;
    QLabel* lblTip;
    QAction* actContinue;
    QAction* actClose;
    // The form's own names: Button1 continues, Button2 closes.
    QPushButton* Button1;
    QPushButton* Button2;

protected:
    void resizeEvent(QResizeEvent* e) override;
};

} // namespace uploaderui
