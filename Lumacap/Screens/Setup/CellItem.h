// One choice of a settings list: what the value picker shows, marks and hands back.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace lumacap {

struct CellItem {
    QString title;
    QString imageNamed;            // a bundle image; empty for none
    std::optional<QUrl> imageUrl;  // a remote image
    QString data;                  // the value as text
    qint64 intData = 0;            // the value as a number

    friend bool operator==(const CellItem&, const CellItem&) = default;
};

}  // namespace lumacap
