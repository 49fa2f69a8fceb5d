/*
 * Builds the photo wizard page in code and turns what the wizard core reports into widgets. User
 * commands arrive as actions, whose handlers call the core; the core answers through the private
 * view methods, which switch sheets, fill the list and move the bar. A visit starts with init,
 * which shows the instructions; then come the folder sheet, the check list and the upload sheet.
 * Between the check and the list, thumbnails are decoded asynchronously, and a visit counter
 * discards results that arrive after a new init. The position of a row in the list is also the
 * position of the examinee in the vector the core handed over, and the upload relies on this.
 */
#include "uploader/ui/FrmUploadPhoto.h"

#include "common/KeyValueUtility.h"
#include "common/Shell.h"
#include "uicommon/QtDispatcher.h"
#include "uicommon/Widgets.h"
#include "uploader/core/LoginOutcome.h"
#include "uploader/core/Session.h"
#include "uploader/ui/PhotoThumbnails.h"
#include "uploader/ui/Pictures.h"
#include "uploader/ui/UiText.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace uploaderui {
namespace {
const QColor kCurrentStep(0, 0, 255);

// A numbered circle for each step of the wizard.
QPixmap StepPicture(int number) {
    // The circle leaves a margin of 4 pixels on each side of the canvas: 4 + 52 = 56 of 60. The
    // digit is drawn into the same rectangle, which keeps it centred in the circle.
    QPixmap pm = thui::Canvas(60, 60);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(BrandBlue());
    p.drawEllipse(QRectF(4, 4, 52, 52));
    QFont f(QStringLiteral("微软雅黑"));
    f.setPixelSize(28);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(4, 4, 52, 52), Qt::AlignCenter, QString::number(number));
    return pm;
}

// The size is in pixels, so headings keep their proportion to the page's fixed pixel margins. The
// parent owns the label, and callers only place it in a layout.
QLabel* Heading(const QString& text, QWidget* parent, const char* name, int px) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f(QStringLiteral("微软雅黑"));
    f.setPixelSize(px);
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Works on a copy of the label's palette and replaces just the text colour, so the other roles
// stay as they were.
void SetColour(QLabel* label, const QColor& colour) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}
} // namespace

// The page's questions go to the prompt the main window set, else to message boxes.
class TfrmUploadPhoto::Prompt : public th::Prompt {
public:
    // The fallback prompt is built at once with the page, though it is used only while no other
    // prompt is set.
    explicit Prompt(TfrmUploadPhoto* page) : page_(page), own_(page) {}
    Answer Ask(Kind kind, const std::string& text, Buttons buttons) override {
        return Target().Ask(kind, text, buttons);
    }
    std::optional<std::string> SaveFileName(const std::string& title, const std::string& filter,
                                            const std::string& proposedName) override {
        return Target().SaveFileName(title, filter, proposedName);
    }
    std::optional<std::string> OpenFileName(const std::string& title,
                                            const std::string& filter) override {
        return Target().OpenFileName(title, filter);
    }
    std::optional<std::string> FolderName(const std::string& title) override {
        return Target().FolderName(title);
    }

private:
    // Looked up again at each question, because the page's constructor runs before its owner can
    // assign the prompt field. Setting or clearing that field later takes effect from the next
    // question on.
    th::Prompt& Target() { return page_->prompt ? *page_->prompt : own_; }
    TfrmUploadPhoto* page_;
    thui::QtPrompt own_;
};

// The order matters: the actions come before the Build methods that put buttons on them, and init
// comes last because it touches widgets of several sheets as well as the wizard.
TfrmUploadPhoto::TfrmUploadPhoto(QWidget* parent) : QWidget(parent) {
    setObjectName("frmUploadPhoto");
    resize(1040, 674);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    // The prompt has to exist before the wizard, which receives it on construction. The members
    // are declared in the same order, so on destruction the wizard goes first.
    FPrompt = std::make_unique<Prompt>(this);
    TNwPhotoView& view = *this; // a private base, reachable from here only
    FWizard = std::make_unique<TNwPhotoWizard>(view, *FPrompt);

    actSelectDir = new QAction(tr("选择文件夹(&S)"), this);
    actSelectDir->setObjectName("actSelectDir");
    actCheckPhoto = new QAction(tr("开始检查图片(&C)"), this);
    actCheckPhoto->setObjectName("actCheckPhoto");
    actSelectAll = new QAction(tr("全选"), this);
    actSelectAll->setObjectName("actSelectAll");
    actDeselectAll = new QAction(tr("取消全选"), this);
    actDeselectAll->setObjectName("actDeselectAll");
    actCheckedStartUpload = new QAction(tr("检查完成开始上传(&U)"), this);
    actCheckedStartUpload->setObjectName("actCheckedStartUpload");
    actViewImageEffect = new QAction(tr("登录查看考生照片(&V)"), this);
    actViewImageEffect->setObjectName("actViewImageEffect");
    actFinish = new QAction(tr("完成(&F)"), this);
    actFinish->setObjectName("actFinish");
    actBackFeatureList = new QAction(tr("返回选择功能"), this);
    actBackFeatureList->setObjectName("actBackFeatureList");
    actRetryConfirm = new QAction(tr("重新发送确认(&R)"), this);
    actRetryConfirm->setObjectName("actRetryConfirm");
    connect(actSelectDir, &QAction::triggered, this, [this] { actSelectDirExecute(); });
    connect(actCheckPhoto, &QAction::triggered, this, [this] { actCheckPhotoExecute(); });
    connect(actSelectAll, &QAction::triggered, this, [this] { actSelectAllExecute(); });
    connect(actDeselectAll, &QAction::triggered, this, [this] { actDeselectAllExecute(); });
    connect(actCheckedStartUpload, &QAction::triggered, this,
            [this] { actCheckedStartUploadExecute(); });
    connect(actViewImageEffect, &QAction::triggered, this, [this] { actViewImageEffectExecute(); });
    connect(actFinish, &QAction::triggered, this, [this] { actFinishExecute(); });
    connect(actBackFeatureList, &QAction::triggered, this, [this] { actBackFeatureListExecute(); });
    connect(actRetryConfirm, &QAction::triggered, this, [this] { actRetryConfirmExecute(); });

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    BuildTop();
    outer->addWidget(pnlTop);

    pgcContent = new QStackedWidget(this);
    pgcContent->setObjectName("pgcContent");
    outer->addWidget(pgcContent, 1);
    // BuildSelectFile must stay first: its sheet gets index 0 in the stack, and the button under
    // the instructions jumps to that index. The other sheets are reached by pointer, so their
    // order is free.
    BuildSelectFile();
    BuildCheck();
    BuildUpload();
    BuildUsage();

    actCheckPhoto->setEnabled(false);
    // This signal fires for typed text as well as for setText, so a folder chosen in the dialog
    // enables the check without a further call.
    connect(btndtSelectDir, &QLineEdit::textChanged, this, [this] { UpdateCheckAction(); });
    init();
}

// Defined here and not in the header, because the unique_ptr to the nested Prompt class needs its
// complete type to delete it.
TfrmUploadPhoto::~TfrmUploadPhoto() = default;

void TfrmUploadPhoto::BuildTop() {
    pnlTop = new QWidget(this);
    pnlTop->setObjectName("pnlTop");
    pnlTop->setMinimumHeight(89);
    auto* row = new QHBoxLayout(pnlTop);
    row->setContentsMargins(24, 4, 16, 4);
    lbl2 = Heading(tr("批量导入考生照片"), pnlTop, "lbl2", 19);
    row->addWidget(lbl2);
    row->addSpacing(40);
    // Addresses of the member pointers, so that one loop can create the widgets and still fill the
    // six fields. With i = 1 it draws the number 2 and stores into imgStep2 and lblStep2.
    QLabel** pictures[] = {&imgStep1, &imgStep2, &imgStep3};
    QLabel** labels[] = {&lblStep1, &lblStep2, &lblStep3};
    const QString texts[] = {tr("第一步：选择文件"), tr("第二步：检查文件"),
                             tr("第三步：上传头像")};
    for (int i = 0; i < 3; ++i) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        QLabel* img = new QLabel(pnlTop);
        img->setObjectName(QStringLiteral("imgStep%1").arg(i + 1));
        img->setPixmap(StepPicture(i + 1));
        img->setScaledContents(true);
        img->setFixedSize(60, 60);
        QLabel* lbl = new QLabel(texts[i], pnlTop);
        lbl->setObjectName(QStringLiteral("lblStep%1").arg(i + 1));
        box->addWidget(img, 0, Qt::AlignHCenter);
        box->addWidget(lbl, 0, Qt::AlignHCenter);
        row->addLayout(box);
        row->addSpacing(24);
        *pictures[i] = img;
        *labels[i] = lbl;
    }
    row->addStretch(1);
    btnBackFeatureList = thui::ActionButton(pnlTop, actBackFeatureList, "btnBackFeatureList");
    btnBackFeatureList->setFlat(true);
    btnBackFeatureList->setCursor(Qt::PointingHandCursor);
    row->addWidget(btnBackFeatureList, 0, Qt::AlignTop);
}

void TfrmUploadPhoto::BuildSelectFile() {
    // Created without a parent; adding it to the stack at the end of the method hands over
    // ownership. The other sheets are built the same way.
    tsSelectFile = new QWidget;
    tsSelectFile->setObjectName("tsSelectFile");
    auto* col = new QVBoxLayout(tsSelectFile);
    col->setContentsMargins(80, 60, 80, 40);
    col->setSpacing(12);
    lbl1 = Heading(tr("请选择考生照片所在的文件夹"), tsSelectFile, "lbl1", 16);
    col->addWidget(lbl1);
    auto* line = new QHBoxLayout;
    btndtSelectDir = new QLineEdit(tsSelectFile);
    btndtSelectDir->setObjectName("btndtSelectDir");
    btndtSelectDir->setPlaceholderText(tr("请选择考生照片所在的文件夹"));
    btndtSelectDir->setMinimumHeight(30);
    // The button at the edit's end picks a folder, as the select button does.
    QAction* pick = btndtSelectDir->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                              QLineEdit::TrailingPosition);
    connect(pick, &QAction::triggered, this, [this] { actSelectDirExecute(); });
    line->addWidget(btndtSelectDir, 1);
    btnSelect = thui::ActionButton(tsSelectFile, actSelectDir, "btnSelect");
    btnSelect->setMinimumHeight(32);
    line->addWidget(btnSelect);
    col->addLayout(line);
    btnCheckPhoto = thui::ActionButton(tsSelectFile, actCheckPhoto, "btnCheckPhoto");
    btnCheckPhoto->setDefault(true);
    btnCheckPhoto->setMinimumSize(200, 48);
    QFont big = btnCheckPhoto->font();
    big.setPixelSize(16);
    btnCheckPhoto->setFont(big);
    col->addSpacing(20);
    col->addWidget(btnCheckPhoto, 0, Qt::AlignHCenter);
    actvtyndctrCheckPhoto = new TActivityIndicator(tsSelectFile);
    actvtyndctrCheckPhoto->setObjectName("actvtyndctrCheckPhoto");
    actvtyndctrCheckPhoto->setFixedSize(48, 48);
    col->addWidget(actvtyndctrCheckPhoto, 0, Qt::AlignHCenter);
    col->addStretch(1);
    pgcContent->addWidget(tsSelectFile);
}

// Builds the empty list with its number column only. The field columns depend on the data and are
// added by Present.
void TfrmUploadPhoto::BuildCheck() {
    tsCheck = new QWidget;
    tsCheck->setObjectName("tsCheck");
    auto* col = new QVBoxLayout(tsCheck);
    col->setContentsMargins(8, 4, 8, 8);
    auto* bar = new QHBoxLayout;
    btnSelectAll = thui::ActionButton(tsCheck, actSelectAll, "btnSelectAll");
    btnSelectAll->setFlat(true);
    btnDeselectAll = thui::ActionButton(tsCheck, actDeselectAll, "btnDeselectAll");
    btnDeselectAll->setFlat(true);
    lbl6 = new QLabel(tr("检查并选择要上传的文件，不上传者请取消勾选 "), tsCheck);
    lbl6->setObjectName("lbl6");
    QFont bold = lbl6->font();
    bold.setBold(true);
    lbl6->setFont(bold);
    lbl6->setWordWrap(true); // a longer translation wraps instead of widening the page
    btnCheckedStartUpload =
        thui::ActionButton(tsCheck, actCheckedStartUpload, "btnCheckedStartUpload");
    bar->addWidget(btnSelectAll);
    bar->addWidget(btnDeselectAll);
    bar->addSpacing(16);
    bar->addWidget(lbl6);
    bar->addStretch(1);
    bar->addWidget(btnCheckedStartUpload);
    col->addLayout(bar);

    lv1 = new QTableWidget(tsCheck);
    lv1->setObjectName("lv1");
    lv1->setShowGrid(true);
    lv1->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Switches off text editing only. The check boxes still react, since they depend on the flags
    // of the item and not on the edit triggers.
    lv1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv1->setWordWrap(false);
    lv1->setIconSize(QSize(PhotoThumbnailSize, PhotoThumbnailSize));
    lv1->verticalHeader()->hide();
    // Fixed row heights, each a thumbnail plus 4 pixels, so the height does not depend on the text
    // and no row has to be measured.
    lv1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lv1->verticalHeader()->setDefaultSectionSize(PhotoThumbnailSize + 4);
    lv1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The table takes the page's width: the last column takes what the others leave.
    lv1->horizontalHeader()->setStretchLastSection(true);
    lv1->setStyleSheet(QStringLiteral("QScrollBar { border: none; }"));
    lv1->setColumnCount(1);
    lv1->setHorizontalHeaderItem(0, new QTableWidgetItem(tr("#")));
    col->addWidget(lv1, 1);
    pgcContent->addWidget(tsCheck);
}

void TfrmUploadPhoto::BuildUpload() {
    tsUpload = new QWidget;
    tsUpload->setObjectName("tsUpload");
    auto* col = new QVBoxLayout(tsUpload);
    col->setContentsMargins(137, 60, 137, 40);
    col->setSpacing(12);
    lblUploadHead = Heading(tr("正在上传，请稍候"), tsUpload, "lblUploadHead", 20);
    col->addWidget(lblUploadHead, 0, Qt::AlignHCenter);
    imgSuccess = new QLabel(tsUpload);
    imgSuccess->setObjectName("imgSuccess");
    imgSuccess->setPixmap(SuccessPicture(96, 96));
    col->addWidget(imgSuccess, 0, Qt::AlignHCenter);
    lbluploaded = Heading(QString(), tsUpload, "lbluploaded", 16);
    col->addWidget(lbluploaded, 0, Qt::AlignHCenter);
    lblUploadTip = new QLabel(tr("正在上传，请稍候..."), tsUpload);
    lblUploadTip->setObjectName("lblUploadTip");
    lblUploadTip->setWordWrap(true);
    col->addWidget(lblUploadTip);
    pbupload = new QProgressBar(tsUpload);
    pbupload->setObjectName("pbupload");
    // A thousand steps give the bar a resolution of a tenth of a percent; UploadProgress scales
    // its fraction to this range.
    pbupload->setRange(0, 1000);
    pbupload->setTextVisible(false);
    col->addWidget(pbupload);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    btnViewImageEffect = thui::ActionButton(tsUpload, actViewImageEffect, "btnViewImageEffect");
    btnViewImageEffect->setMinimumSize(160, 36);
    btnFinish = thui::ActionButton(tsUpload, actFinish, "btnFinish");
    btnFinish->setMinimumSize(120, 36);
    btnFinish->setDefault(true);
    btnRetryConfirm = thui::ActionButton(tsUpload, actRetryConfirm, "btnRetryConfirm");
    btnRetryConfirm->setMinimumSize(160, 36);
    // Not bound to the action, whose visibility belongs to the top panel's button.
    btnConfirmBack = new QPushButton(actBackFeatureList->text(), tsUpload);
    btnConfirmBack->setObjectName("btnConfirmBack");
    btnConfirmBack->setMinimumSize(120, 36);
    connect(btnConfirmBack, &QPushButton::clicked, actBackFeatureList, &QAction::trigger);
    buttons->addWidget(btnViewImageEffect);
    buttons->addWidget(btnFinish);
    buttons->addWidget(btnRetryConfirm);
    buttons->addWidget(btnConfirmBack);
    buttons->addStretch(1);
    col->addSpacing(20);
    col->addLayout(buttons);
    col->addStretch(1);
    pgcContent->addWidget(tsUpload);
}

void TfrmUploadPhoto::BuildUsage() {
    tsUsage = new QWidget;
    tsUsage->setObjectName("tsUsage");
    auto* col = new QVBoxLayout(tsUsage);
    col->setContentsMargins(80, 40, 80, 40);
    col->setSpacing(16);
    lbl3 = Heading(tr("使用说明"), tsUsage, "lbl3", 18);
    col->addWidget(lbl3);
    lbl4 = new QLabel(tsUsage);
    lbl4->setObjectName("lbl4");
    lbl4->setWordWrap(true);
    QFont f = lbl4->font();
    f.setPixelSize(14);
    lbl4->setFont(f);
    lbl4->setText(tr("1. 批量导入考生照片只支持jpg和png两种图片格式。") + "\n\n" +
                  tr("2. 照片的文件名采用：登录字段唯一值.jpg 或 登录字段唯一值.png 格式。") +
                  "\n\n" +
                  tr("3. 登录字段唯一值是每个考生的登录账号，例如: "
                     "如果您在系统中使用手机做为登录字段，则照片以考生的手机号命名。"));
    col->addWidget(lbl4);
    lnklbl1 = new QLabel(tsUsage);
    lnklbl1->setObjectName("lnklbl1");
    // The address comes from the settings, with the product address as fallback. It is escaped
    // because it lands inside a quoted HTML attribute: an address containing x=1&y=2 is written as
    // x=1&amp;y=2.
    const QString help = ToQString(th::SettingOr("vraphotohelpurl", uploader::ProductURL()));
    // Both values are passed in one arg call, which substitutes them in a single pass. With two
    // chained calls, a percent sequence such as %20 in the address could be taken for a
    // placeholder.
    lnklbl1->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(help.toHtmlEscaped(), tr("查看详细使用说明")));
    lnklbl1->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label does not open links by itself unless told to, so the activation arrives here and
    // is passed to the shell.
    connect(lnklbl1, &QLabel::linkActivated, this,
            [](const QString& link) { ShellOpen(ToStdString(link)); });
    col->addWidget(lnklbl1);
    btn1 = new QPushButton(tr("已阅读使用说明"), tsUsage);
    btn1->setObjectName("btn1");
    btn1->setMinimumSize(160, 40);
    connect(btn1, &QPushButton::clicked, this, [this] { pgcContent->setCurrentIndex(0); });
    col->addSpacing(20);
    col->addWidget(btn1, 0, Qt::AlignLeft);
    col->addStretch(1);
    pgcContent->addWidget(tsUsage);
}

th::Prompt& TfrmUploadPhoto::Ask() {
    return *FPrompt;
}

// Can be called again for every visit. The folder text is left alone, so the last folder is still
// there, which is why the check action is worked out anew at the end and not just disabled.
void TfrmUploadPhoto::init() {
    // Makes a pending thumbnail callback stale: if it was started in visit 3 and this makes it 4,
    // it returns without touching the list. Such a callback does not reset FThumbnailing either,
    // so the flag is cleared here.
    ++FVisit;
    FThumbnailing = false;
    FWizard->init();
    actvtyndctrCheckPhoto->setAnimate(false);
    actvtyndctrCheckPhoto->hide();

    lv1->setRowCount(0);
    lv1->setColumnCount(1);
    ilStudent.clear();

    imgSuccess->hide();
    lbluploaded->hide();
    lbluploaded->clear();
    // Hiding the action also hides the button bound to it, so the buttons need no calls of their
    // own.
    actFinish->setVisible(false);
    actViewImageEffect->setVisible(false);
    ShowConfirmCommands(false);
    lblUploadHead->show();
    lblUploadTip->setText(tr("正在上传，请稍候..."));
    lblUploadTip->show();
    pbupload->setValue(0);
    pbupload->show();

    pgcContent->setCurrentWidget(tsUsage);
    SetStep(1);
    UpdateCheckAction();
}

// Repaints the three labels on each call, so no earlier step has to be remembered. Matching i + 1
// turns the zero-based index into the step number.
void TfrmUploadPhoto::SetStep(int current) {
    QLabel* labels[] = {lblStep1, lblStep2, lblStep3};
    for (int i = 0; i < 3; ++i)
        SetColour(labels[i], i + 1 == current ? kCurrentStep : QColor(Qt::black));
}

// Decoding the thumbnails is the page's own work and not the wizard's, so it needs a flag of its
// own beside the two states of the wizard.
bool TfrmUploadPhoto::Busy() const {
    return FWizard->checking() || FWizard->uploading() || FThumbnailing;
}

void TfrmUploadPhoto::UpdateCheckAction() {
    bool running = FWizard->checking() || FThumbnailing;
    // Text of blanks alone counts as no folder, so typing three spaces leaves the check disabled.
    actCheckPhoto->setEnabled(!running && !btndtSelectDir->text().trimmed().isEmpty());
}

// The argument drives the indicator only. The check action is derived from the wizard's state and
// FThumbnailing, so a caller must change that flag before calling this.
void TfrmUploadPhoto::SetChecking(bool busy) {
    actvtyndctrCheckPhoto->setVisible(busy);
    actvtyndctrCheckPhoto->setAnimate(busy);
    UpdateCheckAction();
}

// A cancelled dialog yields no value, and the folder entered before stays.
void TfrmUploadPhoto::actSelectDirExecute() {
    if (auto dir = Ask().FolderName(ToStdString(tr("请选择考生照片所在的文件夹"))))
        btndtSelectDir->setText(ToQString(*dir));
}

void TfrmUploadPhoto::actCheckPhotoExecute() {
    // Repeats the test here because this method is public and can be called without the action. It
    // also covers a running upload, which the enabled state of the action does not consider.
    if (Busy())
        return;
    FWizard->checkPhoto(ToStdString(btndtSelectDir->text()));
}

void TfrmUploadPhoto::CheckRunning(bool running) {
    SetChecking(running);
}

void TfrmUploadPhoto::ShowStudents(const std::vector<TNwStudentField>& fields,
                                   const std::vector<TNwStudentWithPhoto>& students,
                                   const uploader::TNwPhotoFolder& folder) {
    // The thumbnails are decoded on every core; the indicator keeps turning meanwhile and the
    // list is filled once they are all there.
    std::vector<QString> files;
    files.reserve(students.size());
    // One path per examinee in list order, so image i belongs to student i and to row i later on.
    for (const auto& s : students)
        files.push_back(ToQString(folder.PhotoFileOf(s.loginSfidValue)));
    // Set before SetChecking, which reads it to keep the check action disabled while decoding goes
    // on.
    FThumbnailing = true;
    SetChecking(true);
    // The callback keeps this number and compares it with the current one. It also holds its own
    // copies of fields and students, because the references end with this call while the decoding
    // is still running.
    const uint64_t visit = FVisit;
    QPointer<TfrmUploadPhoto> self(this);
    MakePhotoThumbnails(std::move(files), this,
                        [self, visit, fields, students](std::vector<QImage> images) {
                            // The pointer is tested first: it turns null when the page is deleted,
                            // and FVisit may be read only after that.
                            if (!self || self->FVisit != visit)
                                return; // a new visit began meanwhile
                            // Cleared before SetChecking, otherwise the check action would be
                            // worked out as still running and stay disabled.
                            self->FThumbnailing = false;
                            self->SetChecking(false);
                            self->Present(fields, students, std::move(images));
                        });
}

// Rebuilds the whole list from the data of one check. Column 0 holds the number and the check box,
// and field c goes to column c + 1; with 4 fields the table has 5 columns.
void TfrmUploadPhoto::Present(const std::vector<TNwStudentField>& fields,
                              const std::vector<TNwStudentWithPhoto>& students,
                              std::vector<QImage> thumbnails) {
    pgcContent->setCurrentWidget(tsCheck);
    SetStep(2);
    // Moved in before the loop, because the icons are taken from this member.
    ilStudent = std::move(thumbnails);

    // Painting is suspended while the cells are filled and the columns sized, so a long list is
    // drawn once and not piece by piece.
    lv1->setUpdatesEnabled(false);
    lv1->setRowCount(0);
    lv1->setColumnCount(1 + static_cast<int>(fields.size()));
    for (size_t c = 0; c < fields.size(); ++c)
        lv1->setHorizontalHeaderItem(static_cast<int>(c + 1),
                                     new QTableWidgetItem(ToQString(fields[c].labl)));
    lv1->setRowCount(static_cast<int>(students.size()));
    for (size_t i = 0; i < students.size(); ++i) {
        const int row = static_cast<int>(i);
        auto* caption = new QTableWidgetItem(QString::number(row + 1));
        caption->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // Each row starts ticked, and the user unticks what should not be uploaded.
        caption->setCheckState(Qt::Checked);
        lv1->setItem(row, 0, caption);
        const auto& values = students[i].Fields;
        for (size_t c = 0; c < fields.size(); ++c) {
            QString text;
            // The cell stays blank when the examinee has fewer values than there are fields, when
            // the field's Sfid is 0, or when the value is the literal text "null".
            if (c < values.size() && fields[c].Sfid != 0 && values[c].Value != "null")
                text = ToQString(values[c].Value);
            // The photo column says why a photo will not be sent, or which of two is taken.
            if (c == 0 && !students[i].photoProblem.empty())
                text = ToQString(students[i].photoProblem);
            else if (c == 0 && !students[i].photoChoice.empty())
                text = ToQString(students[i].photoChoice);
            auto* cell = new QTableWidgetItem(text);
            // The size test allows for fewer thumbnails than rows; such a row simply gets no icon.
            if (c == 0 && i < ilStudent.size())
                cell->setIcon(QIcon(QPixmap::fromImage(ilStudent[i])));
            lv1->setItem(row, static_cast<int>(c + 1), cell);
        }
    }
    // Columns wide enough for their headings and their values (a phone number cut to "138…"
    // cannot be checked); the photo column fits the thumbnail.
    lv1->resizeColumnsToContents();
    // Without fields there is only the number column, and column 1 does not exist.
    if (lv1->columnCount() > 1)
        lv1->setColumnWidth(1, std::max(lv1->columnWidth(1), PhotoThumbnailSize + 16));
    lv1->setUpdatesEnabled(true);
}

void TfrmUploadPhoto::SetAllChecked(bool checked) {
    lv1->setUpdatesEnabled(false);
    for (int row = 0; row < lv1->rowCount(); ++row)
        if (QTableWidgetItem* item = lv1->item(row, 0))
            item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    lv1->setUpdatesEnabled(true);
}

void TfrmUploadPhoto::actSelectAllExecute() {
    SetAllChecked(true);
}

void TfrmUploadPhoto::actDeselectAllExecute() {
    SetAllChecked(false);
}

// The numbers are positions in the students vector, since Present puts student i in row i and the
// table is not sorted. Sorting it would break this link. With three rows and the middle one
// unticked the result is 0 and 2.
std::vector<int> TfrmUploadPhoto::CheckedRows() const {
    std::vector<int> rows;
    for (int row = 0; row < lv1->rowCount(); ++row)
        if (QTableWidgetItem* item = lv1->item(row, 0); item && item->checkState() == Qt::Checked)
            rows.push_back(row);
    return rows;
}

// The page does not change sheets here; that happens when the wizard calls UploadStarted. The
// ticked rows are passed on even when there are none.
void TfrmUploadPhoto::actCheckedStartUploadExecute() {
    if (FWizard->uploading())
        return;
    FWizard->startUpload(CheckedRows());
}

// The two buttons are switched in different ways: retry through its action, back directly, because
// hiding the shared back action would also take away the button in the top panel.
void TfrmUploadPhoto::ShowConfirmCommands(bool show) {
    actRetryConfirm->setVisible(show);
    btnConfirmBack->setVisible(show);
}

void TfrmUploadPhoto::UploadStarted() {
    // Clears away the retry and back buttons that a failed confirmation may have left on this
    // sheet.
    ShowConfirmCommands(false);
    pgcContent->setCurrentWidget(tsUpload);
    SetStep(3);
    lblUploadHead->show();
    lblUploadTip->setText(tr("正在上传，请稍候..."));
    lblUploadTip->show();
    pbupload->setValue(0);
    pbupload->show();
}

void TfrmUploadPhoto::UploadProgress(const std::string& text, double fraction) {
    lblUploadTip->setText(ToQString(text));
    // Expects a fraction from 0 to 1 and rounds to the nearest step: 0.4567 becomes 457. The bar
    // ignores values outside its range.
    pbupload->setValue(static_cast<int>(std::lround(fraction * 1000)));
}

// The two counts are not used; the summary text is shown as it comes.
void TfrmUploadPhoto::UploadSucceeded(const std::string& summary, size_t, size_t) {
    ShowConfirmCommands(false);
    pbupload->hide();
    lblUploadTip->hide();
    lblUploadHead->hide();
    imgSuccess->show();
    lbluploaded->setText(ToQString(summary));
    lbluploaded->show();
    actViewImageEffect->setVisible(true);
    actFinish->setVisible(true);
}

// Leaves the message alone on the sheet. Neither retry nor finish is offered by this method, and
// the back button in the top panel remains the way out.
void TfrmUploadPhoto::UploadStopped(const std::string& msg) {
    // Nothing runs any more: no bar that looks busy and no "please wait".
    ShowConfirmCommands(false);
    pbupload->hide();
    lblUploadHead->hide();
    lblUploadTip->setText(ToQString(msg));
    lblUploadTip->show();
}

// Clears the sheet as UploadStopped does, but then offers to send the confirmation again or to go
// back. The result is true in every case.
bool TfrmUploadPhoto::ConfirmFailed(const std::string& text) {
    pbupload->hide();
    lblUploadHead->hide();
    lblUploadTip->setText(ToQString(text));
    lblUploadTip->show();
    ShowConfirmCommands(true);
    return true;
}

void TfrmUploadPhoto::actRetryConfirmExecute() {
    // If the wizard does not take up the retry, the message and both buttons stay as they are.
    if (!FWizard->retryConfirm())
        return;
    ShowConfirmCommands(false);
    lblUploadTip->setText(tr("正在发送确认，请稍候..."));
}

void TfrmUploadPhoto::actViewImageEffectExecute() {
    // The page name is appended directly to the base address, with no separator added in between.
    ShellOpen(ToStdString(QFmt(QStringLiteral("%sstudents.html"), uploader::BaseURL().c_str())));
}

void TfrmUploadPhoto::actFinishExecute() {
    // Goes through the action and not straight to the callback, so finishing takes the same path
    // as the back buttons.
    actBackFeatureList->trigger();
}

void TfrmUploadPhoto::actBackFeatureListExecute() {
    // Without a callback the command does nothing and the page stays as it is.
    if (OnBackFeatureList)
        OnBackFeatureList();
}

} // namespace uploaderui
