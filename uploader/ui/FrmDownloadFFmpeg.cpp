/*
 * Fetches the transcoder when the chosen files need it and it is not there yet, behind a modal
 * progress dialog. The download reports through handlers that share a small state object with the
 * waiting function: progress moves the bar, and the end stores a result and closes the dialog. The
 * function then decides by that stored result, not by how the dialog closed, so a cancel is
 * recognised by the result still being -1.
 */
#include "uploader/ui/FrmDownloadFFmpeg.h"

#include "uploader/core/Transcoder.h"
#include "uploader/core/UrlDownLoad.h"
#include "uploader/ui/Pictures.h"
#include "uploader/ui/UiText.h"

#include "common/Tr.h"
#include "uicommon/Widgets.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace uploaderui {

TfrmDownloadFFmpeg::TfrmDownloadFFmpeg(QWidget* parent) : QDialog(parent) {
    setObjectName("frmDownloadFFmpeg");
    setWindowTitle(tr("转码工具下载中，请稍后"));
    // No border icons: no system menu, no close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* band = new QWidget(this);
    band->setObjectName("pnlBand");
    band->setMinimumHeight(57);
    band->setAutoFillBackground(true);
    QPalette bandPal = band->palette();
    bandPal.setColor(QPalette::Window, BrandBlue());
    band->setPalette(bandPal);
    lblTip = new QLabel(
        tr("您的文件需要转码后才能在网络上查看，正在为您下载转码工具并自动转码， 请稍等"), band);
    lblTip->setObjectName("lblTip");
    lblTip->setWordWrap(true);
    lblTip->setStyleSheet(QStringLiteral("color: white;"));
    auto* bandRow = new QHBoxLayout(band);
    bandRow->setContentsMargins(16, 6, 16, 6);
    bandRow->addWidget(lblTip);

    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    pbProgress->setFixedHeight(25);

    btnCancel = new QPushButton(tr("取消(&C)"), this);
    btnCancel->setObjectName("btnCancel");
    thui::FixAtLeast(btnCancel, QSize(75, 28));
    // Escape ends in the same reject, so it cancels as the button does.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // The blue band, then the bar and the button at its right end.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnCancel);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(34, 28, 35, 25);
    body->setSpacing(30);
    body->addWidget(pbProgress);
    body->addLayout(buttons);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(band);
    column->addLayout(body);
    column->addStretch(1);
    // Client area 528 x 193, or more when the texts need it.
    thui::FixToLayout(this, QSize(528, 193));
}

void TfrmDownloadFFmpeg::SetPercent(int percent) {
    pbProgress->setValue(percent);
}

bool checkAndDownloadFFmpeg(QWidget* parent, const std::vector<std::string>& files,
                            th::Prompt& prompt) {
    // Both early answers come before any dialog or thread is created, so a run that needs no
    // download shows nothing.
    if (!uploader::NeedsTranscoder(files))
        return true;
    if (!uploader::TranscoderPath().empty())
        return true;

    // What the download threads' handlers reach; they may end after the dialog is gone.
    struct State {
        // Turns null by itself when the dialog is destroyed, so a late progress report or ending
        // finds nothing to touch.
        QPointer<TfrmDownloadFFmpeg> dialog;
        int result = -1; // set once the download has ended
    };
    // Shared, because the handlers keep copies of it that may outlive this call's stack.
    auto state = std::make_shared<State>();
    TfrmDownloadFFmpeg dlg(parent);
    state->dialog = &dlg;
    th::Prompt* ask = &prompt;
    auto finish = [state](int result) {
        // The first ending wins; a later one can neither change the result nor close the dialog
        // again.
        if (state->result != -1)
            return;
        state->result = result;
        // A dialog not yet shown, or already cancelled, is left alone and only the result is kept.
        // The check before exec below picks up an ending that came that early.
        if (state->dialog && state->dialog->isVisible())
            state->dialog->done(result);
    };

    auto thread = uploader::TFileDownLoadThread::Create(
        uploader::TranscoderDownloadURL(), uploader::TranscoderDownloadPath(),
        uploader::TranscoderSha256(),
        [state](uploader::TFileDownLoadThread&, uint64_t progress, uint64_t progressMax) {
            int percent = uploader::TFileDownLoadThread::Percent(progress, progressMax);
            // A negative percentage leaves the bar where it was.
            if (percent >= 0 && state->dialog)
                state->dialog->SetPercent(percent);
        },
        [finish](uploader::TFileDownLoadThread&) {
            th::Dispatcher().RunAndWait([&] { finish(QDialog::Accepted); });
        },
        [finish, ask](uploader::TFileDownLoadThread&, uint32_t code) {
            // The message comes before finish, so the dialog stays open behind it and the caller
            // goes on only after the user has seen the failure.
            th::Dispatcher().RunAndWait([&] {
                // A download the user stopped needs no message.
                if (code != uploader::DL_E_ABORT)
                    ask->Error(th::Format(TH_TR("TfrmUpload", "下载转码器失败: %s").c_str(),
                                          uploader::TFileDownLoadThread::getError(code).c_str()));
                finish(QDialog::Rejected);
            });
        });
    // If the download has already ended, finish found no visible dialog to close, and exec would
    // open one that nothing but the user could end.
    if (state->result == -1)
        dlg.exec();
    // -1 after a cancel and Rejected after a failure both fall through to the stop below.
    if (state->result == QDialog::Accepted)
        return true;
    // Cancel stops the transfer; its partial file is removed by the thread.
    thread->Terminate();
    return false;
}

} // namespace uploaderui
