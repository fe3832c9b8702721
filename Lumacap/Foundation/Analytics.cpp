/*
 * Every record goes through append. It stamps the UTC time, rotates the file once it is over 1
 * MiB, and adds one compact JSON line. Trackers are kept by id in a process-wide map and live
 * until exit; the first one made is the default.
 */
#include "Lumacap/Foundation/Analytics.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>

namespace lumacap {

namespace {

// The log is cut in two when it passes this size: the older half is kept as events.log.1.
constexpr qint64 kMaxLogBytes = 1 << 20;

QJsonObject fromMap(const QMap<QString, QString>& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), it.value());
    return object;
}

void append(QJsonObject record) {
    // The ISO time with milliseconds is added to every kind of record, overwriting any "time" key
    // already present.
    record.insert("time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QString path = Analytics::eventLogPath();
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    // Example: at 1,048,577 bytes the file becomes events.log.1, replacing the previous one, and
    // this line starts a fresh events.log.
    if (QFileInfo(path).size() > kMaxLogBytes) {
        QFile::remove(path + ".1");
        QFile::rename(path, path + ".1");
    }
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n";
    // O_APPEND puts each line at the end. If the file cannot be opened, the record is dropped
    // without a report.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    (void)!::write(fd, line.constData(), static_cast<size_t>(line.size()));
    ::close(fd);
}

struct Trackers {
    std::map<QString, std::unique_ptr<AnalyticsTracker>> byId;
    // A non-owning pointer into byId. Entries are never erased, so it stays valid.
    AnalyticsTracker* fallback = nullptr;
};

Trackers& trackers() {
    static Trackers t;
    return t;
}

}  // namespace

void AnalyticsTracker::sendScreenView() {
    append({{"kind", "screenview"}, {"tracker", trackingId_}, {"fields", fromMap(fields_)}});
}

QString Analytics::eventLogPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG base-directory rules require.
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + "/.local/state";
    return state + "/lumacap/events.log";
}

AnalyticsTracker& Analytics::trackerWithTrackingId(const QString& trackingId) {
    // For a new id, operator[] inserts an empty slot, which the next line fills.
    auto& slot = trackers().byId[trackingId];
    if (!slot) slot = std::make_unique<AnalyticsTracker>(trackingId);
    if (!trackers().fallback) trackers().fallback = slot.get();
    return *slot;
}

AnalyticsTracker* Analytics::defaultTracker() { return trackers().fallback; }

void Analytics::startSession() { append({{"kind", "session"}}); }

void Analytics::logEvent(const QString& name, const std::optional<AnalyticsParameters>& parameters) {
    QJsonObject record{{"kind", "event"}, {"name", name}};
    if (parameters) record.insert("parameters", fromMap(*parameters));
    append(record);
}

}  // namespace lumacap
