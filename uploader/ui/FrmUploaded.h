// The summary page after a completed run: what was uploaded, then upload more or quit.
#pragma once

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace uploaderui {

// The main window binds both commands.
class TfrmUploaded : public QWidget {
    Q_OBJECT
public:
    explicit TfrmUploaded(QWidget* parent = nullptr);

    // The summary line, centred (and wrapped when long).
    void SetSummary(const QString& text);

signals:
    void continueClicked();
    void closeClicked();

private:
    QLabel* Image1; // the success picture
    QLabel* lblSuccess;
    QLabel* lblTip; // the summary line
    QAction* actContinue;
    QAction* actClose;
    QPushButton* Button1; // "continue uploading"
    QPushButton* Button2; // "quit"
};

} // namespace uploaderui
