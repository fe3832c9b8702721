/*
 * Builds one row widget of the recordings list: the constructor lays out a title above a line with
 * the duration on the left and the size on the right, and configure fills them from one
 * RecordingFile. Durations come from a process-wide cache keyed by path, size and modification
 * time. Rows built again read each unchanged movie only once, while a changed size or date makes a
 * new key.
 */
#include "Lumacap/Screens/Recordings/RecodingsCell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <map>
#include <optional>
#include <tuple>

#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/UI/AppStyle.h"
#include "Platform/Desktop/FileNames.h"
#include "Platform/Desktop/MovieAsset.h"

namespace lumacap {

namespace {

const QString kNoDuration = QStringLiteral("--:--");

// Durations already read, by file and its state, so that a list made again (after a deletion,
// or when the screen opens anew) does not open every movie once more. Main thread only.
std::optional<double> cachedDuration(const RecordingFile& file) {
    using Key = std::tuple<QString, std::uint64_t, qint64>;
    // Entries are never removed, so the map grows with each distinct file state seen. A failed
    // read (an empty optional) is cached too, so an unreadable file is not opened again until its
    // size or date changes.
    static std::map<Key, std::optional<double>> cache;
    const Key key{file.path, file.fileSize, file.modificationDate.toMSecsSinceEpoch()};
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const std::optional<double> seconds = platform::movieDurationSeconds(file.path);
    cache.emplace(key, seconds);
    return seconds;
}

QLabel* makeLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);  // file names are the user's, never markup
    return label;
}

}  // namespace

RecodingsCell::RecodingsCell(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("recordingsCell"));
    titleLabel_ = makeLabel("titleLabel", this);
    durationLabel_ = makeLabel("durationLabel", this);
    sizeLabel_ = makeLabel("sizeLabel", this);
    setLook(titleLabel_, "cellTitle");
    setLook(durationLabel_, "cellDetail");
    setLook(sizeLabel_, "cellDetail");
    titleLabel_->setSizePolicy(QSizePolicy::Ignored,
                               QSizePolicy::Preferred);  // long names are cut, not widening the list

    auto* details = new QHBoxLayout;
    details->addWidget(durationLabel_);
    details->addStretch(1);
    details->addWidget(sizeLabel_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(4);
    layout->addWidget(titleLabel_);
    layout->addLayout(details);
}

QString RecodingsCell::formatFileSize(std::uint64_t size) {
    // Gigabytes keep two decimals: 1610612736 bytes gives "1.50GB".
    if (size >= kBytesPerG) return QString::asprintf("%.2fGB", static_cast<double>(size) / kBytesPerG);
    // Integer division plus one rounds up: 1572864 bytes is 1 whole MiB by division, shown as
    // "2MB".
    if (size >= kBytesPerM) return QStringLiteral("%1MB").arg(size / kBytesPerM + 1);
    if (size >= kBytesPerK) return QStringLiteral("%1KB").arg(size / kBytesPerK + 1);
    return QStringLiteral("%1B").arg(size);
}

QString RecodingsCell::durationText(const RecordingFile& file) {
    const std::optional<double> seconds = cachedDuration(file);
    return seconds ? TimeUtils::clockText(*seconds, false) : kNoDuration;
}

void RecodingsCell::configure(const RecordingFile& file) {
    titleLabel_->setText(platform::displayFileName(file.fileName));
    // The tooltip carries the full name that the Ignored size policy may cut off in the label.
    titleLabel_->setToolTip(platform::displayFileName(file.fileName));
    durationLabel_->setText(durationText(file));
    sizeLabel_->setText(formatFileSize(file.fileSize));
}

}  // namespace lumacap
