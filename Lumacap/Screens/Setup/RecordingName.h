// The name of a new recording's file in the documents folder: the typed title made into one safe
// file name, or the date when nothing was typed, with "_" and a counter added while the name is
// taken (the suffixes accumulate: abc, abc_1, abc_1_2...). The file is the name plus ".MP4".
#pragma once

#include <QString>

namespace lumacap {

inline constexpr const char* kRecordingExtension = ".MP4";
// Room for the counters and ".MP4" within a file name's 255 bytes.
inline constexpr int kRecordingNameMaxBytes = 200;

// The title as one file name: path separators and control characters become "_", so do "." and
// ".." and a leading "." (which would hide the file); cut to kRecordingNameMaxBytes of UTF-8 at a
// character boundary. Blanks stay: they are characters the user typed.
[[nodiscard]] QString safeRecordingName(const QString& title);

// The free name for `title` in `folder` (an empty title takes `dateText`); something of any kind
// at the path, a dangling link included, takes the name. Empty when no free name fits a file name.
[[nodiscard]] QString freeRecordingName(const QString& folder, const QString& title, const QString& dateText);

}  // namespace lumacap
