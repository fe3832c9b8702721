// The phone platform's user defaults on the desktop: one INI file per domain under the user's
// config folder ($XDG_CONFIG_HOME/lumacap/). The folder is 0700 and the files 0600, whatever the
// umask; every synchronisation replaces the file atomically. Safe to use from any thread.
#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace platform {

class UserDefaults {
public:
    // A domain stored in `filePath`; its folder is made (0700) when missing.
    explicit UserDefaults(QString filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The app's own domain: <folder>/lumacap.conf.
    static UserDefaults& standardUserDefaults();
    // A named suite: <folder>/<suiteName>.conf, one object per name for the process.
    // A name that is not one plain file name gives none.
    static UserDefaults* suite(const QString& suiteName);
    // $XDG_CONFIG_HOME/lumacap (~/.config/lumacap by default).
    static QString folder();

    [[nodiscard]] const QString& filePath() const { return filePath_; }

    // The stored value, or an invalid QVariant. Texts, numbers and flags come back as text once
    // the file has been read again (an INI file keeps no scalar types); the typed getters below
    // read both forms. Lists and maps keep their value types.
    [[nodiscard]] QVariant objectForKey(const QString& key) const;
    // An invalid value removes the key.
    void setObject(const QVariant& value, const QString& key);
    void removeObjectForKey(const QString& key);

    [[nodiscard]] std::optional<QString> stringForKey(const QString& key) const;
    // 0 when missing or not a whole number.
    [[nodiscard]] qint64 integerForKey(const QString& key) const;
    // "true"/"yes"/a non-zero number; false otherwise.
    [[nodiscard]] bool boolForKey(const QString& key) const;
    // None unless the value is a map.
    [[nodiscard]] std::optional<QVariantMap> dictionaryForKey(const QString& key) const;
    [[nodiscard]] std::optional<QByteArray> dataForKey(const QString& key) const;

    // Writes what changed to disk and reads what another process wrote. False on a write error.
    bool synchronize();
    // Forgets every value of this domain (and its file's contents); other domains are untouched.
    // False when the emptied file could not be written (the values are gone from memory only).
    bool removePersistentDomain();

private:
    struct State;
    QString filePath_;
    std::unique_ptr<State> state_;
};

}  // namespace platform
