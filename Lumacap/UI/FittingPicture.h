// A picture shown at its size where there is room and smaller, its shape kept, where there is
// not: a small window keeps the controls around it in view.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QSize>

namespace lumacap {

class FittingPicture : public QLabel {
    Q_OBJECT

public:
    // `size`: the picture's size where there is room.
    FittingPicture(QIcon icon, QSize size, QWidget* parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override { return size_; }
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QIcon icon_;
    QSize size_;
};

}  // namespace lumacap
