// The movie file of a recording, owned here alone: the typed title made into one safe, free file
// name in the documents folder, the extension, and the file created here and only here, so that a
// title never reaches outside the folder or over a file.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "LumacapKit/RVRecorderOptions.h"

namespace lumacap {

// Room for the counters and the extension within a file name's bytes.
inline constexpr int kRecordingNameMaxBytes = 200;

// The extension of a recording's file, from the muxer's format table: ".MP4".
[[nodiscard]] QString recordingExtension();

// The title as one file name: path separators and control characters become "_", so do "." and
// ".." and a leading "." (which would hide the file); cut to kRecordingNameMaxBytes of UTF-8 at a
// character boundary. Blanks stay: they are characters the user typed.
[[nodiscard]] QString safeRecordingName(const QString& title);

// The free name for `title` in `folder` (an empty title takes `dateText`), with "_" and a counter
// added while the name is taken (the suffixes accumulate: abc, abc_1, abc_1_2...); something of
// any kind at the path, a dangling link included, takes the name. Empty when no free name fits
// a file name.
[[nodiscard]] QString freeRecordingName(const QString& folder, const QString& title, const QString& dateText);

// `folder` + "/" + `name` + the extension when `name` is one such safe name (not empty, nothing
// that safeRecordingName would replace, short enough for the file system); none otherwise.
[[nodiscard]] std::optional<QString> recordingPath(const QString& folder, const QString& name);

// Which file createRecordingFile made: the name may have been given to another file since.
struct RecordingFileId {
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates the file at `path` with the media kit's own call, empty and private to the user, and
// tells which file it is in `made`: 0 when made, otherwise the error number (EEXIST when something
// of that name exists already, a link included). `file` (may be null) receives the open file,
// which the recording writes through: whatever takes the name meanwhile is never written.
[[nodiscard]] int createRecordingFile(const QString& path, RecordingFileId& made,
                                      std::shared_ptr<const RVOutputDescriptor>* file = nullptr);

// Whether a recording's file can be made in `folder`: 0 when a file could be made there (it is
// removed again at once), otherwise the error number. Permissions alone do not tell (root, a
// read-only file system).
[[nodiscard]] int recordingFolderError(const QString& folder);

// Removes the recording's file at `path`, made by createRecordingFile as `made`, once its run has
// ended without writing a picture into it: empty, or holding only the sound track and the
// description, it is a movie with nothing to show. Only that file goes: whatever else has the
// name by then (a file renamed or put there meanwhile, a link) stays.
void discardRecordingFile(const QString& path, const RecordingFileId& made);

}  // namespace lumacap
