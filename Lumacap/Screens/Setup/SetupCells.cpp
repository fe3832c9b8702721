/*
 * Builds the set-up screens' rows as plain widgets with a horizontal layout. Each row starts from
 * newRow, puts a caption on the left and then its own parts. Each builder returns a struct holding
 * the parts its caller keeps. detailTextLabelOf finds a value row's label again by its object
 * name.
 */
#include "Lumacap/Screens/Setup/SetupCells.h"

#include <QHBoxLayout>

#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/ViewHelpers.h"

namespace lumacap {

namespace {

constexpr int kRowHeight = 52;
constexpr int kCaptionWidth = 110;

struct Row {
    QWidget* cell;
    QHBoxLayout* layout;  // the row's parts, left to right
};

Row newRow(const QString& objectName) {
    auto* cell = new QWidget;
    cell->setObjectName(objectName);
    cell->setMinimumHeight(kRowHeight);
    auto* layout = new QHBoxLayout(cell);
    // The rows get 16 px side margins and 6 px top and bottom margins inside the 52 px minimum
    // height.
    layout->setContentsMargins(16, 6, 16, 6);
    layout->setSpacing(12);
    return {cell, layout};
}

// A frameless one-line field that shows `placeholder` while empty.
QLineEdit* plainField(QWidget* cell, const QString& objectName, const QString& placeholder) {
    auto* field = new QLineEdit(cell);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    makeFieldPlain(field);
    return field;
}

QLabel* caption(QWidget* cell, const QString& text, bool fixedWidth) {
    auto* label = new QLabel(text, cell);
    label->setObjectName(QStringLiteral("textLabel"));
    // The text is shown as plain text, so a caption containing markup characters appears
    // literally.
    label->setTextFormat(Qt::PlainText);
    // A fixed 110 px width lines up the fields of the title and game rows.
    if (fixedWidth) label->setFixedWidth(kCaptionWidth);
    return label;
}

QLabel* disclosure(QWidget* cell) {
    auto* mark = new QLabel(QStringLiteral("\u203A"), cell);
    mark->setObjectName(QStringLiteral("disclosureIndicator"));
    // The mark is a text glyph, styled through the "disclosure" look, not an image.
    setLook(mark, "disclosure");
    return mark;
}

// makeValueRow names its label with this constant and detailTextLabelOf searches for it.
const char* const kDetailName = "detailTextLabel";

}  // namespace

TitleRow makeTitleRow(const QString& captionText, const QString& placeholder) {
    const auto [cell, layout] = newRow(QStringLiteral("titleCell"));
    QLineEdit* field = plainField(cell, QStringLiteral("titleTextField"), placeholder);
    layout->addWidget(caption(cell, captionText, true));
    // A stretch of 1 gives the field all the spare width.
    layout->addWidget(field, 1);
    return {cell, field};
}

GameRow makeGameRow(const QString& captionText, const QString& placeholder) {
    const auto [cell, layout] = newRow(QStringLiteral("gameCell"));
    auto* image = new QLabel(cell);
    image->setObjectName(QStringLiteral("gameImageView"));
    image->setFixedSize(28, 28);
    image->setScaledContents(true);
    radius(image, 3.0);
    // The image starts hidden; the row shows no picture until a caller shows it.
    image->hide();
    // Shown, not typed: the row opens the games list.
    QLineEdit* field = plainField(cell, QStringLiteral("gameTextField"), placeholder);
    field->setReadOnly(true);
    field->setFocusPolicy(Qt::NoFocus);
    // Mouse events pass through the field to the row under it, so a click on the text still
    // reaches the row.
    field->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(caption(cell, captionText, true));
    layout->addWidget(image);
    layout->addWidget(field, 1);
    layout->addWidget(disclosure(cell));
    return {cell, image, field};
}

ValueRow makeValueRow(const QString& captionText, const QString& objectName) {
    const auto [cell, layout] = newRow(objectName);
    auto* detail = new QLabel(cell);
    detail->setObjectName(QString::fromLatin1(kDetailName));
    detail->setTextFormat(Qt::PlainText);
    setLook(detail, "secondary");
    // The caption's stretch pushes the value and the disclosure mark to the right edge.
    layout->addWidget(caption(cell, captionText, false), 1);
    layout->addWidget(detail);
    layout->addWidget(disclosure(cell));
    return {cell, detail};
}

SwitchRow makeSwitchRow(const QString& captionText) {
    // Every switch row gets the same object name, "transcodeCell".
    const auto [cell, layout] = newRow(QStringLiteral("transcodeCell"));
    auto* valueSwitch = new QCheckBox(cell);
    valueSwitch->setObjectName(QStringLiteral("transcodeValueSwitch"));
    layout->addWidget(caption(cell, captionText, false), 1);
    layout->addWidget(valueSwitch);
    return {cell, valueSwitch};
}

void makeFieldPlain(QLineEdit* field) {
    field->setFrame(false);
    setLook(field, "plain");
}

QLabel* detailTextLabelOf(QWidget* cell) {
    // A null cell gives null. findChild searches all descendants and returns the first label with
    // this name.
    return cell ? cell->findChild<QLabel*>(QString::fromLatin1(kDetailName)) : nullptr;
}

}  // namespace lumacap
