// One installed app, as the games list hands it to the broadcast set-up.
#pragma once

#include <QImage>
#include <QString>

namespace lumacap {

struct LocalApp {
    QString label;     // display name
    QString bundleId;  // the desktop-file id
    QImage icon;       // null when the desktop gives none
};

}  // namespace lumacap
