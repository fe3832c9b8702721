/*
 * Implements StringUtils' static helpers on top of Qt: random numbers from the global generator,
 * number and count texts, compact JSON, clamped and grapheme-aware substrings, and Base64 of UTF-8
 * text. None of them keeps state.
 */
#include "Lumacap/Foundation/StringUtils.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <cmath>

namespace lumacap {

bool StringUtils::isEmpty(const std::optional<QString>& text) { return !text || text->isEmpty(); }

bool StringUtils::isNotEmpty(const std::optional<QString>& text) { return !isEmpty(text); }

uint32_t StringUtils::random(uint32_t min, uint32_t max) {
    if (min >= max) return min;
    // bounded(n) gives a value in [0, n), so random(5, 8) yields 5, 6 or 7; the check above avoids
    // calling bounded with zero.
    return min + QRandomGenerator::global()->bounded(max - min);
}

QString StringUtils::numberText(double x) {
    // 'g' with 15 digits drops trailing zeros, and QString::number ignores the locale; "1e+20"
    // already has an 'e', and the isfinite check keeps ".0" off "inf" and "nan".
    QString text = QString::number(x, 'g', 15);
    if (!text.contains('.') && !text.contains('e') && std::isfinite(x)) text += ".0";
    return text;
}

QString StringUtils::abbreviatedCount(double n) {
    if (std::isnan(n) || n >= 1e12) return "INF";
    // Below 10^4 the whole part is shown, cut toward zero, so 9999.9 gives "9999"; negative counts
    // land here too.
    if (n < 1e4) return QString::number(static_cast<qint64>(std::trunc(n)));
    // The quotient's number text, cut (never rounded) to its first characters, then the unit.
    const struct {
        double below;
        double divisor;
        qsizetype keep;
        const char* unit;
    } ranges[] = {
        {1e5, 1e3, 4, "K"}, {1e6, 1e3, 3, "K"},  {1e8, 1e6, 4, "M"},
        {1e9, 1e6, 3, "M"}, {1e11, 1e9, 4, "B"}, {1e12, 1e9, 3, "B"},
    };
    for (const auto& range : ranges)
        if (n < range.below) return numberText(n / range.divisor).left(range.keep) + range.unit;
    return "INF";
}

QString StringUtils::toNSString(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

QString StringUtils::jsonText(const QVariant& object) {
    const QJsonDocument document = QJsonDocument::fromVariant(object);
    // Null for a variant that is not a map or a list, such as a plain string, so the result is "".
    if (document.isNull()) return {};
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

QString StringUtils::substring(const QString& text, qsizetype start, qsizetype end) {
    start = std::clamp<qsizetype>(start, 0, text.size());
    // end is clamped to at least start, so substring("abc", 2, 1) gives "" instead of a negative
    // length.
    end = std::clamp<qsizetype>(end, start, text.size());
    return text.mid(start, end - start);
}

QString StringUtils::substring(const QString& text, qsizetype start) { return substring(text, start, text.size()); }

QString StringUtils::substringFromCharacter(const QString& text, qsizetype n) {
    if (n <= 0) return text;
    // Each toNextBoundary call moves one grapheme cluster; with exactly n clusters the result is
    // "", and with fewer the finder returns -1 and the result is empty too.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (qsizetype i = 0; i < n; ++i) {
        position = finder.toNextBoundary();
        if (position < 0) return {};
    }
    return text.mid(position);
}

QString StringUtils::prefix(const QString& text, const QString& separator) {
    const qsizetype at = text.indexOf(separator);
    return at < 0 ? text : text.left(at);
}

QString StringUtils::replace(const QString& text, const QString& target, const QString& replacement) {
    // An empty target would match between every pair of characters, so the text is returned
    // unchanged.
    if (target.isEmpty()) return text;
    QString out = text;
    return out.replace(target, replacement, Qt::CaseSensitive);
}

QString StringUtils::base64Encoded(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

std::optional<QString> StringUtils::base64Decoded(const QString& text) {
    // The abort option rejects any non-Base64 character instead of skipping it; toLatin1 turns a
    // non-Latin-1 character into '?', which then fails too.
    const auto bytes = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) return std::nullopt;
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString decoded = decoder(*bytes);
    // Bytes that are valid Base64 but not valid UTF-8 also give none.
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

QString StringUtils::trimmed(const QString& text) { return text.trimmed(); }

}  // namespace lumacap
