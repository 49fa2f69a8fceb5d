// The login page: server address, user name and password. The main window handles the
// button (TfrmMain::frmLogin1btnLoginClick).
#pragma once

#include "uploader/ui/ActivityIndicator.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

namespace uploaderui {

// A label that reacts to a click.
class TClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

class TfrmLogin : public QWidget {
    Q_OBJECT
public:
    explicit TfrmLogin(QWidget* parent = nullptr);

    // Both open the current site address.
    void Label1Click();
    void lbl1Click();

    TClickLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* lblHost;
    QLineEdit* lbledtHost;
    QLabel* lblHostTip;
    QLabel* lblEmail;
    QLineEdit* edtEmail;
    QLabel* lbl2;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QAction* actLogin;
    QPushButton* btnLogin;
    TActivityIndicator* indicator; // hidden while no login runs
    QLabel* lblVersion;
    TClickLabel* lbl1;

private:
    // The constructor's parts, top to bottom.
    void BuildHeadings();
    void BuildFields();
    void BuildFooter();
};

} // namespace uploaderui
