/*
 * Finds the app's private documents folder under the generic data location and creates it,
 * owner-only, on first use; the videos folder is the movies location as reported.
 */
#include "Platform/Desktop/AppFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace platform {

QString documentsFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return {};
    const QString folder = data + QStringLiteral("/lumacap/Documents");
    if (!QDir(folder).exists()) {
        if (!QDir().mkpath(folder))
            return {};
        // Permissions are set only on a folder made just now; a folder that already exists keeps
        // its own.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return folder;
}

QString videosFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
}

}  // namespace platform
