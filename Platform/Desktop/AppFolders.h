// The app's folders on the desktop: its private documents folder, where recordings are written,
// and the user's Videos folder, which takes the place of the phone's photo album.
#pragma once

#include <QString>

namespace platform {

// $XDG_DATA_HOME/lumacap/Documents, made (private to the user) when missing; empty when it can
// be neither found nor made.
QString documentsFolder();

// The user's Videos folder (XDG_VIDEOS_DIR of the XDG user folders, else ~/Videos); it may not
// exist yet.
QString videosFolder();

}  // namespace platform
