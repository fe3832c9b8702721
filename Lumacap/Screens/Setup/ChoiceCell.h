// A row of the choice lists (the value picker, the games list): an optional image, the title as
// plain text and, on the right, the checkmark accessory.
#pragma once

#include <QPointer>
#include <QWidget>

#include "Lumacap/Foundation/Delay.h"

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

// Hands `choice` to the list's `completion` 0.2 s after the tap, so the moved mark is seen
// first; nothing happens when the list or its completion is gone by then.
template <class List, class Choice>
void deliverChoiceLater(List* list, Choice choice) {
    if (!list->completion) return;
    QPointer<List> self(list);
    delay(0.2, [self, choice = std::move(choice)] {
        if (!self || !self->completion) return;
        // A copy: the opener's completion pops, and so deletes, the list.
        const auto done = self->completion;
        done(choice);
    });
}

}  // namespace lumacap
