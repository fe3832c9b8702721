// Small stateless text operations; safe on any thread.
#pragma once

#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>

namespace lumacap {

class StringUtils {
public:
    StringUtils() = delete;

    [[nodiscard]] static bool isEmpty(const std::optional<QString>& text);
    [[nodiscard]] static bool isNotEmpty(const std::optional<QString>& text);
    // Uniform in [min, max); min when min >= max.
    [[nodiscard]] static uint32_t random(uint32_t min, uint32_t max);
    // 9999, 12.3K, 123K, 1.23M, 123M, 1.23B ... "INF" from 10^12 on and for a non-number.
    [[nodiscard]] static QString abbreviatedCount(double count);
    // The text up to its first NUL character.
    [[nodiscard]] static QString toNSString(const QString& text);
    // Compact JSON of a map or list of JSON values; "" for anything else.
    [[nodiscard]] static QString jsonText(const QVariant& object);

    // Positions count UTF-16 units; out-of-range positions are clamped.
    [[nodiscard]] static QString substring(const QString& text, qsizetype start, qsizetype end);
    [[nodiscard]] static QString substring(const QString& text, qsizetype start);
    // From the n-th user-perceived character (grapheme cluster), counted from 0.
    [[nodiscard]] static QString substringFromCharacter(const QString& text, qsizetype n);
    // The text before the first `separator`, or all of it.
    [[nodiscard]] static QString prefix(const QString& text, const QString& separator);
    [[nodiscard]] static QString replace(const QString& text, const QString& target, const QString& replacement);
    [[nodiscard]] static QString base64Encoded(const QString& text);
    // None when the text is not Base64 of UTF-8 text.
    [[nodiscard]] static std::optional<QString> base64Decoded(const QString& text);
    [[nodiscard]] static QString trimmed(const QString& text);

    // x as "%.15g" in the C locale, with ".0" added to a whole number ("10.0", "12.345").
    [[nodiscard]] static QString numberText(double x);
};

}  // namespace lumacap
