/*
 * Builds one table row per entry of datas and marks each row whose value equals the current
 * default. A tap changes the default fields, moves the checkmark between cells that are still
 * live, and passes a copy of the row to deliverChoiceLater. showLoading and hideLoading swap the
 * table footer between a running spinner and a blank strip.
 */
#include "Lumacap/Screens/Setup/PickerViewController.h"

#include <QLabel>

#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/LoadingTableFooter.h"

namespace lumacap {

namespace {

constexpr int kImageSize = 28;
constexpr int kEmptyFooterHeight = 30;

}  // namespace

PickerViewController::PickerViewController(QWidget* parent) : BaseTableViewController(parent) {
    setObjectName(QStringLiteral("PickerViewController"));
}

void PickerViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    tableView()->setTableFooterView(new QWidget);
}

void PickerViewController::showLoading() {
    // Each call makes a new footer, which replaces whatever footer the table had.
    loadingView_ = new LoadingTableFooter;
    if (BusyIndicator* spinner = loadingView_->loadingView()) spinner->startAnimating();
    if (WrappingButton* button = loadingView_->noFoundButton()) button->hide();
    tableView()->setTableFooterView(loadingView_);
}

void PickerViewController::hideLoading() {
    if (loadingView_)
        if (BusyIndicator* spinner = loadingView_->loadingView()) spinner->stopAnimating();
    auto* empty = new QWidget;
    // The blank strip is 30 px tall and as wide as the controller is right now.
    empty->setFixedSize(width(), kEmptyFooterHeight);
    tableView()->setTableFooterView(empty);
}

int PickerViewController::numberOfRowsInSection(int /*section*/) const { return static_cast<int>(datas.size()); }

QWidget* PickerViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    // A new cell is made for each request. Its image stays hidden unless one of the branches below
    // yields a pixmap.
    auto* cell = new PickerCell(TABLE_VIEW_IDENTIFIER, kImageSize, 0);
    cell->imageView()->hide();
    const CellItem& item = datas.at(static_cast<size_t>(indexPath.row));
    cell->textLabel()->setText(item.title);

    // A bundle image first; a remote address shows the placeholder (nothing is fetched: no
    // list of this app carries one).
    QPixmap image;
    if (!item.imageNamed.isEmpty())
        image = bundleImage(item.imageNamed, {kImageSize, kImageSize});
    else if (item.imageUrl)
        image = bundleImage(QStringLiteral("tv_game_logo"), {kImageSize, kImageSize});
    if (!image.isNull()) {
        cell->imageView()->setPixmap(image);
        cell->imageView()->show();
    }

    cell->setAccessoryCheckmark(false);
    // Each matching row that is built records itself in defaultIndex. With duplicate values, the
    // last matching row built holds the mark.
    const bool matches = defaultValueString ? item.data == *defaultValueString : item.intData == defaultValueInt;
    if (matches) {
        defaultIndex = indexPath;
        cell->setAccessoryCheckmark(true);
    }
    return cell;
}

PickerCell* PickerViewController::cellAt(const IndexPath& indexPath) const {
    return qobject_cast<PickerCell*>(tableView()->cellForRowAtIndexPath(indexPath));
}

void PickerViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    // Rows outside datas are ignored, so no default changes.
    if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= datas.size()) return;
    if (defaultIndex)
        if (PickerCell* old = cellAt(*defaultIndex)) old->setAccessoryCheckmark(false);
    // The row is copied, so the item handed on later does not point into datas.
    const CellItem item = datas[static_cast<size_t>(indexPath.row)];
    defaultValueInt = item.intData;
    // From here on, defaultValueString is always set. Any row built later is marked by comparing
    // data, not intData.
    defaultValueString = item.data;
    defaultIndex = indexPath;
    if (PickerCell* cell = cellAt(indexPath)) cell->setAccessoryCheckmark(true);
    tableView()->deselectRowAtIndexPath(indexPath, true);

    deliverChoiceLater(this, item);
}

}  // namespace lumacap
