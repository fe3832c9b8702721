// What the app asks of a movie file (its playing time, whether it is a movie), read with
// libavformat: the stand-in for the platform's movie asset.
#pragma once

#include <QString>
#include <optional>

namespace platform {

// The playing time in seconds; none when the file cannot be read as a movie or gives no finite
// duration. Opens local files only.
std::optional<double> movieDurationSeconds(const QString& path);

// True when libavformat opens the file as a movie with at least one video or sound stream: what
// the Videos folder takes as a recording.
bool isCompatibleMovie(const QString& path);

}  // namespace platform
