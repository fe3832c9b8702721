// Clock texts of durations and the date text of recording names; safe on any thread.
#pragma once

#include <QDateTime>
#include <QString>

namespace lumacap {

class TimeUtils {
public:
    TimeUtils() = delete;

    // Whole seconds as [H:]MM:SS ("00:" before the minutes below one hour when showHours);
    // a duration that is negative or not finite counts as 0.
    [[nodiscard]] static QString clockText(double seconds, bool showHours = false);
    [[nodiscard]] static QString clockTextFromMilliseconds(double milliseconds);
    // Now, in the system time zone: yyyy-MM-dd_HH-mm-ss (calendar year, ASCII digits).
    [[nodiscard]] static QString dateText();
    [[nodiscard]] static QString dateText(const QDateTime& when);
};

}  // namespace lumacap
