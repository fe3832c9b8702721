/*
 * Turns the header's key tables into accessors. Static texts are looked up once and kept in
 * function-local statics. Formatted texts look up their format on every call, falling back to the
 * English constant, and then fill it through formatText. storyboardText uses the same translation
 * lookup but has no English fallback.
 */
#include "Lumacap/Foundation/Localized.h"

#include <QCoreApplication>

namespace lumacap {

namespace {

// The translations' context: the app's one string table.
constexpr const char* kTable = "Localized";

// QCoreApplication::translate returns its source text when no translation exists, so an
// untranslated key comes back equal to itself.
QString translated(const QString& key) { return QCoreApplication::translate(kTable, key.toUtf8().constData()); }

// Translates the format by key, falls back to the English format, then fills in the arguments.
QString formatted(const char* key, const char* english, const QStringList& arguments) {
    return formatText(Localized::lookup(QString::fromLatin1(key), QString::fromUtf8(english)), arguments);
}

}  // namespace

// Only an answer equal to the key means "untranslated"; an empty translation is returned as it is.
QString Localized::lookup(const QString& key, const QString& english) {
    const QString answer = translated(key);
    return answer == key ? english : answer;
}

// Each text is fetched once per process; a translator installed after the first call does not
// change a text already fetched.
#define LUMACAP_DEFINE_TEXT(key, english)                                                     \
    const QString& Localized::key() {                                                         \
        static const QString text = lookup(QStringLiteral(#key), QString::fromUtf8(english)); \
        return text;                                                                          \
    }
LUMACAP_ALL_TEXTS(LUMACAP_DEFINE_TEXT)
#undef LUMACAP_DEFINE_TEXT

// One English format per formatted text, from the table in the header.
#define LUMACAP_FORMAT_CONSTANT(key, english) constexpr const char* k_##key = english;
namespace {
// k_<key> holds each English format; the hand-written accessors below use the LOCALIZED and
// SESSION constants.
LUMACAP_LOCALIZED_FORMATS(LUMACAP_FORMAT_CONSTANT)
LUMACAP_APP_FORMATS(LUMACAP_FORMAT_CONSTANT)
LUMACAP_SIGN_IN_FORMATS(LUMACAP_FORMAT_CONSTANT)
LUMACAP_SESSION_FORMATS(LUMACAP_FORMAT_CONSTANT)
LUMACAP_CONFIG_FORMATS(LUMACAP_FORMAT_CONSTANT)
}  // namespace
#undef LUMACAP_FORMAT_CONSTANT

// Formats whose argument counts differ from one are written out by hand, one argument per "%@" in
// order.
QString Localized::broadcast_game_search_tip(const QString& search) {
    return formatted("broadcast_game_search_tip", k_broadcast_game_search_tip, {search});
}

QString Localized::broadcast_share_text(const QString& game, const QString& link) {
    return formatted("broadcast_share_text", k_broadcast_share_text, {game, link});
}

QString Localized::notification_received_gift(const QString& userName, const QString& gift) {
    return formatted("notification_received_gift", k_notification_received_gift, {userName, gift});
}

QString Localized::donate_ravocash(const QString& first, const QString& second) {
    return formatted("donate_ravocash", k_donate_ravocash, {first, second});
}

QString Localized::airplay_record_guide_description(const QString& receiverName) {
    return formatted("airplay_record_guide_description", k_airplay_record_guide_description, {receiverName});
}

#define LUMACAP_DEFINE_FORMAT(key, english) \
    QString Localized::key(const QString& argument) { return formatted(#key, k_##key, {argument}); }
// Every one-argument format of the app and sign-in tables gets an accessor taking one argument.
LUMACAP_APP_FORMATS(LUMACAP_DEFINE_FORMAT)
LUMACAP_SIGN_IN_FORMATS(LUMACAP_DEFINE_FORMAT)
#undef LUMACAP_DEFINE_FORMAT

#define LUMACAP_DEFINE_CONFIG_FORMAT(key, english) \
    QString Localized::key(const QStringList& arguments) { return formatted(#key, k_##key, arguments); }
LUMACAP_CONFIG_FORMATS(LUMACAP_DEFINE_CONFIG_FORMAT)
#undef LUMACAP_DEFINE_CONFIG_FORMAT

QString Localized::session_file_not_made(const QString& folder, const QString& reason) {
    // The folder fills the first "%@", the reason the second.
    return formatted("session_file_not_made", k_session_file_not_made, {folder, reason});
}

// Unlike lookup there is no English fallback: an empty or untranslated key gives none.
std::optional<QString> Localized::storyboardText(const QString& key) {
    if (key.isEmpty()) return std::nullopt;
    const QString answer = translated(key);
    if (answer == key) return std::nullopt;
    return answer;
}

// Walks the format once, copying characters and replacing placeholders. Example: "%1$@ holds…
// chmod 600 %1$@." with {"/a"} puts "/a" in both places, and "%@ more messages" with {"3"} gives
// "3 more messages".
QString formatText(const QString& format, const QStringList& arguments) {
    QString out;
    out.reserve(format.size() + 16 * arguments.size());
    // Index of the argument the next plain "%@" takes; positional "%N$@" does not advance it.
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A '%' that is the last character is copied as it is.
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // When the arguments run out, "%@" becomes empty but is still consumed.
        if (format[i + 1] == '@') {
            if (next < arguments.size()) out += arguments[next];
            ++next;
            ++i;
            continue;
        }
        // "%N$@": the N-th argument, counted from 1.
        qsizetype j = i + 1;
        while (j < format.size() && format[j].isDigit()) ++j;
        // Needs at least one digit followed by "$@"; "%2" or "%2$x" does not match.
        if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
            // A digit run too long for 64 bits reads as 0; then nothing is inserted, though the
            // placeholder is still consumed.
            const qsizetype n = format.mid(i + 1, j - i - 1).toLongLong();
            if (n >= 1 && n <= arguments.size()) out += arguments[n - 1];
            i = j + 1;
            continue;
        }
        // The lone '%' is copied, and the characters after it are copied by the following turns.
        out += c;
    }
    return out;
}

}  // namespace lumacap
