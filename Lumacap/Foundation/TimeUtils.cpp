#include "Lumacap/Foundation/TimeUtils.h"

#include <QLocale>
#include <cmath>

namespace lumacap {

namespace {

QString twoDigits(qint64 n) { return QString::number(n).rightJustified(2, '0'); }

}  // namespace

QString TimeUtils::clockText(double seconds, bool showHours) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto hours = static_cast<qint64>(std::trunc(seconds / 3600));
    const double rest = std::fmod(seconds, 3600);
    const auto minutes = static_cast<qint64>(std::trunc(rest / 60));
    const auto secs = static_cast<qint64>(std::trunc(std::fmod(rest, 60)));
    QString text;
    if (hours >= 1)
        text = QString::number(hours) + ":";
    else if (showHours)
        text = "00:";
    return text + twoDigits(minutes) + ":" + twoDigits(secs);
}

QString TimeUtils::clockTextFromMilliseconds(double milliseconds) { return clockText(milliseconds / 1000.0); }

// The calendar year ("yyyy"): the week-based year would name recordings of the last days of
// December after the next year.
QString TimeUtils::dateText(const QDateTime& when) {
    return QLocale::c().toString(when.toLocalTime(), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
}

QString TimeUtils::dateText() { return dateText(QDateTime::currentDateTime()); }

}  // namespace lumacap
