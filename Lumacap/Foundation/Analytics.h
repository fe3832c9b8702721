// The app's two analytics clients, kept local: screen views and events are appended to an event
// log under the XDG state folder ($XDG_STATE_HOME/lumacap/events.log, 0600); nothing is
// uploaded. Main thread only.
#pragma once

#include <QMap>
#include <QString>
#include <memory>
#include <optional>

namespace lumacap {

using AnalyticsParameters = QMap<QString, QString>;

// The screen-view client's tracker: fields ("&cd" screen name, "&aid", "&aiid"...) and hits.
class AnalyticsTracker {
public:
    explicit AnalyticsTracker(QString trackingId) : trackingId_(std::move(trackingId)) {}
    void set(const QString& field, const QString& value) { fields_.insert(field, value); }
    [[nodiscard]] const QMap<QString, QString>& fields() const { return fields_; }
    [[nodiscard]] const QString& trackingId() const { return trackingId_; }
    // Records a screen-view hit with the fields as they are set now.
    void sendScreenView();

private:
    QString trackingId_;
    QMap<QString, QString> fields_;
};

class Analytics {
public:
    Analytics() = delete;

    [[nodiscard]] static QString eventLogPath();

    // Screen-view client: the tracker made first becomes the default one.
    static AnalyticsTracker& trackerWithTrackingId(const QString& trackingId);
    [[nodiscard]] static AnalyticsTracker* defaultTracker();

    // Event-log client.
    static void startSession();
    static void logEvent(const QString& name, const std::optional<AnalyticsParameters>& parameters = std::nullopt);
};

}  // namespace lumacap
