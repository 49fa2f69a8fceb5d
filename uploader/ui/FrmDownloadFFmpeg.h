// The transcoder download dialog and the check the upload page makes before its upload stage.
#pragma once

#include "common/Tasks.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <string>
#include <vector>

namespace uploaderui {

class TfrmDownloadFFmpeg : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDownloadFFmpeg(QWidget* parent = nullptr);
    void SetPercent(int percent);

private:
    QLabel* lblTip;
    QProgressBar* pbProgress;
    QPushButton* btnCancel;
};

// True when the run may count on the transcoder: none of the files needs it, it is present,
// or it was downloaded and checked now. False when its download was cancelled or failed
// (the failure was shown through prompt). Runs on the UI thread; returns when the dialog,
// if shown, has closed.
bool checkAndDownloadFFmpeg(QWidget* parent, const std::vector<std::string>& files,
                            th::Prompt& prompt);

} // namespace uploaderui
