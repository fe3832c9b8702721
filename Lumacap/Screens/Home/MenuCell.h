// One row of the menu tables (home, about): an optional picture, a title, an optional line
// below it and a disclosure mark. Texts are plain text.
#pragma once

#include <QIcon>
#include <QWidget>

class QLabel;

namespace lumacap {

class MenuCell : public QWidget {
    Q_OBJECT

public:
    MenuCell(const QString& title, const QString& subtitle = {}, const QIcon& icon = {}, QWidget* parent = nullptr);

    [[nodiscard]] QLabel* titleLabel() const { return titleLabel_; }
    // A row that acts rather than leads somewhere (sign out): tinted, no disclosure mark.
    void setDestructive();

private:
    QLabel* titleLabel_;
    QLabel* disclosure_;
};

// A picture of the family's resources (":/home/<name>.svg") at `size` points.
[[nodiscard]] QIcon homeImage(const QString& name);

}  // namespace lumacap
