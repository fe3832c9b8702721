/*
 * Keeps one domain's key-value settings in an INI file through QSettings, with one mutex per
 * domain guarding every read, every write and the deferred write QSettings makes from its event
 * loop. Before each write the folder is forced to 0700 and the file to 0600, because atomic
 * replacement keeps the replaced file's mode. The constructor prepares the file before QSettings
 * opens it, and the destructor synchronizes before the state is destroyed. The typed getters all
 * read through objectForKey and accept either the type held in memory or the text an INI file
 * gives back.
 */
#include "Platform/Desktop/UserDefaults.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Desktop/PlatformLog.h"

namespace platform {

namespace {

// Makes the folder and its missing parents 0700, and the folder itself 0700 when it exists.
bool makePrivateFolder(const QString& path)
{
    // Each prefix is built and made in turn: "/a/b" splits into "", "a" and "b", giving "/"
    // (skipped, since its part is empty), then "/a/", then "/a/b/".
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    std::string sofar;
    for (const auto& part : native.split('/')) {
        sofar += part.toStdString() + "/";
        if (part.isEmpty())
            continue;
        // EEXIST means that level is already there, and its mode is left as it was.
        if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // Sets 0700 on the final folder whether it already existed or mkdir's mode was narrowed by the
    // umask.
    return ::chmod(native.constData(), 0700) == 0;
}

// The file exists and is 0600 before Qt writes it: Qt's atomic replacement keeps the mode of
// the file it replaces, and would otherwise use 0666 minus the umask.
void preparePrivateFile(const QString& filePath)
{
    // The result is not checked here; a folder that could not be made shows up as the open failure
    // below.
    makePrivateFolder(QFileInfo(filePath).absolutePath());
    const QByteArray native = QFile::encodeName(filePath);
    // There is no O_TRUNC, so an existing file keeps its contents; the 0600 given here applies
    // only to a newly created file, hence the fchmod that follows.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcPlatform).noquote() << "user defaults: cannot create" << filePath << ":" << qt_error_string(errno);
        return;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
}

// Text is trimmed and then parsed, so " 42 " gives 42, while "4.5" and "" give none; a flag gives
// 1 or 0, and any other type uses QVariant's conversion, giving none when that fails (an invalid
// value included).
std::optional<qint64> wholeNumber(const QVariant& value)
{
    bool ok = false;
    qint64 n = 0;
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray: n = value.toString().trimmed().toLongLong(&ok); break;
    case QMetaType::Bool: return value.toBool() ? 1 : 0;
    default: n = value.toLongLong(&ok);
    }
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

}  // namespace

namespace {

// QSettings writes itself from its thread's event loop a moment after a change; that write takes
// the same lock as every other use, since other threads may change values meanwhile.
class LockedSettings : public QSettings {
public:
    LockedSettings(const QString& path, std::mutex& mutex) : QSettings(path, QSettings::IniFormat), mutex_(mutex)
    {
        // Makes sync write a temporary file and then replace the old one, so the file is never
        // left half-written.
        setAtomicSyncRequired(true);
    }

protected:
    // Every event runs under the domain's mutex; on UpdateRequest, the deferred write, the file is
    // made 0600 before QSettings::event writes it.
    bool event(QEvent* event) override
    {
        std::lock_guard lock(mutex_);
        if (event->type() == QEvent::UpdateRequest)
            preparePrivateFile(fileName());
        return QSettings::event(event);
    }

private:
    std::mutex& mutex_;
};

}  // namespace

struct UserDefaults::State {
    // Declared before settings, so it is built first and destroyed last, outliving the
    // LockedSettings that holds a reference to it.
    mutable std::mutex mutex;
    LockedSettings settings;
    explicit State(const QString& path) : settings(path, mutex) {}
};

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath))
{
    // Runs before State exists, so the folder is there and the file is already 0600 when QSettings
    // first opens it.
    preparePrivateFile(filePath_);
    state_ = std::make_unique<State>(filePath_);
}

UserDefaults::~UserDefaults()
{
    // Flushes changes still waiting for the deferred write while state_ and its mutex are alive.
    synchronize();
}

QString UserDefaults::folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/lumacap";
}

UserDefaults& UserDefaults::standardUserDefaults()
{
    static UserDefaults defaults(folder() + "/lumacap.conf");
    return defaults;
}

UserDefaults* UserDefaults::suite(const QString& suiteName)
{
    // Only one plain file name is accepted, so "../x" or "a/b" cannot reach outside folder(); such
    // names give nullptr.
    if (suiteName.isEmpty() || suiteName == "." || suiteName == ".." || suiteName.contains('/')
        || suiteName.contains(QChar(0)))
        return nullptr;
    static std::mutex mutex;
    // Entries are never erased, so a returned pointer stays valid for the process; both lookup and
    // creation run under the mutex.
    static std::map<QString, std::unique_ptr<UserDefaults>> suites;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty pointer for a new name, which the next lines fill: "widgets"
    // becomes <folder>/widgets.conf.
    auto& slot = suites[suiteName];
    if (!slot)
        slot = std::make_unique<UserDefaults>(folder() + "/" + suiteName + ".conf");
    return slot.get();
}

QVariant UserDefaults::objectForKey(const QString& key) const
{
    std::lock_guard lock(state_->mutex);
    return state_->settings.value(key);
}

void UserDefaults::setObject(const QVariant& value, const QString& key)
{
    // Returns before taking the lock, because removeObjectForKey takes the same non-recursive
    // mutex.
    if (!value.isValid())
        return removeObjectForKey(key);
    std::lock_guard lock(state_->mutex);
    state_->settings.setValue(key, value);
}

void UserDefaults::removeObjectForKey(const QString& key)
{
    std::lock_guard lock(state_->mutex);
    state_->settings.remove(key);
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    // Scalars come back as text, so a stored 7 gives "7"; byte arrays, lists, maps and a missing
    // key give none.
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool: return value.toString();
    default: return std::nullopt;
    }
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    return wholeNumber(objectForKey(key)).value_or(0);
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    // Words are matched case-blind after trimming, so " YES " is true; any other text goes to
    // wholeNumber, where "2" is true and "no" fails to parse and gives false.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == "true" || text == "yes")
            return true;
    }
    return wholeNumber(value).value_or(0) != 0;
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

std::optional<QByteArray> UserDefaults::dataForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

bool UserDefaults::synchronize()
{
    std::lock_guard lock(state_->mutex);
    // Reasserts 0600 before writing, because the atomic replacement keeps the old file's mode.
    preparePrivateFile(filePath_);
    state_->settings.sync();
    if (state_->settings.status() != QSettings::NoError) {
        qCWarning(lcPlatform).noquote() << "user defaults: cannot write" << filePath_;
        return false;
    }
    return true;
}

bool UserDefaults::removePersistentDomain()
{
    std::lock_guard lock(state_->mutex);
    preparePrivateFile(filePath_);
    // Memory is cleared first, then sync writes the emptied file; if that write fails, the values
    // are gone only from memory.
    state_->settings.clear();
    state_->settings.sync();
    if (state_->settings.status() != QSettings::NoError) {
        qCWarning(lcPlatform).noquote() << "user defaults: cannot write" << filePath_;
        return false;
    }
    return true;
}

}  // namespace platform
