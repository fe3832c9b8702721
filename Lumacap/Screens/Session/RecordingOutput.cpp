/*
 * Turns a title into a movie path inside the folder, creates that file exclusively and owner-only,
 * and deletes it again if a failed start left it empty.
 */
#include "Lumacap/Screens/Session/RecordingOutput.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace lumacap {

namespace {

constexpr const char* kExtension = ".MP4";

bool isPlainFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    // Counts encoded bytes with the extension: a 252-byte title plus ".MP4" makes 256, over a 255
    // limit.
    return QFile::encodeName(name + QLatin1String(kExtension)).size() <= NAME_MAX;
}

}  // namespace

std::optional<QString> recordingPath(const QString& folder, const QString& title) {
    if (folder.isEmpty() || !isPlainFileName(title)) return std::nullopt;
    return folder + QLatin1Char('/') + title + QLatin1String(kExtension);
}

int createRecordingFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    do {
        // O_EXCL and O_NOFOLLOW fail rather than reuse an existing file or follow a link; EINTR
        // retries.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

void removeEmptyRecordingFile(const QString& path) {
    const QFileInfo info(path);
    // A link, or a file that already holds data, is left in place.
    if (info.isFile() && !info.isSymLink() && info.size() == 0) QFile::remove(path);
}

}  // namespace lumacap
