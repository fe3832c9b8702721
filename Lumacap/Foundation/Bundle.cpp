/*
 * Builds one fixed information dictionary on first use, from the build's version macros, the app
 * id and the name. Each accessor reads one text entry from it through infoText.
 */
#include "Lumacap/Foundation/Bundle.h"

namespace lumacap {

const QVariantMap& Bundle::infoDictionary() {
    static const QVariantMap info{
        {"CFBundleShortVersionString", QStringLiteral(LUMACAP_VERSION_TEXT)},
        {"CFBundleVersion", QStringLiteral(LUMACAP_BUILD_NUMBER)},
        {"CFBundleIdentifier", QString::fromLatin1(kAppId)},
        {"CFBundleName", QStringLiteral("Lumacap")},
    };
    return info;
}

QString Bundle::infoText(const QVariantMap& info, const QString& key) {
    const QVariant value = info.value(key);
    // Only a value stored as a QString counts; a number under the key gives "" rather than its
    // text form.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QString Bundle::applicationVersion() { return infoText(infoDictionary(), "CFBundleShortVersionString"); }
QString Bundle::bundleVersion() { return infoText(infoDictionary(), "CFBundleVersion"); }
QString Bundle::bundleIdentifier() { return infoText(infoDictionary(), "CFBundleIdentifier"); }

}  // namespace lumacap
