// One row of the recordings list: the file's name, its playing time and its size.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <cstdint>

#include "Lumacap/Screens/Recordings/RecordingFiles.h"

namespace lumacap {

class RecodingsCell : public QWidget {
    Q_OBJECT
public:
    static constexpr std::uint64_t kBytesPerG = 1073741824;
    static constexpr std::uint64_t kBytesPerM = 1048576;
    static constexpr std::uint64_t kBytesPerK = 1024;

    explicit RecodingsCell(QWidget* parent = nullptr);

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* durationLabel() const { return durationLabel_; }
    QLabel* sizeLabel() const { return sizeLabel_; }

    // "1.50GB", "2MB", "2KB", "0B": a started MiB or KiB counts whole.
    static QString formatFileSize(std::uint64_t size);
    // The movie's playing time as clock text; "--:--" when the file is not a readable movie.
    static QString durationText(const RecordingFile& file);

    // Fills the three labels from `file`, the playing time read from the file itself.
    void configure(const RecordingFile& file);

private:
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> durationLabel_;
    QPointer<QLabel> sizeLabel_;
};

}  // namespace lumacap
