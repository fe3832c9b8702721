// The recordings below the app's documents folder: what one row knows of its file, the scan that
// finds them, their order and the removal of one of them.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <vector>

namespace lumacap {

// One row of the recordings list (the screen calls it `File`).
struct RecordingFile {
    QString fileExtension;  // "." and the extension, case kept; "." when there is none
    QString fileName;       // last path component, extension included
    QString path;           // where the scan found it
    // `assert`, the slot for an opened movie asset, has no use here: durations are read by path.
    QUrl url;
    std::uint64_t fileSize = 0;
    QDateTime modificationDate = QDateTime::currentDateTime();

    // The record of `path` before its attributes are read.
    static RecordingFile fromPath(const QString& path);
};

// The 34 extensions the list shows, upper case with the dot, in their fixed order.
const QStringList& VIDEO_EXTENSIONS();

// Exact, case-sensitive: callers upper-case first.
bool isVideoFileExtension(const QString& extension);

// Folders below the documents folder deeper than this are not scanned.
inline constexpr int kMaxFolderDepth = 16;

// Scans one entry of the documents folder (a file, or a folder walked down to kMaxFolderDepth)
// and appends the recordings found. Symbolic links are never followed and never listed, and only
// regular files become rows: the list stays inside the app's own folder.
void fetchVideosWithPath(const QString& path, std::vector<RecordingFile>& videos, int depth = 1);

// Every recording below `documentsFolder`, newest first (equal dates by path). A folder that
// cannot be listed gives nothing.
std::vector<RecordingFile> loadVideos(const QString& documentsFolder);

// Newest first; equal dates keep a fixed order (by path).
void sortNewestFirst(std::vector<RecordingFile>& videos);

// Removes the recording at `path` when it is a regular file below `documentsFolder`; nothing
// else (a folder, a link, a file elsewhere) is ever removed. False when nothing was removed.
[[nodiscard]] bool removeRecordingFile(const QString& documentsFolder, const QString& path);

}  // namespace lumacap
