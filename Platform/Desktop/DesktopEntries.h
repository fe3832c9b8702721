// The installed applications as freedesktop desktop entries: the applications folders of
// $XDG_DATA_HOME and $XDG_DATA_DIRS in precedence order, desktop-file ids, localised names and
// the keys that decide whether this desktop shows an entry. Entries are outside input: they are
// read, never run.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

struct DesktopEntry {
    QString id;    // desktop-file id: the path under applications/ with "/" as "-", no ".desktop"
    QString name;  // localised Name, plain text
    QString icon;  // Icon: a theme name or an absolute path
    bool noDisplay = false;
    QStringList categories;
};

// The applications folders, highest precedence first (asked afresh from the environment).
QStringList applicationFolders();

// Every application entry this desktop shows, by id. The first folder that has an id decides
// for it: a Hidden entry there hides the copies below.
QList<DesktopEntry> installedDesktopEntries();

// The entry with that id; none for an id with "/" or "..", or one not shown.
std::optional<DesktopEntry> desktopEntryWithId(const QString& id);

}  // namespace platform
