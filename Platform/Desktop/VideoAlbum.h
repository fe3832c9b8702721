// Saving a movie to the user's Videos folder, the desktop's photo album: a copy under a name that
// is free there (an existing file is never replaced), written under a temporary name and renamed
// once complete, so the folder never shows a half-written movie.
#pragma once

#include <QString>
#include <functional>

namespace platform {

struct VideoSaveResult {
    QString savedPath;  // the copy, when saved
    QString error;      // why not, when not
    bool saved() const { return !savedPath.isEmpty(); }
};

// Whether the Videos folder takes the file: a movie libavformat can read.
bool isVideoCompatibleWithVideosFolder(const QString& path);

// Copies `source` into `folder` (made when missing) as its own name, or "name (N).ext" when that
// is taken. Blocks while it copies; any failure leaves no file behind in `folder`.
VideoSaveResult copyVideoIntoFolder(const QString& source, const QString& folder);

// The same on a worker, with the result handed to `completion` on the main queue.
void saveVideoToFolder(const QString& source, const QString& folder,
                       std::function<void(const VideoSaveResult&)> completion);

}  // namespace platform
