/*
 * Builds the login page as one vertical column and passes what was typed to its owner. The
 * constructor creates the column, then appends the headings, the field grid and the footer. That
 * order counts, because the footer puts the spinner into the grid, at the row where the fields
 * ended. A click on the button, or Enter in a field, goes out as loginClicked; the page starts no
 * login itself. The owner reads the three texts through the getters and switches the busy state on
 * and off.
 */
#include "uploader/ui/FrmLogin.h"

#include "common/Shell.h"
#include "uicommon/Widgets.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/Session.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace uploaderui {
namespace {
// The fields' column: 291 pixels wide, its labels in a column 124 wide to the left.
constexpr int kFieldWidth = 291;
constexpr int kLabelWidth = 124;
} // namespace

// The click counts on release, and only with the left button and the pointer still inside the
// label, so a press can be cancelled by dragging off it. The base class gets the event first.
void TClickLabel::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
}

TfrmLogin::TfrmLogin(QWidget* parent) : QWidget(parent) {
    setObjectName("frmLogin1");
    // The white window colour is painted only because the widget fills its own background; as a
    // child page it would otherwise show its parent's.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    // Must exist before the three build steps, which append to it from top to bottom.
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    BuildHeadings();
    BuildFields();
    BuildFooter();
}

void TfrmLogin::BuildHeadings() {
    Label1 = new TClickLabel(QStringLiteral("Veranexa"), this);
    Label1->setObjectName("Label1");
    QFont big(QStringLiteral("微软雅黑"));
    big.setPixelSize(35);
    big.setBold(true);
    Label1->setFont(big);
    Label1->setStyleSheet(QStringLiteral("color: rgb(0, 120, 215);"));
    Label1->setCursor(Qt::PointingHandCursor);
    connect(Label1, &TClickLabel::clicked, this, [this] { Label1Click(); });

    Label2 = new QLabel(tr("Veranexa音视频批量上传工具"), this);
    Label2->setObjectName("Label2");
    QFont sub = Label2->font();
    sub.setPixelSize(18);
    Label2->setFont(sub);
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setMinimumHeight(30);

    Label3 = new QLabel(tr("请先登录"), this);
    Label3->setObjectName("Label3");
    Label3->setAlignment(Qt::AlignCenter);
    Label3->setMinimumHeight(22);

    column_->addSpacing(80);
    column_->addWidget(Label1, 0, Qt::AlignHCenter);
    // Tops the heading up to 60 pixels so that the subtitle starts at 140 whatever the font's
    // height: a heading 46 high gets 14 more (80 + 46 + 14). One taller than 60 gets 0, never a
    // negative spacing, and pushes the rest down.
    column_->addSpacing(std::max(0, 60 - Label1->sizeHint().height()));
    column_->addWidget(Label2);
    column_->addSpacing(15);
    column_->addWidget(Label3);
    column_->addSpacing(23);
}

// The address, user name and password fields and the login button.
void TfrmLogin::BuildFields() {
    const QString grey = QStringLiteral("color: #808080;");
    // Makes a caption for the left column. The width is a minimum, so a longer translation widens
    // the column instead of being cut off.
    auto labelFor = [this](const QString& text, const char* name) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setMinimumWidth(kLabelWidth);
        return l;
    };
    auto field = [](QWidget* w, int height) { thui::FixAtLeast(w, QSize(kFieldWidth, height)); };

    edtEmail = new QLineEdit(this);
    edtEmail->setObjectName("edtEmail");
    edtEmail->setPlaceholderText(tr("请输入手机或邮箱"));
    edtEmail->setToolTip(tr("请输入手机号码或邮箱"));
    field(edtEmail, 28);
    lblEmail = labelFor(tr("手机或邮箱："), "lblEmail");
    lblEmail->setBuddy(edtEmail);

    // Has no text but keeps its height: with the 2 pixel gaps around it, the user name and the
    // password stay 22 pixels apart.
    lbl2 = new QLabel(this);
    lbl2->setObjectName("lbl2");
    lbl2->setStyleSheet(grey);
    lbl2->setMinimumHeight(18);

    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName("edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    // 42 is the character code of the asterisk, shown for each typed character in place of the
    // style's own mask.
    edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    edtPassword->setPlaceholderText(tr("请输入密码"));
    field(edtPassword, 28);
    lblPassword = labelFor(tr("密码："), "lblPassword");
    lblPassword->setBuddy(edtPassword);

    // The button borrows only the text of this action; its clicks go straight out as loginClicked.
    // SetBusy fetches the text from here again when a login ends.
    actLogin = new QAction(tr("登录"), this);
    actLogin->setObjectName("actLogin");
    btnLogin = new QPushButton(actLogin->text(), this);
    btnLogin->setObjectName("btnLogin");
    btnLogin->setDefault(true);
    connect(btnLogin, &QPushButton::clicked, this, &TfrmLogin::loginClicked);
    field(btnLogin, 36);
    // The address field lies above the user name but comes last in the tab order, so it
    // is made after the button.
    lbledtHost = new QLineEdit(this);
    lbledtHost->setObjectName("lbledtHost");
    lbledtHost->setPlaceholderText(tr("请输入局域网系统的链接"));
    field(lbledtHost, 28);
    lblHost = labelFor(tr("服务器地址："), "lblHost");
    lblHost->setBuddy(lbledtHost);

    // The sample address stays outside the translated parts, so a translation cannot alter it.
    lblHostTip = new QLabel(tr("例如：") + QStringLiteral("http://192.168.1.100:5858") +
                                QStringLiteral("  ") + tr("需要包括端口"),
                            this);
    lblHostTip->setObjectName("lblHostTip");
    lblHostTip->setStyleSheet(grey);
    lblHostTip->setMinimumHeight(20);

    // Labels right-aligned left of the fields; the column centred a little left of the page's
    // centre, as the hint under the address is longer than the fields.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(0);
    int row = 0;
    // Both helpers use up one grid row per call through the shared counter, so the calls below
    // read in page order. The address takes row 0, its hint row 2, the user name row 4, the
    // password row 8 and the button row 10.
    auto gap = [&](int height) { grid->setRowMinimumHeight(row++, height); };
    auto add = [&](QLabel* label, QWidget* w) {
        if (label)
            grid->addWidget(label, row, 0);
        grid->addWidget(w, row++, 1, Qt::AlignLeft);
    };
    add(lblHost, lbledtHost);
    gap(2);
    add(nullptr, lblHostTip);
    gap(10);
    add(lblEmail, edtEmail);
    gap(2);
    add(nullptr, lbl2);
    gap(2);
    add(lblPassword, edtPassword);
    gap(22);
    add(nullptr, btnLogin);
    // Kept for BuildFooter, which goes on at row 11.
    grid_ = grid;
    gridRow_ = row;
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addLayout(grid);
    // The fixed 30 pixels sit between the grid and the right stretch. As both stretches share the
    // rest equally, the grid moves 15 pixels left of centre.
    centred->addSpacing(30);
    centred->addStretch(1);
    column_->addLayout(centred);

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

    indicator = new TActivityIndicator(this);
    indicator->setObjectName("indicator");
    // Shown only while a login runs: a still spinner reads as busy too. Its room is kept.
    QSizePolicy keep = indicator->sizePolicy();
    // Without this the layout would close the gap while the spinner is hidden, and the page would
    // shift at each login.
    keep.setRetainSizeWhenHidden(true);
    indicator->setSizePolicy(keep);
    indicator->hide();
    grid_->setRowMinimumHeight(gridRow_++, 10);
    grid_->addWidget(indicator, gridRow_++, 1, Qt::AlignHCenter);

    lblVersion = new QLabel(QStringLiteral("V1.0"), this);
    lblVersion->setObjectName("lblVersion");
    lblVersion->setStyleSheet(grey);
    lblVersion->setAlignment(Qt::AlignCenter);
    lblVersion->setMinimumHeight(20);

    // The address in the text is fetched once, here, while a click asks for the site address at
    // that moment.
    lbl1 = new TClickLabel(tr("Veranexa - 轻松组织考试") + QStringLiteral("  ") +
                               QString::fromStdString(uploader::ProductURL()),
                           this);
    lbl1->setObjectName("lbl1");
    lbl1->setStyleSheet(grey);
    lbl1->setCursor(Qt::PointingHandCursor);
    lbl1->setAlignment(Qt::AlignCenter);
    lbl1->setMinimumHeight(20);
    connect(lbl1, &TClickLabel::clicked, this, [this] { lbl1Click(); });

    // Takes up the spare height, which holds the version and the site line at the bottom.
    column_->addStretch(1);
    column_->addWidget(lblVersion);
    column_->addSpacing(10);
    column_->addWidget(lbl1);
    column_->addSpacing(36);
}

// The three getters return the text exactly as typed, without trimming or checking.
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

// Must be called with false after every outcome, or the button stays disabled. While it is
// disabled, Enter in a field does nothing either, so a second login cannot be started from the
// page.
void TfrmLogin::SetBusy(bool busy) {
    btnLogin->setText(busy ? tr("登录中..") : actLogin->text());
    indicator->setVisible(busy);
    indicator->setAnimate(busy);
    btnLogin->setEnabled(!busy);
}

// The address is looked up at each click, so the link follows a server address that the main
// window has put in force since the page was built.
void TfrmLogin::Label1Click() {
    ShellOpen(uploader::BaseURL());
}

void TfrmLogin::lbl1Click() {
    ShellOpen(uploader::BaseURL());
}

} // namespace uploaderui
