#include "Lumacap/UI/BaseTableViewController.h"

#include <QVBoxLayout>

namespace lumacap {

BaseTableViewController::BaseTableViewController(QWidget* parent)
    : ViewController(parent), tableView_(new TableView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);
    connect(tableView_, &TableView::rowClicked, this,
            [this](const IndexPath& indexPath) { didSelectRowAtIndexPath(indexPath); });
}

void BaseTableViewController::loadView() {
    // The rows are asked for once the screen loads, when the subclass is complete.
    tableView_->setDataSource(this);
}

void BaseTableViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    tableView_->deselectRowAtIndexPath(indexPath, true);
}

}  // namespace lumacap
