// The settings of one broadcast or recording, stored by the set-up screens as a dictionary under
// "broadcast_params" or "record_params" and shared (one object) with the session screen.
#pragma once

#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "Lumacap/Foundation/Serializable.h"

namespace lumacap {

// The kind of a session.
enum class ParameterType : uint8_t { broadcast = 0, record = 1 };

class BroadcastParams : public Serializable {
    Q_GADGET
    LUMACAP_SERIALIZABLE
    // In this order in the dictionary form.
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString gameLabel MEMBER gameLabel)
    Q_PROPERTY(QString gamePackageName MEMBER gamePackageName)
    Q_PROPERTY(QString gameIcon MEMBER gameIcon)
    Q_PROPERTY(QString orientationLabel MEMBER orientationLabel)
    Q_PROPERTY(qint64 orientationValue MEMBER orientationValue)
    Q_PROPERTY(QString orientationImaged MEMBER orientationImaged)
    Q_PROPERTY(QString qualityLabel MEMBER qualityLabel)
    Q_PROPERTY(qint64 qualityValue MEMBER qualityValue)
    Q_PROPERTY(QString formatLabel MEMBER formatLabel)
    Q_PROPERTY(qint64 formatValue MEMBER formatValue)
    Q_PROPERTY(QString resolutionLabel MEMBER resolutionLabel)
    Q_PROPERTY(qint64 resolutionValue MEMBER resolutionValue)
    Q_PROPERTY(QString bitrateLabel MEMBER bitrateLabel)
    Q_PROPERTY(qint64 bitrateValue MEMBER bitrateValue)
    Q_PROPERTY(qint64 audioSource MEMBER audioSource)
    Q_PROPERTY(qint64 videoSource MEMBER videoSource)

public:
    // The defaults.
    BroadcastParams() = default;
    // The defaults, then each entry that names a property and fits its type.
    explicit BroadcastParams(const QVariantMap& dictionary) { setValuesForKeys(dictionary); }

    QString title;
    QString gameLabel;
    QString gamePackageName;
    QString gameIcon;  // URL text of the game's icon
    QString orientationLabel;
    qint64 orientationValue = 270;  // rotation in degrees
    QString orientationImaged;
    QString qualityLabel;
    qint64 qualityValue = 0;
    QString formatLabel;
    qint64 formatValue = 0;
    QString resolutionLabel;
    qint64 resolutionValue = 0;  // picture height
    QString bitrateLabel;
    qint64 bitrateValue = 0;  // bits per second, set by the session screen
    qint64 audioSource = 0;   // 1: the mirrored sound; otherwise the microphone
    qint64 videoSource = 1;   // 1: decode and re-encode; 0: pass the mirrored video through
};

}  // namespace lumacap
