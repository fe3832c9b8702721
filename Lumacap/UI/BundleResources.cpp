/*
 * Looks up resources compiled into the program under the bundle prefix, after checking that each
 * name and type is only letters, digits, underscores and hyphens, so no dot or slash can lead a
 * lookup out of the bundle folder or its images folder. Images are tried as SVG first, then PNG.
 */
#include "Lumacap/UI/BundleResources.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QRegularExpression>

namespace lumacap {

namespace {

// A resource name is one plain file name; anything else could reach other resources.
bool isPlainName(const QString& text) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return plain.match(text).hasMatch();
}

}  // namespace

QString bundlePathForResource(const QString& name, const QString& type) {
    if (!isPlainName(name) || !isPlainName(type)) return {};
    const QString path = QStringLiteral(":/bundle/%1.%2").arg(name, type);
    return QFileInfo::exists(path) ? path : QString();
}

QPixmap bundleImage(const QString& name, QSize size) {
    if (!isPlainName(name)) return {};
    for (const char* type : {"svg", "png"}) {
        const QString path = QStringLiteral(":/bundle/images/%1.%2").arg(name, QLatin1String(type));
        if (!QFileInfo::exists(path)) continue;
        QImageReader reader(path);
        const QSize wanted = size.isValid() ? size : reader.size();
        const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
        // At a device pixel ratio of 2, a 24×24 request is read at 48×48 and marked with ratio 2,
        // so it still draws 24×24 logical pixels.
        if (wanted.isValid()) reader.setScaledSize(wanted * ratio);
        QPixmap pixmap = QPixmap::fromImage(reader.read());
        pixmap.setDevicePixelRatio(ratio);
        return pixmap;
    }
    return {};
}

}  // namespace lumacap
