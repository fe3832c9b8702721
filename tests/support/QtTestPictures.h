// Pictures of screens for a person to look at: the test programs save them under their build
// folder (LUMACAP_PICTURE_DIR, set in their CMakeLists.txt) and check that they are not blank.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>
#include <QWidget>

namespace lumacap_test {

// More than a handful of colours: something was drawn.
inline int distinctColours(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

// Renders `widget` to <folder>/<name>.png; the picture must hold a drawing.
inline void savePicture(QWidget* widget, const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QImage image = widget->grab().toImage();
    const QString path = folder + "/" + name + ".png";
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_GT(distinctColours(image), 8) << path.toStdString() << " looks blank";
}

// Renders `window` dimmed with `dialog` (a window of its own) drawn in its middle, as a person
// sees them, to <folder>/<name>.png; the dialog must hold a drawing.
inline void savePictureWithDialog(QWidget* window, QWidget* dialog, const QString& folder, const QString& name)
{
    QImage picture = window->grab().toImage();
    const QImage box = dialog->grab().toImage();
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    painter.drawImage((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 2, box);
    painter.end();
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    EXPECT_GT(distinctColours(box), 8) << path.toStdString() << " looks blank";
}

}  // namespace lumacap_test
