// A row of the choice lists (the value picker, the games list): an optional image, the title as
// plain text and, on the right, the checkmark accessory.
#pragma once

#include <QWidget>

class QLabel;

namespace lumacap {

class ChoiceCell : public QWidget {
    Q_OBJECT
public:
    // `identifier` names the row's kind (its object name); the image is a square of `imageSize`.
    ChoiceCell(const char* identifier, int imageSize, qreal imageCornerRadius, QWidget* parent = nullptr);

    [[nodiscard]] QLabel* textLabel() const { return textLabel_; }
    [[nodiscard]] QLabel* imageView() const { return imageView_; }
    void setAccessoryCheckmark(bool on);
    [[nodiscard]] bool hasCheckmark() const;

private:
    QLabel* imageView_;
    QLabel* textLabel_;
    QLabel* accessory_;
};

}  // namespace lumacap
