#include "Lumacap/Screens/Setup/RecordingName.h"

#include <QFileInfo>

namespace lumacap {

namespace {

constexpr int kFileNameMaxBytes = 255;

bool isUnsafe(QChar c) {
    return c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// Taken: a file, a folder, or a link (even one that leads nowhere) already has the path.
bool isTaken(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

int utf8Length(const QString& text) { return static_cast<int>(text.toUtf8().size()); }

}  // namespace

QString safeRecordingName(const QString& title) {
    QString name;
    name.reserve(title.size());
    for (QChar c : title) name += isUnsafe(c) ? QChar(u'_') : c;
    if (name.startsWith(u'.')) name[0] = u'_';  // also makes "." and ".." plain names
    // Cut whole characters (a surrogate pair stays together) until the UTF-8 form fits.
    while (utf8Length(name) > kRecordingNameMaxBytes) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    return name;
}

QString freeRecordingName(const QString& folder, const QString& title, const QString& dateText) {
    // A date name gets the counter too: the same second twice (or the hour that repeats when the
    // clocks go back) would otherwise overwrite a recording.
    QString name = safeRecordingName(title.isEmpty() ? dateText : title);
    if (name.isEmpty()) return {};
    const QString prefix = folder.isEmpty() ? QStringLiteral("/") : folder + u'/';
    const int extensionBytes = static_cast<int>(qstrlen(kRecordingExtension));
    for (int idx = 1; isTaken(prefix + name + QString::fromLatin1(kRecordingExtension)); ++idx) {
        name += u'_' + QString::number(idx);
        if (utf8Length(name) + extensionBytes > kFileNameMaxBytes) return {};
    }
    return name;
}

}  // namespace lumacap
