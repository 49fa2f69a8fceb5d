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

    // Shows the form modally until CloseProgress.
    void ShowModal();
    // Ends the modal loop. beforeShowToo: the caller is about to show the form (a start that
    // ended before its modal loop began), so a close that comes first cancels that show.
    void CloseProgress(bool beforeShowToo = false);
    bool Showing() const { return showing_; }

    // Bar styles: marquee (indeterminate) or normal with a percentage.
    void SetMarquee(bool marquee);
    void SetPercent(int percent);
    // The line above the bar.
    void SetText(const QString& text);

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override {} // no Escape: the work decides when the form goes

private:
    void Fit();

    QLabel* lbl1;      // the line above the bar
    QProgressBar* pb1; // the progress bar
    bool showing_ = false;
    bool closePending_ = false;
    bool allowClose_ = false;
};

} // namespace panelui
