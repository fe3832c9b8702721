#include "Lumacap/Foundation/AirManager.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>
#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>

#include "Lumacap/Foundation/FoundationLog.h"
#include "Lumacap/Foundation/Localized.h"
#include "LumacapKit/Receiver/air.h"
#include "Platform/Desktop/UserDefaults.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace lumacap {

namespace {

constexpr const char* kProductName = "Lumacap";
constexpr qsizetype kMacSize = 6;

std::mutex nameMutex;
QString latestName;

// PRETTY_HOSTNAME of /etc/machine-info, where the host-name service keeps the name the user
// gave the machine; shell-style quotes around the value are taken off.
QString prettyHostName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (!info.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& raw : info.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
        QByteArray value = line.mid(int(qstrlen("PRETTY_HOSTNAME=")));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return QString::fromUtf8(value).trimmed();
    }
    return {};
}

// The key file's folder is the user defaults' folder (0700); the file itself is made 0600.
bool loadKey(const QString& path, AirPrivateKey& key) {
    return air_load_or_create_private_key(QFile::encodeName(path).toStdString(), key);
}

// Why the key at `path` could not be had: the file is there but unusable, or its folder cannot
// take a new one.
QString keyFailure(const QString& path) {
    const QFileInfo file(path);
    if (file.exists()) return Localized::receiver_key_unreadable(path);
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir()) return Localized::receiver_key_folder_missing(folder.filePath());
    if (!folder.isWritable()) return Localized::receiver_key_folder_unwritable(folder.filePath());
    return Localized::receiver_key_not_made(path);
}

}  // namespace

AirManager& AirManager::sharedInstance() {
    static AirManager instance(platform::UserDefaults::standardUserDefaults(),
                               platform::UserDefaults::folder() + QStringLiteral("/receiver.key"),
                               &AirManager::deviceName);
    return instance;
}

AirManager::AirManager(platform::UserDefaults& defaults, QString keyFilePath, std::function<QString()> deviceName)
    : defaults_(defaults), keyFilePath_(std::move(keyFilePath)), deviceName_(std::move(deviceName)) {}

AirManager::~AirManager() { stopAirPlay(); }

std::array<uint8_t, 6> AirManager::macAddress() {
    std::lock_guard lock(macMutex_);
    std::optional<QByteArray> stored = defaults_.dataForKey(QString::fromLatin1(kMacAddressKey));
    if (!stored || stored->size() != kMacSize) {
        // Drawn from the system's random source, each byte in 0..254 as the address has always been.
        QByteArray drawn(kMacSize, '\0');
        for (char& byte : drawn) byte = char(QRandomGenerator::system()->bounded(255));
        defaults_.setObject(drawn, QString::fromLatin1(kMacAddressKey));
        defaults_.synchronize();
        stored = defaults_.dataForKey(QString::fromLatin1(kMacAddressKey));
        if (!stored || stored->size() != kMacSize) stored = drawn;
    }
    std::array<uint8_t, 6> mac{};
    std::copy(stored->begin(), stored->end(), mac.begin());
    return mac;
}

bool AirManager::startAirPlay(int32_t width, int32_t height, int32_t maxFPS, int32_t audio, int32_t video) {
    {
        // A watched receiver has its session's recorder reading from it: stopping it would close
        // that phone's connection and leave the recorder writing sound alone.
        std::lock_guard lock(airMutex_);
        if (air_ && watch_) {
            startFailure_ = Localized::session_receiver_in_use();
            qCWarning(lcFoundation).noquote() << "AirManager:" << startFailure_;
            return false;
        }
    }
    avformat_network_init();
    av_log_set_level(AV_LOG_ERROR);
    const std::array<uint8_t, 6> mac = macAddress();
    const QString name = receiverNameFor(deviceName_ ? deviceName_() : QString());
    {
        std::lock_guard lock(nameMutex);
        latestName = name;
    }
    AirPrivateKey key{};
    const bool haveKey = loadKey(keyFilePath_, key);

    std::lock_guard lock(airMutex_);
    // An old receiver would keep its advertising and ports: it goes first, after its watch.
    watch_.reset();
    air_stop(&air_);
    startFailure_.clear();
    if (!haveKey) {
        startFailure_ = keyFailure(keyFilePath_);
        qCWarning(lcFoundation).noquote() << "AirManager:" << startFailure_;
        return false;
    }
    air_ = air_start(mac, name.toUtf8().constData(), width, height, maxFPS, audio, video, key);
    const int error = errno;
    OPENSSL_cleanse(key.data(), key.size());
    if (!air_) {
        startFailure_ = Localized::receiver_no_port(QString::fromLocal8Bit(strerror(error)));
        qCWarning(lcFoundation).noquote() << "AirManager:" << startFailure_;
        return false;
    }
    // As the driver tells it: where the test peer finds the receiver without DNS-SD.
    qCInfo(lcFoundation, "control port: %u", static_cast<unsigned>(air_get_control_port(air_)));
    return true;
}

QString AirManager::startFailure() const {
    std::lock_guard lock(airMutex_);
    return startFailure_;
}

bool AirManager::watchMirroring(MirroringWatch::StreamListener listener) {
    std::lock_guard lock(airMutex_);
    watch_.reset();
    if (!air_) return false;
    watch_ = std::make_unique<MirroringWatch>(air_, std::move(listener));
    return true;
}

Air* AirManager::getAir() const {
    std::lock_guard lock(airMutex_);
    return air_;
}

void AirManager::stopAirPlay() {
    std::lock_guard lock(airMutex_);
    watch_.reset();
    if (air_) air_stop(&air_);
}

bool AirManager::isMirroring() const {
    std::lock_guard lock(airMutex_);
    return air_ && air_is_running(air_) && air_has_mirror(air_);
}

QString AirManager::receiverNameFor(const QString& deviceName) {
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(kProductName), deviceName);
}

QString AirManager::receiverName() {
    std::lock_guard lock(nameMutex);
    return latestName;
}

QString AirManager::deviceName() {
    const QString pretty = prettyHostName();
    return pretty.isEmpty() ? QSysInfo::machineHostName() : pretty;
}

}  // namespace lumacap
