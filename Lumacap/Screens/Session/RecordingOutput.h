// The movie file of a recording: the title as one file name inside the documents folder,
// created here and only here, so that a title never reaches outside the folder or over a file.
#pragma once

#include <QString>
#include <optional>

namespace lumacap {

// `folder` + "/" + `title` + ".MP4" when the title is one plain file name (not empty, not "." or
// "..", no "/", no control character, short enough for the file system); none otherwise.
[[nodiscard]] std::optional<QString> recordingPath(const QString& folder, const QString& title);

// Creates the file at `path`, empty and private to the user: 0 when made, otherwise the error
// number (EEXIST when a file of that name exists already).
[[nodiscard]] int createRecordingFile(const QString& path);

// Removes the file at `path` if it is still empty (a start that failed before writing).
void removeEmptyRecordingFile(const QString& path);

}  // namespace lumacap
