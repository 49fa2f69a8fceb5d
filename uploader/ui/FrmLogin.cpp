#include "uploader/ui/FrmLogin.h"

#include "common/Shell.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/Session.h"

#include <QMouseEvent>

namespace {
// The login column is centred in the page; the fields start left of the centre.
constexpr int kColumnCentre = 1034 / 2;
constexpr int kEditX = kColumnCentre - 120;
} // namespace

namespace uploaderui {

void TClickLabel::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

TfrmLogin::TfrmLogin(QWidget* parent) : QWidget(parent) {
    setObjectName("frmLogin1");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    resize(1034, 646);

    BuildHeadings();
    BuildFields();
    BuildFooter();
}

// The product name (a link to the site) and the two lines below it.
void TfrmLogin::BuildHeadings() {
    const int cx = kColumnCentre;

    Label1 = new TClickLabel(QStringLiteral("Veranexa"), this);
    Label1->setObjectName("Label1");
    QFont big(QStringLiteral("微软雅黑"));
    big.setPixelSize(35);
    big.setBold(true);
    Label1->setFont(big);
    Label1->setStyleSheet(QStringLiteral("color: rgb(0, 120, 215);"));
    Label1->setCursor(Qt::PointingHandCursor);
    Label1->adjustSize();
    Label1->move(cx - Label1->width() / 2, 80);
    connect(Label1, &TClickLabel::clicked, this, [this] { Label1Click(); });

    Label2 = new QLabel(tr("Veranexa音视频批量上传工具"), this);
    Label2->setObjectName("Label2");
    QFont sub = Label2->font();
    sub.setPixelSize(18);
    Label2->setFont(sub);
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setGeometry(0, 140, 1034, 30);

    Label3 = new QLabel(tr("请先登录"), this);
    Label3->setObjectName("Label3");
    Label3->setAlignment(Qt::AlignCenter);
    Label3->setGeometry(0, 185, 1034, 22);
}

// The address, user name and password fields and the login button.
void TfrmLogin::BuildFields() {
    const QString grey = QStringLiteral("color: #808080;");
    const int editX = kEditX;

    auto labelFor = [this, editX](const QString& text, int y, const char* name) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(editX - 130, y, 124, 28);
        return l;
    };

    edtEmail = new QLineEdit(this);
    edtEmail->setObjectName("edtEmail");
    edtEmail->setPlaceholderText(tr("请输入手机或邮箱"));
    edtEmail->setToolTip(tr("请输入手机号码或邮箱"));
    edtEmail->setGeometry(editX, 290, 291, 28);
    lblEmail = labelFor(tr("手机或邮箱："), 290, "lblEmail");
    lblEmail->setBuddy(edtEmail);

    lbl2 = new QLabel(this);
    lbl2->setObjectName("lbl2");
    lbl2->setStyleSheet(grey);
    lbl2->setGeometry(editX, 320, 291, 18);

    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName("edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    edtPassword->setPlaceholderText(tr("请输入密码"));
    edtPassword->setGeometry(editX, 340, 291, 28);
    lblPassword = labelFor(tr("密码："), 340, "lblPassword");
    lblPassword->setBuddy(edtPassword);

    actLogin = new QAction(tr("登录"), this);
    actLogin->setObjectName("actLogin");
    btnLogin = new QPushButton(actLogin->text(), this);
    btnLogin->setObjectName("btnLogin");
    btnLogin->setDefault(true);
    connect(btnLogin, &QPushButton::clicked, this, &TfrmLogin::loginClicked);
    btnLogin->setGeometry(editX, 390, 291, 36);
    // The address field lies above the user name but comes last in the tab order, so it
    // is made after the button.
    lbledtHost = new QLineEdit(this);
    lbledtHost->setObjectName("lbledtHost");
    lbledtHost->setPlaceholderText(tr("请输入局域网系统的链接"));
    lbledtHost->setGeometry(editX, 230, 291, 28);
    lblHost = labelFor(tr("服务器地址："), 230, "lblHost");
    lblHost->setBuddy(lbledtHost);

    lblHostTip = new QLabel(tr("例如：") + QStringLiteral("http://192.168.1.100:5858") +
                                QStringLiteral("  ") + tr("需要包括端口"),
                            this);
    lblHostTip->setObjectName("lblHostTip");
    lblHostTip->setStyleSheet(grey);
    lblHostTip->setGeometry(editX, 260, 340, 20);

    // The default button: Enter in any field presses it (a disabled button ignores it).
    for (QLineEdit* e : {lbledtHost, edtEmail, edtPassword})
        connect(e, &QLineEdit::returnPressed, btnLogin, [this] {
            if (btnLogin->isEnabled())
                btnLogin->click();
        });
}

// The busy indicator, the version and the site line.
void TfrmLogin::BuildFooter() {
    const QString grey = QStringLiteral("color: #808080;");
    const int editX = kEditX;

    indicator = new TActivityIndicator(this);
    indicator->setObjectName("indicator");
    indicator->move(editX + 291 / 2 - 16, 436);
    // Shown only while a login runs: a still spinner reads as busy too.
    indicator->hide();

    lblVersion = new QLabel(QStringLiteral("V1.0"), this);
    lblVersion->setObjectName("lblVersion");
    lblVersion->setStyleSheet(grey);
    lblVersion->setAlignment(Qt::AlignCenter);
    lblVersion->setGeometry(0, 560, 1034, 20);

    lbl1 = new TClickLabel(tr("Veranexa - 轻松组织考试") + QStringLiteral("  ") +
                               QString::fromStdString(uploader::ProductURL()),
                           this);
    lbl1->setObjectName("lbl1");
    lbl1->setStyleSheet(grey);
    lbl1->setCursor(Qt::PointingHandCursor);
    lbl1->setAlignment(Qt::AlignCenter);
    lbl1->setGeometry(0, 590, 1034, 20);
    connect(lbl1, &TClickLabel::clicked, this, [this] { lbl1Click(); });
}

QString TfrmLogin::UserName() const {
    return edtEmail->text();
}

QString TfrmLogin::Password() const {
    return edtPassword->text();
}

QString TfrmLogin::ServerAddress() const {
    return lbledtHost->text();
}

void TfrmLogin::SetUserName(const QString& text) {
    edtEmail->setText(text);
}

void TfrmLogin::SetServerAddress(const QString& text) {
    lbledtHost->setText(text);
}

void TfrmLogin::SetSubtitle(const QString& text) {
    Label2->setText(text);
}

void TfrmLogin::SetVersionText(const QString& text) {
    lblVersion->setText(text);
}

void TfrmLogin::SetBusy(bool busy) {
    btnLogin->setText(busy ? tr("登录中..") : actLogin->text());
    indicator->setVisible(busy);
    indicator->setAnimate(busy);
    btnLogin->setEnabled(!busy);
}

void TfrmLogin::Label1Click() {
    ShellOpen(uploader::BaseURL());
}

void TfrmLogin::lbl1Click() {
    ShellOpen(uploader::BaseURL());
}

} // namespace uploaderui
