/*
 * Collects the applications this desktop shows from the .desktop files in the XDG applications
 * folders. installedDesktopEntries walks the folders in precedence order and derives each file's
 * desktop-file id; the first file found with an id decides it, so later copies are ignored even
 * when that first file was rejected. readEntry parses only the leading [Desktop Entry] group into
 * raw strings, then filters on Type, Hidden, OnlyShowIn/NotShowIn and TryExec before taking the
 * localised Name and Icon. Nothing is cached: every call reads the environment and the files
 * again.
 */
#include "Platform/Desktop/DesktopEntries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <algorithm>

namespace platform {

namespace {

constexpr qint64 kMaxEntrySize = 256 * 1024;  // an entry is a few lines; refuse anything huge
// Its length is chopped off each relative path to form the id.
const QString kSuffix = QStringLiteral(".desktop");

// A relative or empty path gives an empty string, which callers skip; cleanPath folds "//" and
// trailing slashes, so equal folders compare equal when duplicates are removed.
QString absoluteFolder(const QString& path)
{
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
}

// The keys of the [Desktop Entry] group, raw (unescaped), first occurrence of each.
QHash<QString, QString> readMainGroup(const QString& path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    // A file over the limit or one that cannot be opened yields no keys, which readEntry then
    // rejects for lacking Type=Application.
    if (file.size() > kMaxEntrySize || !file.open(QIODevice::ReadOnly))
        return keys;
    // The read is capped as well, in case the file grew after its size was checked.
    const QByteArray data = file.read(kMaxEntrySize);
    // inMain starts false, so keys before any group header are ignored.
    bool inMain = false;
    bool seenGroup = false;
    for (const QByteArray& rawLine : data.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // The main group must come first; every other group is of no use here.
            inMain = !seenGroup && line == QStringLiteral("[Desktop Entry]");
            seenGroup = true;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // eq <= 0 also rejects a line that starts with "=", since it has no key.
        if (!inMain || eq <= 0)
            continue;  // malformed lines are skipped
        const QString key = line.left(eq).trimmed();
        // A duplicated key keeps its first value.
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    return keys;
}

// Handles \s, \n, \t, \r and \\; any other escape is kept as written, and a trailing backslash
// stays. For example, "a\sb" gives "a b", while "a\qb" stays "a\qb".
QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        case '\\': out += u'\\'; break;
        default:
            out += c;
            out += next;
            break;
        }
    }
    return out;
}

// Splits on each ";" not preceded by a backslash; "\;" becomes a literal ";" in the item. For
// example, "A\;B;C;" gives ["A;B", "C"], and "A;;B" keeps an empty middle item.
QStringList splitList(const QString& value)
{
    QStringList items;
    QString item;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) == u'\\' && i + 1 < value.size() && value.at(i + 1) == u';') {
            item += u';';
            ++i;
        } else if (value.at(i) == u';') {
            items << unescape(item);
            item.clear();
        } else {
            item += value.at(i);
        }
    }
    // Only a non-empty last item is kept, so a trailing ";" adds nothing and an empty value gives
    // an empty list.
    if (!item.isEmpty())
        items << unescape(item);
    return items;
}

bool isTrue(const QHash<QString, QString>& keys, const QString& key)
{
    // Only the exact lowercase "true" counts; a missing key is false.
    return keys.value(key) == QStringLiteral("true");
}

// The locale keys to try for a localised value, best first ("de_DE@euro": de_DE@euro, de_DE,
// de@euro, de), from the message locale of the environment.
QStringList localeSuffixes()
{
    QString locale;
    // The first non-empty variable of LC_ALL, LC_MESSAGES and LANG wins.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = qEnvironmentVariable(var);
        if (!locale.isEmpty())
            break;
    }
    const qsizetype at = locale.indexOf(u'@');
    const QString modifier = at >= 0 ? locale.mid(at + 1) : QString();
    QString base = at >= 0 ? locale.left(at) : locale;
    // The codeset after "." is dropped: "de_DE.UTF-8@euro" gives base "de_DE" and modifier "euro".
    base = base.left(base.indexOf(u'.') >= 0 ? base.indexOf(u'.') : base.size());
    const qsizetype underscore = base.indexOf(u'_');
    const QString lang = underscore >= 0 ? base.left(underscore) : base;
    const QString country = underscore >= 0 ? base.mid(underscore + 1) : QString();
    // An unset locale, C or POSIX gives no suffixes, so only the plain key is used.
    if (lang.isEmpty() || lang == QStringLiteral("C") || lang == QStringLiteral("POSIX"))
        return {};
    QStringList suffixes;
    if (!country.isEmpty() && !modifier.isEmpty())
        suffixes << lang + u'_' + country + u'@' + modifier;
    if (!country.isEmpty())
        suffixes << lang + u'_' + country;
    if (!modifier.isEmpty())
        suffixes << lang + u'@' + modifier;
    suffixes << lang;
    return suffixes;
}

// Tries Key[suffix] for each suffix in order, then the plain Key; whichever is found is unescaped,
// and a missing key gives an empty string.
QString localised(const QHash<QString, QString>& keys, const QString& key, const QStringList& suffixes)
{
    for (const QString& suffix : suffixes) {
        const auto found = keys.constFind(key + u'[' + suffix + u']');
        if (found != keys.constEnd())
            return unescape(*found);
    }
    return unescape(keys.value(key));
}

bool programExists(const QString& program)
{
    // An absolute TryExec must be an executable regular file; a bare name is searched for on the
    // PATH.
    if (QDir::isAbsolutePath(program)) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// With OnlyShowIn present, one of the current desktop names must be listed there; any name listed
// in NotShowIn hides the entry. With no current desktop set, an entry carrying OnlyShowIn is
// hidden and NotShowIn has no effect.
bool shownOnThisDesktop(const QHash<QString, QString>& keys, const QStringList& desktops)
{
    const auto anyOf = [&](const QString& key) {
        const QStringList listed = splitList(keys.value(key));
        return std::any_of(desktops.begin(), desktops.end(), [&](const QString& d) { return listed.contains(d); });
    };
    if (keys.contains(QStringLiteral("OnlyShowIn")) && !anyOf(QStringLiteral("OnlyShowIn")))
        return false;
    return !anyOf(QStringLiteral("NotShowIn"));
}

// The entry of one file when this desktop shows it as an application.
std::optional<DesktopEntry> readEntry(const QString& path, const QString& id, const QStringList& suffixes,
                                      const QStringList& desktops)
{
    // The checks are ordered from cheapest to costliest, so the PATH search runs only for entries
    // that pass every key check.
    const QHash<QString, QString> keys = readMainGroup(path);
    if (keys.value(QStringLiteral("Type")) != QStringLiteral("Application"))
        return std::nullopt;
    if (isTrue(keys, QStringLiteral("Hidden")))
        return std::nullopt;
    if (!shownOnThisDesktop(keys, desktops))
        return std::nullopt;
    const QString tryExec = unescape(keys.value(QStringLiteral("TryExec")));
    if (!tryExec.isEmpty() && !programExists(tryExec))
        return std::nullopt;
    DesktopEntry entry;
    entry.id = id;
    entry.name = localised(keys, QStringLiteral("Name"), suffixes);
    // An entry with no Name in any form is rejected.
    if (entry.name.isEmpty())
        return std::nullopt;
    entry.icon = localised(keys, QStringLiteral("Icon"), suffixes);
    entry.noDisplay = isTrue(keys, QStringLiteral("NoDisplay"));
    entry.categories = splitList(keys.value(QStringLiteral("Categories")));
    return entry;
}

}  // namespace

// With XDG_DATA_HOME unset or relative, ~/.local/share is used; with XDG_DATA_DIRS unset,
// /usr/local/share then /usr/share. For example, XDG_DATA_DIRS "/opt/x:rel:/usr/share" gives the
// home folder, then /opt/x/applications, then /usr/share/applications.
QStringList applicationFolders()
{
    QString dataHome = absoluteFolder(qEnvironmentVariable("XDG_DATA_HOME"));
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList folders{dataHome + QStringLiteral("/applications")};
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        const QString folder = absoluteFolder(dir);
        if (!folder.isEmpty())
            folders << folder + QStringLiteral("/applications");
    }
    // removeDuplicates keeps the first occurrence, so precedence order survives.
    folders.removeDuplicates();
    return folders;
}

QList<DesktopEntry> installedDesktopEntries()
{
    const QStringList suffixes = localeSuffixes();
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    QSet<QString> decided;
    QList<DesktopEntry> entries;
    for (const QString& folder : applicationFolders()) {
        const QDir root(folder);
        QStringList files;
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        // Within one folder, paths in sorted order decide between files that map to the same id:
        // "a-b.desktop" sorts before "a/b.desktop" because "-" is below "/", so it is read and the
        // other is skipped.
        files.sort();
        for (const QString& file : files) {
            // For example, applications/kde/foo.desktop gives the id "kde-foo".
            QString id = root.relativeFilePath(file);
            id.chop(kSuffix.size());
            id.replace(u'/', u'-');
            if (decided.contains(id))
                continue;
            // The id is recorded before the file is read, so a rejected file, such as a Hidden
            // one, still blocks every copy in lower folders.
            decided.insert(id);
            if (auto entry = readEntry(file, id, suffixes, desktops))
                entries << *entry;
        }
    }
    // The result is ordered by id, not by folder.
    std::sort(entries.begin(), entries.end(), [](const DesktopEntry& a, const DesktopEntry& b) { return a.id < b.id; });
    return entries;
}

std::optional<DesktopEntry> desktopEntryWithId(const QString& id)
{
    // An id with "/" or ".." is refused before any folder is scanned; any other id costs a full
    // rescan of every folder.
    if (id.isEmpty() || id.contains(u'/') || id.contains(QStringLiteral("..")))
        return std::nullopt;
    for (DesktopEntry& entry : installedDesktopEntries()) {
        if (entry.id == id)
            return std::move(entry);
    }
    return std::nullopt;
}

}  // namespace platform
