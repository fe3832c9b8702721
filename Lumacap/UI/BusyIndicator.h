// The activity indicator: twelve spokes turning while it animates, hidden when stopped.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace lumacap {

class BusyIndicator : public QWidget {
    Q_OBJECT
    // Also set by the style sheet (qproperty-color).
    Q_PROPERTY(QColor color READ color WRITE setColor)

public:
    enum class Style { Large, Medium };

    explicit BusyIndicator(Style style = Style::Medium, QWidget* parent = nullptr);

    void startAnimating();
    void stopAnimating();
    [[nodiscard]] bool isAnimating() const { return timer_.isActive(); }

    [[nodiscard]] QColor color() const { return color_; }
    void setColor(const QColor& color);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_;
    QColor color_{Qt::white};
    QTimer timer_;
    int step_ = 0;
};

}  // namespace lumacap
