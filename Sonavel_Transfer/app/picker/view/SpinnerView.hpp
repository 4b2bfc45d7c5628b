#pragma once
// An indeterminate spinner: turns from the moment it is shown until it is hidden.

#include <QTimer>
#include <QWidget>

namespace Sonavel_Transfer::Widgets {

class SpinnerView : public QWidget {
    Q_OBJECT
public:
    // `diameter` in pixels; the small control size is 16.
    explicit SpinnerView(int diameter = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isAnimating() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    int step_ = 0;
    QTimer timer_;
};

} // namespace Sonavel_Transfer::Widgets
