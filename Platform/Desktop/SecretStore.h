// The phone's key chain on the desktop: secrets kept by the desktop's Secret Service (through
// QtKeychain), never in a settings file. Without a Secret Service the secrets live in this
// process only (the user signs in again next start) and one line says so. Main thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

namespace platform {

class SecretStore : public QObject {
    Q_OBJECT
public:
    // Secrets of `service` (the app id): one Secret Service item per name.
    explicit SecretStore(QString service, QObject* parent = nullptr);
    ~SecretStore() override;

    // Reads the named secrets from the Secret Service and waits for them, so that later reads are
    // synchronous. Call once at start, before the secrets are needed; later calls do nothing.
    void load(const QStringList& names);
    [[nodiscard]] bool isLoaded() const { return loaded_; }
    // True while the secrets reach the Secret Service; false when they stay in memory.
    [[nodiscard]] bool isPersistent() const { return persistent_; }

    [[nodiscard]] std::optional<QString> value(const QString& name) const;
    // Takes effect at once for this process; reaches the Secret Service in the background, in
    // call order.
    void setValue(const QString& name, const QString& secret);
    void remove(const QString& name);
    // Waits (at most `timeoutMs`) until every change has reached the Secret Service; false when
    // one failed or the time ran out. Also done when the application is about to quit.
    bool flush(int timeoutMs = 10000);

    // Whether the session bus has a Secret Service (running or startable).
    [[nodiscard]] static bool secretServiceAvailable();

signals:
    void idle();

private:
    struct Change {
        QString name;
        std::optional<QString> secret;  // none: delete
    };
    void fallBackToMemory(const QString& why);
    void startNextChange();

    QString service_;
    QHash<QString, QString> secrets_;
    std::deque<Change> changes_;
    bool running_ = false;
    bool loaded_ = false;
    bool persistent_ = false;
    bool failed_ = false;
};

}  // namespace platform
