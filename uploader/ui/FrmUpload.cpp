#include "uploader/ui/FrmUpload.h"

#include "common/Helpers.h"
#include "uicommon/Widgets.h"
#include "uploader/core/VraUpload.h"
#include "uploader/ui/FrmDownloadFFmpeg.h"
#include "uploader/ui/FrmDuplicate.h"
#include "uploader/ui/Pictures.h"
#include "uploader/ui/UiText.h"

#include <QFileInfo>
#include <QPointer>

namespace uploaderui {
namespace {
// Used when nobody set a prompt: answers nothing, shows nothing.
class NullPrompt : public th::Prompt {
public:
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

    BuildHeader();
    BuildActions();
    BuildFileFields();
    BuildProgress();
}

// The blue band: title, avatar and the account lines.
void TfrmUpload::BuildHeader() {
    pnlTop = new QWidget(this);
    pnlTop->setObjectName("pnlTop");
    pnlTop->setGeometry(0, 0, 1040, 107);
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
    Label2->setGeometry(24, 30, 520, 44);

    imgHeader = new QLabel(pnlTop);
    imgHeader->setObjectName("imgHeader");
    imgHeader->setPixmap(AvatarPicture(90));
    imgHeader->setScaledContents(true);
    imgHeader->setGeometry(640, 8, 90, 90);

    lblName = new QLabel(pnlTop);
    lblName->setObjectName("lblName");
    QFont nameFont = lblName->font();
    nameFont.setPixelSize(16);
    lblName->setFont(nameFont);
    lblName->setStyleSheet(QStringLiteral("color: white;"));
    lblName->setGeometry(745, 10, 280, 24);
    const QString silver = QStringLiteral("color: silver;");
    lblEmail = new QLabel(pnlTop);
    lblEmail->setObjectName("lblEmail");
    lblEmail->setStyleSheet(silver);
    lblEmail->setGeometry(745, 36, 280, 20);
    lblPlan = new QLabel(pnlTop);
    lblPlan->setObjectName("lblPlan");
    lblPlan->setStyleSheet(silver);
    lblPlan->setGeometry(745, 56, 280, 20);
    lblSpaceUsed = new QLabel(pnlTop);
    lblSpaceUsed->setObjectName("lblSpaceUsed");
    lblSpaceUsed->setStyleSheet(silver);
    lblSpaceUsed->setGeometry(745, 76, 290, 20);
}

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
    Label1->setGeometry(80, 140, 300, 30);

    btnBacktoFeatureList = thui::ActionButton(this, actBacktoFeatureList, "btnBacktoFeatureList");
    btnBacktoFeatureList->setFlat(true);
    btnBacktoFeatureList->setCursor(Qt::PointingHandCursor);
    btnBacktoFeatureList->setGeometry(880, 130, 140, 30);

    lblQuestionTemplate = new QLabel(tr("导入的试题模板文件："), this);
    lblQuestionTemplate->setObjectName("lblQuestionTemplate");
    lblQuestionTemplate->setGeometry(80, 190, 713, 20);
    editQuestionTemplate = new QLineEdit(this);
    editQuestionTemplate->setObjectName("editQuestionTemplate");
    editQuestionTemplate->setPlaceholderText(tr("请点击右侧的按钮选择文件"));
    editQuestionTemplate->setGeometry(80, 212, 713, 30);
    lblQuestionTemplate->setBuddy(editQuestionTemplate);
    BitBtn1 = thui::ActionButton(this, actSelectQuestionTemplateFile, "BitBtn1");
    BitBtn1->setGeometry(805, 211, 110, 32);

    lblFilesRoot = new QLabel(tr("音视频存放根目录："), this);
    lblFilesRoot->setObjectName("lblFilesRoot");
    lblFilesRoot->setGeometry(80, 262, 713, 20);
    edtFilesRoot = new QLineEdit(this);
    edtFilesRoot->setObjectName("edtFilesRoot");
    edtFilesRoot->setPlaceholderText(tr("请点击右侧的按钮选择文件"));
    edtFilesRoot->setGeometry(80, 284, 713, 30);
    lblFilesRoot->setBuddy(edtFilesRoot);
    BitBtn2 = thui::ActionButton(this, actSelectFileRootDirectory, "BitBtn2");
    BitBtn2->setGeometry(805, 283, 110, 32);

    Button1 = thui::ActionButton(this, actStartImportAndUpload, "Button1");
    QFont big = Button1->font();
    big.setPixelSize(20);
    Button1->setFont(big);
    Button1->setGeometry(429, 360, 182, 82);
}

// The busy indicator, the step bar and its text (hidden until a run starts).
void TfrmUpload::BuildProgress() {
    aiIndicator = new TActivityIndicator(this);
    aiIndicator->setObjectName("aiIndicator");
    aiIndicator->move(40, 560);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 100);
    pbProgress->setTextVisible(false);
    pbProgress->setGeometry(137, 560, 765, 22);
    pbProgress->hide();

    lblTip = new QLabel(this);
    lblTip->setObjectName("lblTip");
    lblTip->setGeometry(137, 588, 765, 22);
    lblTip->hide();
}

TfrmUpload::~TfrmUpload() = default;

QString TfrmUpload::TemplateFile() const {
    return editQuestionTemplate->text();
}

QString TfrmUpload::MediaRoot() const {
    return edtFilesRoot->text();
}

th::Prompt& TfrmUpload::Ask() {
    static NullPrompt none;
    return prompt ? *prompt : none;
}

bool TfrmUpload::Busy() const {
    return FRun && FRun->Busy();
}

void TfrmUpload::init() {
    TNwUserInfo info = VRAUploader->UserInfo();
    lblName->setText(ToQString(info.name));
    lblEmail->setText(ToQString(info.email));
    lblPlan->setText(ToQString(info.plan));
    UpdateSpaceLabel();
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
    editQuestionTemplate->setText(fi.absoluteFilePath());
    edtFilesRoot->setText(fi.absolutePath() + '/');
}

void TfrmUpload::actSelectFileRootDirectoryExecute() {
    auto folder = Ask().FolderName(ToStdString(tr("音视频存放根目录：")));
    if (folder)
        edtFilesRoot->setText(ToQString(*folder));
}

void TfrmUpload::actBacktoFeatureListExecute() {
    if (onBackToFeatureList)
        onBackToFeatureList();
}

void TfrmUpload::actStartImportAndUploadExecute() {
    if (!VRAUploader || Busy())
        return;
    const std::string templateFile = ToStdString(editQuestionTemplate->text());
    const std::string mediaRoot = ToStdString(edtFilesRoot->text());
    TNwMediaImportRun::TNwStartCheck check;
    try {
        check = TNwMediaImportRun::CheckStart(templateFile, mediaRoot, VRAUploader->SpaceUsed(),
                                              VRAUploader->SpaceAvailable());
    } catch (const std::exception& e) {
        // The application's error box with the system's text.
        Ask().Error(e.what());
        return;
    }
    if (!check.ok) {
        if (!check.message.empty())
            Ask().Info(check.message);
        if (check.focus == TNwMediaImportRun::TNwStartCheck::sfTemplate)
            editQuestionTemplate->setFocus();
        else if (check.focus == TNwMediaImportRun::TNwStartCheck::sfMediaRoot)
            edtFilesRoot->setFocus();
        return;
    }
    FRun = std::make_unique<TNwMediaImportRun>(*VRAUploader, *this, Ask());
    FRun->Start(templateFile, mediaRoot);
}

void TfrmUpload::SetBusy() {
    lblTip->show();
    pbProgress->show();
    actStartImportAndUpload->setEnabled(false);
    actSelectQuestionTemplateFile->setEnabled(false);
    actSelectFileRootDirectory->setEnabled(false);
    editQuestionTemplate->setReadOnly(true);
    edtFilesRoot->setReadOnly(true);
    aiIndicator->setAnimate(true);
}

void TfrmUpload::SetIdle() {
    lblTip->hide();
    pbProgress->hide();
    actStartImportAndUpload->setEnabled(true);
    actSelectQuestionTemplateFile->setEnabled(true);
    actSelectFileRootDirectory->setEnabled(true);
    editQuestionTemplate->setReadOnly(false);
    edtFilesRoot->setReadOnly(false);
    aiIndicator->setAnimate(false);
}

void TfrmUpload::ShowStep(int step, int value) {
    lblTip->setText(ToQString(TNwMediaImportRun::StepText(step)));
    if (value < 0) {
        pbProgress->setRange(0, 0); // endless animation
    } else {
        pbProgress->setRange(0, 100);
        pbProgress->setValue(value);
    }
}

void TfrmUpload::SetStepText(const std::string& text) {
    lblTip->setText(ToQString(text));
}

TNwMediaImportView::TNwDuplicateAnswer
TfrmUpload::AskDuplicates(int counts, const TNwDuplicateQuestions& duplicates,
                          std::vector<int32_t>& ignoreIndex) {
    TfrmDuplicate dlg(window());
    dlg.Prepare(counts, duplicates);
    int result = execDuplicate ? execDuplicate(dlg) : dlg.exec();
    switch (result) {
    case TfrmDuplicate::mrConfirmImport:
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
    return uploaderui::checkAndDownloadFFmpeg(window(), files, Ask());
}

bool TfrmUpload::EnsureTranscoder(const std::vector<std::string>& files) {
    return checkAndDownloadFFmpeg(files);
}

void TfrmUpload::Uploaded() {
    // The summary reads both fields, so they are emptied only afterwards.
    if (Onuploaded)
        Onuploaded(this);
    editQuestionTemplate->clear();
    edtFilesRoot->clear();
}

} // namespace uploaderui
