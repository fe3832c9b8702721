// Base of the app's list screens: a screen filled by one table of which it is the data source.
// A tapped row does not stay selected: the base handler deselects it; a screen that handles
// the tap itself deselects too.
#pragma once

#include "Lumacap/UI/TableView.h"
#include "Lumacap/UI/ViewController.h"

namespace lumacap {

class BaseTableViewController : public ViewController, public TableView::DataSource {
    Q_OBJECT

public:
    explicit BaseTableViewController(QWidget* parent = nullptr);

    [[nodiscard]] TableView* tableView() const { return tableView_; }

    [[nodiscard]] int numberOfRowsInSection(int /*section*/) const override { return 0; }
    QWidget* cellForRowAtIndexPath(const IndexPath& /*indexPath*/) override { return nullptr; }

protected:
    void loadView() override;
    virtual void didSelectRowAtIndexPath(const IndexPath& indexPath);

private:
    TableView* tableView_;
};

}  // namespace lumacap
