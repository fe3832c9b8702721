// The one-choice list of the set-up screens: the allowed values of one setting as rows, the
// current value marked; a tap moves the mark and, 0.2 s later, hands a copy of the row to the
// opener's completion. The picker never closes itself: the opener applies the value and pops it.
#pragma once

#include <QPointer>
#include <functional>
#include <optional>
#include <vector>

#include "Lumacap/Screens/Setup/CellItem.h"
#include "Lumacap/Screens/Setup/ChoiceCell.h"
#include "Lumacap/UI/BaseTableViewController.h"
#include "Lumacap/UI/LoadingTableFooter.h"

namespace lumacap {

using PickerCell = ChoiceCell;

class PickerViewController : public BaseTableViewController {
    Q_OBJECT
public:
    static constexpr const char* TABLE_VIEW_IDENTIFIER = "picker_identifier";

    explicit PickerViewController(QWidget* parent = nullptr);

    std::vector<CellItem> datas;
    qint64 defaultValueInt = 0;
    // When present it decides the mark; defaultValueInt is then not consulted.
    std::optional<QString> defaultValueString;
    std::optional<IndexPath> defaultIndex;
    std::function<void(const CellItem&)> completion;

    void showLoading();
    void hideLoading();

    [[nodiscard]] int numberOfRowsInSection(int section) const override;
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override;
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;

private:
    [[nodiscard]] PickerCell* cellAt(const IndexPath& indexPath) const;

    QPointer<LoadingTableFooter> loadingView_;
};

}  // namespace lumacap
