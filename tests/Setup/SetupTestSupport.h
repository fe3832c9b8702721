// Shared by the set-up screens' tests: pictures for a person to look at, and files.
#pragma once

#include "QtTestPictures.h"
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

// Renders `widget` to LUMACAP_PICTURE_DIR/<name>.png in the app's style; it must hold a drawing.
inline void savePicture(QWidget* widget, const QString& name) {
    useAppStyle();
    lumacap_test::savePicture(widget, QStringLiteral(LUMACAP_PICTURE_DIR), name);
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace setup_test
