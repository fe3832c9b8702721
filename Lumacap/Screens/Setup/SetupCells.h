// The fixed rows of the set-up screens: the title field, the game, a setting with its value on
// the right, and the re-encode switch. Texts typed or chosen are shown as plain text.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

namespace lumacap {

struct TitleRow {
    QWidget* cell;
    QLineEdit* titleTextField;
};
[[nodiscard]] TitleRow makeTitleRow(const QString& caption, const QString& placeholder);

struct GameRow {
    QWidget* cell;
    QLabel* gameImageView;
    QLineEdit* gameTextField;
};
[[nodiscard]] GameRow makeGameRow(const QString& caption, const QString& placeholder);

// A setting: its name on the left, the chosen value (the detail text) and a disclosure mark on
// the right.
struct ValueRow {
    QWidget* cell;
    QLabel* detailTextLabel;
};
[[nodiscard]] ValueRow makeValueRow(const QString& caption, const QString& objectName);

struct SwitchRow {
    QWidget* cell;
    QCheckBox* valueSwitch;
};
[[nodiscard]] SwitchRow makeSwitchRow(const QString& caption);

// A frameless field on the row's background.
void makeFieldPlain(QLineEdit* field);

// The detail text of a value row made above, or none.
[[nodiscard]] QLabel* detailTextLabelOf(QWidget* cell);

}  // namespace lumacap
