// The footer of the list screens: a spinner while a list loads, and a flat button whose title
// (any number of lines, centred, plain text) says when the list has nothing to show.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Lumacap/UI/BusyIndicator.h"

class QLabel;

namespace lumacap {

// A push button whose title wraps onto as many lines as it needs.
class WrappingButton : public QPushButton {
    Q_OBJECT

public:
    explicit WrappingButton(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    [[nodiscard]] QString title() const;
    [[nodiscard]] QLabel* titleLabel() const { return label_; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

private:
    QLabel* label_;
};

class LoadingTableFooter : public QWidget {
    Q_OBJECT

public:
    explicit LoadingTableFooter(QWidget* parent = nullptr);

    // Both may be gone (deleted by a screen); they empty themselves then.
    [[nodiscard]] BusyIndicator* loadingView() const { return loadingView_; }
    [[nodiscard]] WrappingButton* noFoundButton() const { return noFoundButton_; }

protected:
    // Taken off its table (hidden or deleted), the footer stops its spinner.
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<BusyIndicator> loadingView_;
    QPointer<WrappingButton> noFoundButton_;
};

}  // namespace lumacap
