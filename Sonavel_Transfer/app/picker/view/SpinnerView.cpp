/*
 * Draws twelve spokes around the widget's centre and fades each one by how far it trails the
 * current step. A timer moves the step on every 80 ms and repaints, but only while the widget is
 * shown: showing starts the timer and hiding stops it.
 */
#include "picker/view/SpinnerView.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <QtMath>

namespace Sonavel_Transfer::Widgets {

namespace {
constexpr int spokes = 12;
} // namespace

SpinnerView::SpinnerView(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setObjectName(QStringLiteral("SpinnerView"));
    setFixedSize(diameter_, diameter_);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spokes;
        update();
    });
}

QSize SpinnerView::sizeHint() const { return {diameter_, diameter_}; }

void SpinnerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void SpinnerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void SpinnerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = diameter_ / 2.0;
    const qreal inner = outer * 0.45;
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < spokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (step_ - i + spokes) % spokes;
        // With step_ 3, spoke 3 has age 0 and alpha 1.0, spoke 2 has age 1 and alpha about 0.93,
        // and spoke 4 has age 11 and alpha 0.2, the faintest.
        color.setAlphaF(1.0 - 0.8 * age / (spokes - 1.0));
        // The pen is a ninth of the diameter but never under 1.5 px, so 16 gives about 1.78.
        QPen pen(color, std::max(1.5, diameter_ / 9.0), Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // Negating the cosine puts spoke 0 straight up, since Qt's y axis points down; each spoke
        // runs from 45% to 90% of the radius.
        const qreal angle = qDegreesToRadians(360.0 * i / spokes);
        painter.drawLine(QPointF(inner * std::sin(angle), -inner * std::cos(angle)),
                         QPointF(outer * 0.9 * std::sin(angle), -outer * 0.9 * std::cos(angle)));
    }
}

} // namespace Sonavel_Transfer::Widgets
