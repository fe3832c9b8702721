#include "Lumacap/Foundation/QueryValue.h"

namespace lumacap {

// QUrlQuery cannot tell "id" from "id=", so the query is split here.
std::optional<QString> queryValue(const QString& name, const QUrl& url) {
    if (!url.isValid() || !url.hasQuery()) return std::nullopt;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString& item : query.split('&')) {
        const qsizetype eq = item.indexOf('=');
        const QString rawName = eq < 0 ? item : item.left(eq);
        if (QUrl::fromPercentEncoding(rawName.toUtf8()) != name) continue;
        if (eq < 0) return std::nullopt;
        return QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
    }
    return std::nullopt;
}

}  // namespace lumacap
