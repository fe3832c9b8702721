// Shared by the set-up screens' tests: pictures for a person to look at, and files.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QWidget>

#include "Lumacap/UI/AppStyle.h"

namespace setup_test {

// The app's own look (dark palette), as the pictures should show it.
inline void useAppStyle() {
    static const bool done = [] {
        lumacap::applyAppStyle(*qApp);
        return true;
    }();
    (void)done;
}

// Renders `widget` to LUMACAP_PICTURE_DIR/<name>.png; the picture must hold a drawing.
inline void savePicture(QWidget* widget, const QString& name) {
    useAppStyle();
    QDir().mkpath(LUMACAP_PICTURE_DIR);
    const QImage image = widget->grab().toImage();
    const QString path = QStringLiteral(LUMACAP_PICTURE_DIR "/%1.png").arg(name);
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8) << path.toStdString() << " looks blank";
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace setup_test
