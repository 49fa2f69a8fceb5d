// A spinner: still while idle, turning while busy.
#pragma once

#include <QTimer>
#include <QWidget>

namespace uploaderui {

class TActivityIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TActivityIndicator(QWidget* parent = nullptr);
    void setAnimate(bool on);
    bool animate() const { return timer_.isActive(); }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer timer_;
    int frame_ = 0;
};

} // namespace uploaderui
