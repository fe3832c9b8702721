/*
 * Turns the bundle's property list into settings keyed by each row's "key". stringOf, integerOf
 * and arrayOf read one node of an expected type and give none for an absent node or one of another
 * type. parseParameterList walks the root array and stops at the first bad row, returning no rows
 * and a sentence that names that row. loadBundleParameterList finds the file, reads it, hands the
 * bytes to the parser and logs a warning on any failure. The DataParameter lookups scan a row's
 * items in order.
 */
#include "Lumacap/Screens/Setup/ParameterList.h"

#include <QFile>
#include <QtGlobal>
#include <limits>
#include <memory>

#include "Lumacap/Screens/Setup/SetupLog.h"
#include "Lumacap/UI/BundleResources.h"
#include "Platform/Core/PlistPtr.h"

namespace lumacap {

namespace {

// Gives none for an absent or non-string node. A null text from libplist becomes an empty QString,
// and the copy libplist allocated is freed once it has been converted.
std::optional<QString> stringOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    QString value = QString::fromUtf8(text ? text : "");
    free(text);
    return value;
}

std::optional<qint64> integerOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    // libplist 2.2 keeps integers as unsigned 64 bits; negative values come back two's complement.
    uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    // The cast restores the sign of a stored negative: a raw value of 2^64−1 reads as −1.
    return static_cast<qint64>(raw);
}

// The entries of an array node, each read by `read`; none when any entry is of another type.
template <class T, class Read>
std::optional<std::vector<T>> arrayOf(plist_t node, Read read) {
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    std::vector<T> values;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        auto value = read(plist_array_get_item(node, i));
        // A null item from plist_array_get_item also stops the read here, because both readers
        // reject a null node.
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

}  // namespace

QString DataParameter::defaultLabel() const {
    // The label comes from itemWithValue. With item values {0, 1, 1} and a default of 1, it is the
    // second item's title.
    const CellItem* item = itemWithValue(defaultValue);
    return item ? item->title : QString();
}

const CellItem* DataParameter::itemWithValue(qint64 value) const {
    // This is a linear scan where the first match wins. A later item with the same value can never
    // be found by value.
    for (const CellItem& item : items)
        if (item.intData == value) return &item;
    return nullptr;
}

ParameterListResult parseParameterList(const QByteArray& bytes) {
    // The size is cast to uint32_t below, so input longer than int32 max is refused before it is
    // parsed.
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<int32_t>::max()) return {{}, "the list is empty"};
    // parsed starts null, so a parse that fails leaves it null and the type check below refuses
    // it.
    plist_t parsed = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
    const PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY) return {{}, "the list is not an array"};

    ParameterList rows;
    const uint32_t count = plist_array_get_size(root.get());
    for (uint32_t index = 0; index < count; ++index) {
        const plist_t row = plist_array_get_item(root.get(), index);
        // Rows are counted from 0, so the third row's errors begin "row 2: ".
        const QString where = QStringLiteral("row %1: ").arg(index);
        if (plist_get_node_type(row) != PLIST_DICT) return {{}, where + "not a dictionary"};
        const auto title = stringOf(plist_dict_get_item(row, "title"));
        const auto key = stringOf(plist_dict_get_item(row, "key"));
        const auto defaultValue = integerOf(plist_dict_get_item(row, "DefaultValue"));
        const auto titles = arrayOf<QString>(plist_dict_get_item(row, "Titles"), stringOf);
        const auto values = arrayOf<qint64>(plist_dict_get_item(row, "Values"), integerOf);
        // All five keys are required with these types. DefaultValue and every entry of Values must
        // be unsigned-integer nodes, because integerOf reads only those.
        if (!title || !key || !defaultValue || !titles || !values)
            return {
                {},
                where + "\"title\", \"key\", \"DefaultValue\", \"Titles\" or \"Values\" missing or of another type"};
        // Each item pairs Titles[i] with Values[i], so the two arrays must have the same length.
        if (values->size() != titles->size()) return {{}, where + "\"Values\" and \"Titles\" differ in length"};
        std::optional<std::vector<QString>> images;
        // Images is optional. When present, it must hold only strings, one per title.
        if (const plist_t node = plist_dict_get_item(row, "Images")) {
            images = arrayOf<QString>(node, stringOf);
            if (!images) return {{}, where + "\"Images\" is not a list of texts"};
            if (images->size() != titles->size()) return {{}, where + "\"Images\" and \"Titles\" differ in length"};
        }
        DataParameter parameter{*title, *key, *defaultValue, {}};
        // Each item takes the title, the image name (empty without Images) and the value found at
        // the same index.
        for (size_t i = 0; i < titles->size(); ++i)
            parameter.items.push_back(
                CellItem{(*titles)[i], images ? (*images)[i] : QString(), std::nullopt, QString(), (*values)[i]});
        // rows is a std::map, so it is ordered by key rather than by the list's order.
        rows[*key] = std::move(parameter);
    }
    return {std::move(rows), {}};
}

ParameterList loadBundleParameterList() {
    const QString path = bundlePathForResource(QStringLiteral("Parameters"), QStringLiteral("plist"));
    QFile file(path);
    // An empty path from bundlePathForResource and a file that cannot be opened both give no rows.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSetup, "Parameters: the bundle has no readable list; the settings keep their built-in defaults");
        return {};
    }
    ParameterListResult result = parseParameterList(file.readAll());
    if (!result.error.isEmpty())
        qCWarning(lcSetup, "Parameters: list refused (%s); the settings keep their built-in defaults",
                  qPrintable(result.error));
    // Every error return in parseParameterList carries empty rows, so a refused list returns an
    // empty map here.
    return std::move(result.rows);
}

}  // namespace lumacap
