/*
 * Converts native file-name bytes to QString and back without loss. Valid UTF-8 sequences decode
 * as usual, and each byte outside one becomes a lone low-surrogate unit from U+DC80 to U+DCFF that
 * carries that byte. encodeFileName turns those units back into the raw bytes, and displayFileName
 * replaces them with U+FFFD for showing.
 */
#include "Platform/Desktop/FileNames.h"

namespace platform {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool isEscapedByte(char16_t unit)
{
    // Only bytes 0x80 to 0xFF are ever escaped, since a byte below 0x80 always decodes as itself;
    // for example, 0xFF becomes U+DCFF.
    return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF;
}

// The length of the valid UTF-8 sequence at `at` (shortest form, no surrogates, at most
// U+10FFFF), or 0.
int validSequence(const QByteArray& bytes, qsizetype at, char32_t& codePoint)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    int length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // Leads 0xC0, 0xC1 and 0xF5 upward, as well as stray continuation bytes, fall to the final
    // branch and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // This rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it gives 0 and
    // each byte is escaped alone.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

QString decodeFileName(const QByteArray& native)
{
    QString name;
    name.reserve(native.size());
    for (qsizetype at = 0; at < native.size();) {
        char32_t codePoint = 0;
        const int length = validSequence(native, at, codePoint);
        if (length == 0) {
            // For example, the bytes 66 FF give "f" followed by U+DCFF.
            name += QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(native[at])));
            ++at;
            continue;
        }
        name += QString::fromUcs4(&codePoint, 1);
        at += length;
    }
    return name;
}

QByteArray encodeFileName(const QString& name)
{
    QByteArray native;
    native.reserve(name.size());
    qsizetype start = 0;
    // at runs up to name.size(), so the last plain run is flushed after the loop's final step.
    for (qsizetype at = 0; at <= name.size(); ++at) {
        // A low surrogate after a high one is half of a pair, never an escaped byte.
        const bool escaped =
            at < name.size() && isEscapedByte(name[at].unicode()) && !(at > 0 && name[at - 1].isHighSurrogate());
        if (!escaped && at < name.size())
            continue;
        // Plain text is converted in runs between escaped units: "ab", then U+DCFF, then "c" gives
        // the UTF-8 of "ab", the byte 0xFF, then "c".
        native += QStringView(name).mid(start, at - start).toUtf8();
        if (escaped)
            native += static_cast<char>(name[at].unicode() - kEscapeBase);
        start = at + 1;
    }
    return native;
}

QString displayFileName(const QString& name)
{
    QString shown = name;
    for (qsizetype at = 0; at < shown.size(); ++at)
        if (isEscapedByte(shown[at].unicode()) && !(at > 0 && shown[at - 1].isHighSurrogate()))
            shown[at] = QChar::ReplacementCharacter;
    return shown;
}

}  // namespace platform
