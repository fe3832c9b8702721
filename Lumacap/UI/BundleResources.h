// The app bundle's resources: data files ("Parameters" and "Gift" property lists) and images,
// compiled into the program. Found by name and type as the phone's main bundle finds them.
#pragma once

#include <QPixmap>
#include <QString>

namespace lumacap {

// The path of resource `name` of type `type` (":/bundle/Parameters.plist"), or empty when the
// bundle has none.
[[nodiscard]] QString bundlePathForResource(const QString& name, const QString& type);

// The bundle image of that name at `size` logical pixels (its own size when invalid); a null
// pixmap when there is none. Names are plain: no folder, no extension.
[[nodiscard]] QPixmap bundleImage(const QString& name, QSize size = {});

}  // namespace lumacap
