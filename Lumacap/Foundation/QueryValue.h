// One query parameter of a URL.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace lumacap {

// The value of the first query item named exactly `name` (case-sensitive): none when the URL is
// not valid, has no query or no such item, or the item has no "="; "" for "name=". Names and
// values are percent-decoded; "+" stays "+".
[[nodiscard]] std::optional<QString> queryValue(const QString& name, const QUrl& url);

}  // namespace lumacap
