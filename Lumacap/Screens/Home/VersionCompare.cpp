/*
 * Compares dotted version texts part by part: each side is trimmed and split at '.', and the
 * shorter list is padded with "0". The first unequal part decides. Digit parts are compared as
 * text by length, so no part is converted to an integer or can overflow.
 */
#include "Lumacap/Screens/Home/VersionCompare.h"

#include <QStringList>
#include <algorithm>

namespace lumacap {

namespace {

bool allDigits(const QString& part) {
    return !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length: fewer digits (after leading zeros) is smaller, else digit by digit.
int compareNumbers(QString a, QString b) {
    while (a.size() > 1 && a.front() == '0') a.remove(0, 1);
    while (b.size() > 1 && b.front() == '0') b.remove(0, 1);
    // With leading zeros gone, the longer number is larger: "10" against "9" gives 1, and "007"
    // against "7" reaches the text compare as "7" and "7".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

}  // namespace

int compareVersions(const QString& a, const QString& b) {
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        // An empty part, as in "1..2", counts as "0" like a missing one.
        const QString x = i < left.size() && !left[i].isEmpty() ? left[i] : QStringLiteral("0");
        const QString y = i < right.size() && !right[i].isEmpty() ? right[i] : QStringLiteral("0");
        const int order = allDigits(x) && allDigits(y) ? compareNumbers(x, y) : x.compare(y);
        // QString::compare may return any magnitude; it is folded to -1 or 1.
        if (order != 0) return order < 0 ? -1 : 1;
    }
    return 0;
}

}  // namespace lumacap
