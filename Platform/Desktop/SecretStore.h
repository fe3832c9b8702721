// The phone's key chain on the desktop: secrets kept by the desktop's Secret Service (through
// QtKeychain), never in a settings file. Without a Secret Service the secrets live in this
// process only (the user signs in again next start) and one line says so. Main thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>
#include <optional>

namespace platform {

class SecretStore : public QObject {
    Q_OBJECT
public:
    // Secrets of `service` (the app id): one Secret Service item per name.
    explicit SecretStore(QString service, QObject* parent = nullptr);
    ~SecretStore() override;

    // Reads the named secrets from the Secret Service and waits for them, so that later reads are
    // synchronous. Call once at start, before the secrets are needed; later calls do nothing
    // (or wait for a read that loadAsync started).
    void load(const QStringList& names);
    // The same without waiting: `done` runs on this thread once the secrets are in (at once when
    // they already are). The key ring may be locked and ask the user first.
    void loadAsync(const QStringList& names, std::function<void()> done);
    [[nodiscard]] bool isLoaded() const { return loaded_; }
    [[nodiscard]] bool isLoading() const { return reading_ > 0; }
    // True while the secrets reach the Secret Service; false when they stay in memory.
    [[nodiscard]] bool isPersistent() const { return persistent_; }
    // The load found a Secret Service on the session bus (whether or not it answered).
    [[nodiscard]] bool foundSecretService() const { return found_; }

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
    // The Secret Service refused a change (a key-ring prompt the user cancelled, say): from now
    // on the secrets stay in memory for this run, and nothing asks the Secret Service again.
    void fellBackToMemory(const QString& why);
    void loadFinished();

private:
    struct Change {
        QString name;
        std::optional<QString> secret;  // none: delete
    };
    void fallBackToMemory(const QString& why);
    void startNextChange();
    void finishRead();

    QString service_;
    QHash<QString, QString> secrets_;
    std::deque<Change> changes_;
    bool running_ = false;
    bool loaded_ = false;
    bool persistent_ = false;
    bool found_ = false;
    bool failed_ = false;
    int reading_ = 0;  // read jobs under way
    QString readFailure_;
    std::vector<std::function<void()>> whenLoaded_;
};

}  // namespace platform
