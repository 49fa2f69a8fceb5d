#include "uploader/ui/FrmDownloadFFmpeg.h"

#include "uploader/core/Transcoder.h"
#include "uploader/core/UrlDownLoad.h"
#include "uploader/ui/Pictures.h"
#include "uploader/ui/UiText.h"

#include "common/Tr.h"

#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace uploaderui {

TfrmDownloadFFmpeg::TfrmDownloadFFmpeg(QWidget* parent) : QDialog(parent) {
    setObjectName("frmDownloadFFmpeg");
    setWindowTitle(tr("转码工具下载中，请稍后"));
    // No border icons: no system menu, no close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(528, 193);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* band = new QWidget(this);
    band->setGeometry(0, 0, 528, 57);
    band->setAutoFillBackground(true);
    QPalette bandPal = band->palette();
    bandPal.setColor(QPalette::Window, BrandBlue());
    band->setPalette(bandPal);
    lblTip = new QLabel(
        tr("您的文件需要转码后才能在网络上查看，正在为您下载转码工具并自动转码， 请稍等"), band);
    lblTip->setObjectName("lblTip");
    lblTip->setWordWrap(true);
    lblTip->setStyleSheet(QStringLiteral("color: white;"));
    lblTip->setGeometry(16, 6, 496, 45);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    pbProgress->setGeometry(34, 85, 459, 25);

    btnCancel = new QPushButton(tr("取消(&C)"), this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(418, 140, 75, 28);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmDownloadFFmpeg::SetPercent(int percent) {
    pbProgress->setValue(percent);
}

bool checkAndDownloadFFmpeg(QWidget* parent, const std::vector<std::string>& files,
                            th::Prompt& prompt) {
    if (!uploader::NeedsTranscoder(files))
        return true;
    if (!uploader::TranscoderPath().empty())
        return true;

    // What the download threads' handlers reach; they may end after the dialog is gone.
    struct State {
        QPointer<TfrmDownloadFFmpeg> dialog;
        int result = -1; // set once the download has ended
    };
    auto state = std::make_shared<State>();
    TfrmDownloadFFmpeg dlg(parent);
    state->dialog = &dlg;
    th::Prompt* ask = &prompt;
    auto finish = [state](int result) {
        if (state->result != -1)
            return;
        state->result = result;
        if (state->dialog && state->dialog->isVisible())
            state->dialog->done(result);
    };

    auto thread = uploader::TFileDownLoadThread::Create(
        uploader::TranscoderDownloadURL(), uploader::TranscoderDownloadPath(),
        uploader::TranscoderSha256(),
        [state](uploader::TFileDownLoadThread&, uint64_t progress, uint64_t progressMax) {
            int percent = uploader::TFileDownLoadThread::Percent(progress, progressMax);
            if (percent >= 0 && state->dialog)
                state->dialog->SetPercent(percent);
        },
        [finish](uploader::TFileDownLoadThread&) {
            th::Dispatcher().RunAndWait([&] { finish(QDialog::Accepted); });
        },
        [finish, ask](uploader::TFileDownLoadThread&, uint32_t code) {
            th::Dispatcher().RunAndWait([&] {
                // A download the user stopped needs no message.
                if (code != uploader::DL_E_ABORT)
                    ask->Error(th::Format(TH_TR("TfrmUpload", "下载转码器失败: %s").c_str(),
                                          uploader::TFileDownLoadThread::getError(code).c_str()));
                finish(QDialog::Rejected);
            });
        });
    if (state->result == -1)
        dlg.exec();
    if (state->result == QDialog::Accepted)
        return true;
    // Cancel stops the transfer; its partial file is removed by the thread.
    thread->Terminate();
    return false;
}

} // namespace uploaderui
