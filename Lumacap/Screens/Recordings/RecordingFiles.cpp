/*
 * Finds, orders and removes the recordings under the documents folder with POSIX calls. loadVideos
 * lists the top folder and hands each entry to fetchVideosWithPath. That function recurses into
 * folders up to kMaxFolderDepth and turns regular files with a listed video extension into
 * RecordingFile records carrying size and modification time. File names pass through the
 * platform's encode and decode functions at each system call. removeRecordingFile resolves both
 * folders with realpath before unlinking, so it removes only files whose real parent lies inside
 * the documents folder.
 */
#include "Lumacap/Screens/Recordings/RecordingFiles.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Desktop/FileNames.h"

namespace lumacap {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Entry names of a folder, "." and ".." left out; false when it cannot be listed.
bool listFolder(const QString& folder, QStringList& names) {
    // The unique_ptr calls closedir however the function returns.
    std::unique_ptr<DIR, DirCloser> dir(opendir(platform::encodeFileName(folder).constData()));
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        const QString name = platform::decodeFileName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) names << name;
    }
    return true;
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QDateTime dateOf(const struct timespec& time) {
    // Nanoseconds are cut to whole milliseconds: 5 s and 999999999 ns give 5999 ms.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(time.tv_sec) * 1000 + time.tv_nsec / 1000000);
}

// The folder with "." and ".." resolved and every link followed; empty when it does not exist.
QString resolvedFolder(const QString& folder) {
    char* resolved = realpath(platform::encodeFileName(folder).constData(), nullptr);
    if (!resolved) return {};
    QString result = platform::decodeFileName(resolved);
    free(resolved);
    return result;
}

}  // namespace

RecordingFile RecordingFile::fromPath(const QString& path) {
    RecordingFile file;
    file.path = path;
    // Without any '/', lastIndexOf gives -1, so the whole path becomes the name.
    file.fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = file.fileName.lastIndexOf(QLatin1Char('.'));
    // Without a dot the extension is just ".", which no entry of VIDEO_EXTENSIONS matches;
    // "clip.mov" gives ".mov".
    file.fileExtension = QLatin1Char('.') + (dot < 0 ? QString() : file.fileName.mid(dot + 1));
    file.url = QUrl::fromLocalFile(path);
    return file;
}

const QStringList& VIDEO_EXTENSIONS() {
    static const QStringList extensions = {
        ".MOV", ".MP4",  ".M1V", ".MP2", ".MPE", ".MPG",  ".MPEG", ".M4V", ".3GP", ".3GPP", ".3G2", ".3GPP2",
        ".MKV", ".WEBM", ".MTS", ".TS",  ".TP",  ".WMV",  ".ASF",  ".ASX", ".FLV", ".QT",   ".RM",  ".RMVB",
        ".VOB", ".DAT",  ".AVI", ".OGV", ".VIV", ".VIVO", ".WTV",  ".AVS", ".SWF", ".YUV",
    };
    return extensions;
}

bool isVideoFileExtension(const QString& extension) {
    return VIDEO_EXTENSIONS().contains(extension, Qt::CaseSensitive);
}

void fetchVideosWithPath(const QString& path, std::vector<RecordingFile>& videos, int depth) {
    if (path.isEmpty()) return;
    struct stat info {};
    // lstat: a link is looked at as itself, so a link to a folder is never walked into.
    if (lstat(platform::encodeFileName(path).constData(), &info) != 0) return;

    if (S_ISDIR(info.st_mode)) {
        // Top-level entries arrive at depth 1 and each folder level adds one. A folder reached at
        // depth 17 is not listed, but files at that depth are still taken.
        if (depth > kMaxFolderDepth) return;
        QStringList names;
        if (!listFolder(path, names)) return;
        for (const QString& name : names) fetchVideosWithPath(joined(path, name), videos, depth + 1);
        return;
    }
    if (!S_ISREG(info.st_mode)) return;

    RecordingFile file = RecordingFile::fromPath(path);
    if (file.fileName.isEmpty() || file.fileExtension.isEmpty()) return;
    // Upper-casing makes ".mov" and ".MOV" both match the case-sensitive lookup; the record keeps
    // the upper-cased form.
    file.fileExtension = file.fileExtension.toUpper();
    if (!isVideoFileExtension(file.fileExtension)) return;
    file.fileSize = static_cast<std::uint64_t>(info.st_size);
    file.modificationDate = dateOf(info.st_mtim);
    videos.push_back(std::move(file));
}

std::vector<RecordingFile> loadVideos(const QString& documentsFolder) {
    std::vector<RecordingFile> videos;
    QStringList names;
    if (documentsFolder.isEmpty() || !listFolder(documentsFolder, names)) return videos;
    for (const QString& name : names) fetchVideosWithPath(joined(documentsFolder, name), videos);
    sortNewestFirst(videos);
    return videos;
}

void sortNewestFirst(std::vector<RecordingFile>& videos) {
    std::sort(videos.begin(), videos.end(), [](const RecordingFile& a, const RecordingFile& b) {
        // Newer dates come first. The path tiebreak gives equal dates the same order on each load.
        if (a.modificationDate != b.modificationDate) return a.modificationDate > b.modificationDate;
        return a.path < b.path;
    });
}

bool removeRecordingFile(const QString& documentsFolder, const QString& path) {
    struct stat info {};
    // A symbolic link or folder gives false before any folder is resolved.
    if (lstat(platform::encodeFileName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const QString root = resolvedFolder(documentsFolder);
    // The parent is cut at the last '/', slash kept, so realpath resolves the folder the file sits
    // in and any links along its way.
    const QString parent = resolvedFolder(path.left(path.lastIndexOf(QLatin1Char('/')) + 1));
    if (root.isEmpty() || parent.isEmpty()) return false;
    // Appending "/" to the root makes "/docs2/a.mov" fail for root "/docs" while "/docs/sub/a.mov"
    // passes.
    if (parent != root && !parent.startsWith(joined(root, QString()))) return false;
    return unlink(platform::encodeFileName(path).constData()) == 0;
}

}  // namespace lumacap
