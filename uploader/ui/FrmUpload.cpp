/*
 * Lets the user pick a question template and a media folder, then runs the import and shows its
 * progress. Starting checks both paths against the account's space and creates a run object, which
 * gets the client, this page as its view and the prompt. The page supplies the view's methods for
 * the busy state, the step display, the question about duplicates, the transcoder check and the
 * end of the run. VRAUploader must be set before init, which fills the account lines and
 * subscribes to space changes. Both path fields are emptied once a run has reported its end.
 */
#include "uploader/ui/FrmUpload.h"

#include "common/Helpers.h"
#include "uicommon/Widgets.h"
#include "uploader/core/VraUpload.h"
#include "uploader/ui/FrmDownloadFFmpeg.h"
#include "uploader/ui/FrmDuplicate.h"
#include "uploader/ui/Pictures.h"
#include "uploader/ui/UiText.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace uploaderui {
namespace {
// Used when nobody set a prompt: answers nothing, shows nothing.
class NullPrompt : public th::Prompt {
public:
    // Every question counts as cancelled, so nothing is confirmed on the user's behalf.
    Answer Ask(Kind, const std::string&, Buttons) override { return Answer::Cancel; }
};

} // namespace

TfrmUpload::TfrmUpload(QWidget* parent) : QWidget(parent) {
    setObjectName("frmUpload");
    resize(1040, 674);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    page_ = new QVBoxLayout(this);
    page_->setContentsMargins(0, 0, 0, 0);
    page_->setSpacing(0);
    // The actions have to be made before the file fields, whose buttons are built from them. The
    // header goes in first and the progress row last because each appends to the same column.
    BuildHeader();
    BuildActions();
    BuildFileFields();
    BuildProgress();
}

// The blue band: title, avatar and the account lines.
void TfrmUpload::BuildHeader() {
    pnlTop = new QWidget(this);
    pnlTop->setObjectName("pnlTop");
    pnlTop->setMinimumHeight(107);
    // The band needs its own background fill; the blue in its palette would otherwise not be
    // painted over the white page.
    pnlTop->setAutoFillBackground(true);
    QPalette top = pnlTop->palette();
    top.setColor(QPalette::Window, BrandBlue());
    pnlTop->setPalette(top);

    Label2 = new QLabel(tr("Veranexa - 更智能的在线考试系统"), pnlTop);
    Label2->setObjectName("Label2");
    QFont title(QStringLiteral("微软雅黑"));
    title.setPixelSize(29);
    title.setBold(true);
    Label2->setFont(title);
    Label2->setStyleSheet(QStringLiteral("color: white;"));
    Label2->setWordWrap(true); // a longer translation wraps instead of widening the page

    imgHeader = new QLabel(pnlTop);
    imgHeader->setObjectName("imgHeader");
    // Drawn at the same 90 pixels as the fixed label, so scaling leaves its size alone.
    imgHeader->setPixmap(AvatarPicture(90));
    imgHeader->setScaledContents(true);
    imgHeader->setFixedSize(90, 90);

    // The four account labels stay empty until init fills them from the client.
    lblName = new QLabel(pnlTop);
    lblName->setObjectName("lblName");
    QFont nameFont = lblName->font();
    nameFont.setPixelSize(16);
    lblName->setFont(nameFont);
    lblName->setStyleSheet(QStringLiteral("color: white;"));
    const QString silver = QStringLiteral("color: silver;");
    lblEmail = new QLabel(pnlTop);
    lblEmail->setObjectName("lblEmail");
    lblEmail->setStyleSheet(silver);
    lblPlan = new QLabel(pnlTop);
    lblPlan->setObjectName("lblPlan");
    lblPlan->setStyleSheet(silver);
    lblSpaceUsed = new QLabel(pnlTop);
    lblSpaceUsed->setObjectName("lblSpaceUsed");
    lblSpaceUsed->setStyleSheet(silver);

    // The account lines in a column at least 290 wide, right of the avatar.
    auto* account = new QVBoxLayout;
    account->setSpacing(2);
    // This stretch and the one after the loop share the spare height, which centres the four lines
    // beside the avatar.
    account->addStretch(1);
    for (QLabel* l : {lblName, lblEmail, lblPlan, lblSpaceUsed}) {
        l->setMinimumWidth(290);
        account->addWidget(l);
    }
    account->addStretch(1);
    auto* row = new QHBoxLayout(pnlTop);
    row->setContentsMargins(24, 8, 8, 8);
    row->setSpacing(15);
    row->addWidget(Label2);
    // Pushes the avatar and the account lines to the right edge while the title stays at the left.
    row->addStretch(1);
    row->addWidget(imgHeader);
    row->addLayout(account);
    page_->addWidget(pnlTop);
}

// The commands are actions rather than plain button clicks, so SetBusy and SetIdle can switch each
// one in a single place.
void TfrmUpload::BuildActions() {
    actSelectQuestionTemplateFile = new QAction(tr("选择文件"), this);
    actSelectQuestionTemplateFile->setObjectName("actSelectQuestionTemplateFile");
    actSelectFileRootDirectory = new QAction(tr("选择文件"), this);
    actSelectFileRootDirectory->setObjectName("actSelectFileRootDirectory");
    actStartImportAndUpload = new QAction(tr("开始上传导入"), this);
    actStartImportAndUpload->setObjectName("actStartImportAndUpload");
    actBacktoFeatureList = new QAction(tr("返回功能列表(&B)"), this);
    actBacktoFeatureList->setObjectName("actBacktoFeatureList");
    connect(actSelectQuestionTemplateFile, &QAction::triggered, this,
            [this] { actSelectQuestionTemplateFileExecute(); });
    connect(actSelectFileRootDirectory, &QAction::triggered, this,
            [this] { actSelectFileRootDirectoryExecute(); });
    connect(actStartImportAndUpload, &QAction::triggered, this,
            [this] { actStartImportAndUploadExecute(); });
    connect(actBacktoFeatureList, &QAction::triggered, this,
            [this] { actBacktoFeatureListExecute(); });
}

// The template and media folder fields with their pickers, and the start button.
void TfrmUpload::BuildFileFields() {
    Label1 = new QLabel(tr("请选择文件"), this);
    Label1->setObjectName("Label1");
    QFont head(QStringLiteral("微软雅黑"));
    head.setPixelSize(20);
    head.setBold(true);
    Label1->setFont(head);

    btnBacktoFeatureList = thui::ActionButton(this, actBacktoFeatureList, "btnBacktoFeatureList");
    btnBacktoFeatureList->setFlat(true);
    btnBacktoFeatureList->setCursor(Qt::PointingHandCursor);
    thui::FixAtLeast(btnBacktoFeatureList, QSize(140, 30));

    // Takes the two pointers by reference and fills in the members themselves, so both fields get
    // the same hint, minimum size and label link. Captions and object names are the only
    // differences.
    auto fileField = [this](QLabel*& label, const QString& text, const char* labelName,
                            QLineEdit*& edit, const char* editName) {
        label = new QLabel(text, this);
        label->setObjectName(labelName);
        edit = new QLineEdit(this);
        edit->setObjectName(editName);
        edit->setPlaceholderText(tr("请点击右侧的按钮选择文件"));
        edit->setMinimumSize(713, 30);
        label->setBuddy(edit);
    };
    fileField(lblQuestionTemplate, tr("导入的试题模板文件："), "lblQuestionTemplate",
              editQuestionTemplate, "editQuestionTemplate");
    fileField(lblFilesRoot, tr("音视频存放根目录："), "lblFilesRoot", edtFilesRoot, "edtFilesRoot");
    BitBtn1 = thui::ActionButton(this, actSelectQuestionTemplateFile, "BitBtn1");
    thui::FixAtLeast(BitBtn1, QSize(110, 32));
    BitBtn2 = thui::ActionButton(this, actSelectFileRootDirectory, "BitBtn2");
    thui::FixAtLeast(BitBtn2, QSize(110, 32));

    Button1 = thui::ActionButton(this, actStartImportAndUpload, "Button1");
    QFont big = Button1->font();
    big.setPixelSize(20);
    Button1->setFont(big);
    thui::FixAtLeast(Button1, QSize(182, 82));

    // The heading with the way back at the right, then each field under its label with its
    // picker 12 pixels to the right.
    auto* heading = new QHBoxLayout;
    heading->addWidget(Label1);
    heading->addStretch(1);
    heading->addWidget(btnBacktoFeatureList, 0, Qt::AlignTop);
    auto* fields = new QGridLayout;
    fields->setHorizontalSpacing(12);
    fields->setVerticalSpacing(2);
    fields->addWidget(lblQuestionTemplate, 0, 0);
    fields->addWidget(editQuestionTemplate, 1, 0);
    fields->addWidget(BitBtn1, 1, 1);
    // Row 2 holds nothing and separates the two groups: caption and field in rows 0 and 1, then
    // again in rows 3 and 4.
    fields->setRowMinimumHeight(2, 18);
    fields->addWidget(lblFilesRoot, 3, 0);
    fields->addWidget(edtFilesRoot, 4, 0);
    fields->addWidget(BitBtn2, 4, 1);
    // Column 2 is empty and takes the spare width, so the pickers stay beside their fields when
    // the page is wider.
    fields->setColumnStretch(2, 1);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(80, 23, 20, 0);
    body->setSpacing(0);
    body->addLayout(heading);
    body->addSpacing(14);
    body->addLayout(fields);
    body->addSpacing(45);
    body->addWidget(Button1, 0, Qt::AlignHCenter);
    page_->addLayout(body);
    // Takes the spare height and so keeps the progress row, added next, at the bottom of the page.
    page_->addStretch(1);
}

// The busy indicator, the step bar and its text (hidden until a run starts, their room kept).
void TfrmUpload::BuildProgress() {
    aiIndicator = new TActivityIndicator(this);
    aiIndicator->setObjectName("aiIndicator");

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 100);
    pbProgress->setTextVisible(false);
    pbProgress->setMinimumWidth(765);
    pbProgress->setFixedHeight(22);

    lblTip = new QLabel(this);
    lblTip->setObjectName("lblTip");
    lblTip->setMinimumHeight(22);
    // All three keep their space while hidden, so the fields and the start button do not jump when
    // a run begins or ends.
    for (QWidget* w : std::initializer_list<QWidget*>{aiIndicator, pbProgress, lblTip}) {
        QSizePolicy keep = w->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        w->setSizePolicy(keep);
        w->hide();
    }

    auto* bar = new QVBoxLayout;
    bar->setSpacing(6);
    bar->addWidget(pbProgress);
    bar->addWidget(lblTip);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(40, 0, 40, 36);
    row->setSpacing(65);
    row->addWidget(aiIndicator, 0, Qt::AlignTop);
    row->addLayout(bar, 1);
    page_->addLayout(row);
}

TfrmUpload::~TfrmUpload() = default;

// This and MediaRoot return the fields' current text. The main window's summary reads them during
// the Onuploaded call, before Uploaded empties them.
QString TfrmUpload::TemplateFile() const {
    return editQuestionTemplate->text();
}

QString TfrmUpload::MediaRoot() const {
    return edtFilesRoot->text();
}

// Callers need no null check, as a missing prompt is replaced by the silent one. A run keeps the
// reference it got at its start, so a prompt set later applies only to later runs.
th::Prompt& TfrmUpload::Ask() {
    static NullPrompt none;
    return prompt ? *prompt : none;
}

bool TfrmUpload::Busy() const {
    // No run object exists before the first start, which counts as not busy.
    return FRun && FRun->Busy();
}

// Called at each visit through the feature list, so the account lines are refreshed and the space
// callback is set again. VRAUploader must not be null here.
void TfrmUpload::init() {
    TNwUserInfo info = VRAUploader->UserInfo();
    lblName->setText(ToQString(info.name));
    lblEmail->setText(ToQString(info.email));
    lblPlan->setText(ToQString(info.plan));
    UpdateSpaceLabel();
    // The client is not owned by the page and may still report after the page is gone; the guarded
    // pointer turns such a report into nothing. The label is changed through the dispatcher, not
    // directly in the client's callback.
    QPointer<TfrmUpload> self(this);
    VRAUploader->setOnSpaceUsedChanged([self](TNwVraUpload*) {
        th::Dispatcher().RunAndWait([self] {
            if (self)
                self->UpdateSpaceLabel();
        });
    });
}

void TfrmUpload::UpdateSpaceLabel() {
    int64_t available = VRAUploader->SpaceAvailable();
    int64_t used = VRAUploader->SpaceUsed();
    // The first figure is the whole allowance, not what is free: with 1000 MB available and 250 MB
    // used, the last figure is 750 MB.
    lblSpaceUsed->setText(QFmt(tr("可用%s, 已用%s, 剩余%s"), FormatSize(available).c_str(),
                               FormatSize(used).c_str(), FormatSize(available - used).c_str()));
}

void TfrmUpload::actSelectQuestionTemplateFileExecute() {
    auto file = Ask().OpenFileName(
        ToStdString(tr("导入的试题模板文件：")),
        ToStdString(
            tr("所有文件(*.docx, *.xlsx)|*.docx;*.xlsx|Word文档(*.docx)|*.docx|Excel文档(*.xlsx)|"
               "*.xlsx")));
    if (!file)
        return;
    QFileInfo fi(ToQString(*file));
    // Choosing /exam/set1/questions.xlsx fills in that path and sets the media folder to
    // /exam/set1/, replacing any folder chosen earlier. Another folder therefore has to be picked
    // after the template. Cancelling leaves both fields alone.
    editQuestionTemplate->setText(fi.absoluteFilePath());
    edtFilesRoot->setText(fi.absolutePath() + '/');
}

// Changes only the media folder and takes it as the prompt returns it, without adding a slash.
void TfrmUpload::actSelectFileRootDirectoryExecute() {
    auto folder = Ask().FolderName(ToStdString(tr("音视频存放根目录：")));
    if (folder)
        edtFilesRoot->setText(ToQString(*folder));
}

void TfrmUpload::actBacktoFeatureListExecute() {
    if (onBackToFeatureList)
        onBackToFeatureList();
}

// Checks first and starts only when the check passes. Without a client, or while a run is active,
// the call does nothing; this also protects the running object from being replaced below.
void TfrmUpload::actStartImportAndUploadExecute() {
    if (!VRAUploader || Busy())
        return;
    const std::string templateFile = ToStdString(editQuestionTemplate->text());
    const std::string mediaRoot = ToStdString(edtFilesRoot->text());
    TNwMediaImportRun::TNwStartCheck check;
    // An exception from the check ends the attempt before any run object is made, so the page
    // stays idle and there is no busy state to undo.
    try {
        check = TNwMediaImportRun::CheckStart(templateFile, mediaRoot, VRAUploader->SpaceUsed(),
                                              VRAUploader->SpaceAvailable());
    } catch (const std::exception& e) {
        // The application's error box with the system's text.
        Ask().Error(e.what());
        return;
    }
    // A refusal may come without a message, in which case only the focus moves. The check names
    // the field at fault, and the focus goes there after the message box has closed.
    if (!check.ok) {
        if (!check.message.empty())
            Ask().Info(check.message);
        if (check.focus == TNwMediaImportRun::TNwStartCheck::sfTemplate)
            editQuestionTemplate->setFocus();
        else if (check.focus == TNwMediaImportRun::TNwStartCheck::sfMediaRoot)
            edtFilesRoot->setFocus();
        return;
    }
    // Replaces the finished run of an earlier start. It is stored before Start is called, so Busy
    // can already see it while the run is starting.
    FRun = std::make_unique<TNwMediaImportRun>(*VRAUploader, *this, Ask());
    FRun->Start(templateFile, mediaRoot);
}

void TfrmUpload::SetBusy() {
    lblTip->show();
    pbProgress->show();
    actStartImportAndUpload->setEnabled(false);
    actSelectQuestionTemplateFile->setEnabled(false);
    actSelectFileRootDirectory->setEnabled(false);
    // Read-only rather than disabled: the paths stay readable and can still be copied during the
    // run.
    editQuestionTemplate->setReadOnly(true);
    edtFilesRoot->setReadOnly(true);
    aiIndicator->show();
    aiIndicator->setAnimate(true);
}

// Undoes each change SetBusy makes. A control added to one of the two must be added to the other,
// or it stays locked after the run.
void TfrmUpload::SetIdle() {
    lblTip->hide();
    pbProgress->hide();
    actStartImportAndUpload->setEnabled(true);
    actSelectQuestionTemplateFile->setEnabled(true);
    actSelectFileRootDirectory->setEnabled(true);
    editQuestionTemplate->setReadOnly(false);
    edtFilesRoot->setReadOnly(false);
    aiIndicator->setAnimate(false);
    aiIndicator->hide();
}

// Shows the standard text for a step. A negative value means that no percentage is known:
// ShowStep(2, -1) gives the endless bar, ShowStep(2, 40) a bar filled to 40 of 100.
void TfrmUpload::ShowStep(int step, int value) {
    lblTip->setText(ToQString(TNwMediaImportRun::StepText(step)));
    if (value < 0) {
        pbProgress->setRange(0, 0); // endless animation
    } else {
        // Set again each time, because an earlier step without a percentage may have left the
        // range at 0 to 0, which would keep the endless animation going.
        pbProgress->setRange(0, 100);
        pbProgress->setValue(value);
    }
}

// Replaces only the text and leaves the bar alone; the next ShowStep overwrites it.
void TfrmUpload::SetStepText(const std::string& text) {
    lblTip->setText(ToQString(text));
}

TNwMediaImportView::TNwDuplicateAnswer
TfrmUpload::AskDuplicates(int counts, const TNwDuplicateQuestions& duplicates,
                          std::vector<int32_t>& ignoreIndex) {
    // Belongs to the top-level window, not just this page, so the whole window is blocked while
    // the dialog is open.
    TfrmDuplicate dlg(window());
    dlg.Prepare(counts, duplicates);
    // When execDuplicate is set it supplies the answer instead of the modal dialog, and must
    // return one of the dialog's result codes.
    int result = execDuplicate ? execDuplicate(dlg) : dlg.exec();
    switch (result) {
    case TfrmDuplicate::mrConfirmImport:
        // The list is filled only on confirmation, with the questions to leave out as chosen in
        // the dialog. Importing all empties it, so nothing is skipped. Any other result, such as
        // closing the dialog, counts as cancel and leaves the caller's list untouched.
        ignoreIndex = dlg.ignoreIndex;
        return TNwDuplicateAnswer::daConfirmImport;
    case TfrmDuplicate::mrImportAll:
        ignoreIndex.clear();
        return TNwDuplicateAnswer::daImportAll;
    default:
        return TNwDuplicateAnswer::daCancel;
    }
}

bool TfrmUpload::checkAndDownloadFFmpeg(const std::vector<std::string>& files) {
    // The namespace has to be spelled out: inside the class the member of the same name hides the
    // free function.
    return uploaderui::checkAndDownloadFFmpeg(window(), files, Ask());
}

// The name under which a run asks for the transcoder; the result of the FFmpeg check is passed on
// unchanged.
bool TfrmUpload::EnsureTranscoder(const std::vector<std::string>& files) {
    return checkAndDownloadFFmpeg(files);
}

void TfrmUpload::Uploaded() {
    // The summary reads both fields, so they are emptied only afterwards.
    if (Onuploaded)
        Onuploaded(this);
    // Clearing from code works on read-only fields too, so it does not matter whether SetIdle has
    // run yet. The next import needs a fresh choice of both paths.
    editQuestionTemplate->clear();
    edtFilesRoot->clear();
}

} // namespace uploaderui
