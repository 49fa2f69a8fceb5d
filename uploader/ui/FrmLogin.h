// The login page: server address, user name and password. The main window handles the
// button (TfrmMain::frmLogin1btnLoginClick).
#pragma once

#include "uploader/ui/ActivityIndicator.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class QGridLayout;
class QVBoxLayout;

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

    // What the main window reads and fills.
    QString UserName() const;
    QString Password() const;
    QString ServerAddress() const;
    void SetUserName(const QString& text);
    void SetServerAddress(const QString& text);
    void SetSubtitle(const QString& text);
    void SetVersionText(const QString& text);
    // While a login runs: the button says so and is disabled, the spinner turns.
    void SetBusy(bool busy);

signals:
    void loginClicked();

private:
    // The constructor's parts, top to bottom.
    void BuildHeadings();
    void BuildFields();
    void BuildFooter();

    QVBoxLayout* column_ = nullptr; // the page, top to bottom
    QGridLayout* grid_ = nullptr;   // the fields with their labels
    int gridRow_ = 0;               // the grid's next row

    TClickLabel* Label1; // the product name, a link to the site
    QLabel* Label2;      // the subtitle
    QLabel* Label3;      // "please log in"
    QLabel* lblHost;
    QLineEdit* lbledtHost; // the server address
    QLabel* lblHostTip;
    QLabel* lblEmail;
    QLineEdit* edtEmail; // the user name (mobile number or e-mail address)
    QLabel* lbl2;        // an empty grey line under the user name
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QAction* actLogin;
    QPushButton* btnLogin;
    TActivityIndicator* indicator; // hidden while no login runs
    QLabel* lblVersion;
    TClickLabel* lbl1; // the product line with its web address, a link to the site
};

} // namespace uploaderui
