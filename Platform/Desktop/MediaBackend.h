// Which back end Qt Multimedia plays through.
#pragma once

namespace platform {

// FFmpeg's, unless the user chose one (QT_MEDIA_BACKEND): the GStreamer back end needs plugins
// for H.264 that a plain install lacks. Qt fixes its back end with the first media object, so
// the app calls this at start, before any sound or player is made.
void chooseMediaBackend();

}  // namespace platform
