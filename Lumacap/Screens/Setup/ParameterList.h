// The bundle list "Parameters": the allowed values of the set-up screens' settings, one row per
// setting with its title, key, default value and choices.
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <vector>

#include "Lumacap/Screens/Setup/CellItem.h"

namespace lumacap {

struct DataParameter {
    QString title;
    QString key;
    qint64 defaultValue = 0;
    std::vector<CellItem> items;

    // The default choice's label: the first item carrying the default value, or empty.
    [[nodiscard]] QString defaultLabel() const;
    // The first item carrying `value`, or none.
    [[nodiscard]] const CellItem* itemWithValue(qint64 value) const;
};

using ParameterList = std::map<QString, DataParameter>;

struct ParameterListResult {
    ParameterList rows;
    QString error;  // empty when the list was taken
};

// Reads a property list (XML or binary). The screens index every row's arrays side by side, so
// a list of another shape is refused as a whole: no rows and one sentence saying why. A later
// row with the same key replaces the earlier one.
[[nodiscard]] ParameterListResult parseParameterList(const QByteArray& plist);

// The bundle's "Parameters"; a missing or refused list gives no rows after one error line.
[[nodiscard]] ParameterList loadBundleParameterList();

}  // namespace lumacap
