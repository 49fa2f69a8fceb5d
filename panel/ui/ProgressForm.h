// The modal "Processing, Please wait" form shown while a long operation runs.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace panelui {

class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* owner);

    QLabel* lbl1;
    QProgressBar* pb1; // the form's progress bar

    // Shows the form modally until CloseProgress.
    void ShowModal();
    // Ends the modal loop. beforeShowToo: the caller is about to show the form (a start that
    // ended before its modal loop began), so a close that comes first cancels that show.
    void CloseProgress(bool beforeShowToo = false);
    bool Showing() const { return showing_; }

    // Bar styles: marquee (indeterminate) or normal with a percentage.
    void SetMarquee(bool marquee);

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override {} // no Escape: the work decides when the form goes

private:
    bool showing_ = false;
    bool closePending_ = false;
    bool allowClose_ = false;
};

} // namespace panelui
