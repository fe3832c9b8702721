/*
 * Points Qt Multimedia at its FFmpeg back end unless the environment already names one.
 */
#include "Platform/Desktop/MediaBackend.h"

#include <QByteArray>
#include <QtGlobal>

namespace platform {

void chooseMediaBackend()
{
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

}  // namespace platform
