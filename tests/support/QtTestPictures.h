// Pictures of screens for a person to look at: the test programs save them under their build
// folder (LUMACAP_PICTURE_DIR, set in their CMakeLists.txt) and check that they are not blank.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>
#include <QString>
#include <QWidget>

namespace lumacap_test {

// More than a handful of colours: something was drawn.
inline int distinctColours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    return colours.size();
}

// Renders `widget` to <folder>/<name>.png; the picture must hold a drawing.
inline void savePicture(QWidget* widget, const QString& folder, const QString& name) {
    QDir().mkpath(folder);
    const QImage image = widget->grab().toImage();
    const QString path = folder + "/" + name + ".png";
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_GT(distinctColours(image), 8) << path.toStdString() << " looks blank";
}

}  // namespace lumacap_test
