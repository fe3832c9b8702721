/*
 * Finds installed applications through reflective runtime calls: class methods are called by name
 * on the workspace, proxy and image classes, and key lookups are made on the proxies they return.
 * Each public method starts either from defaultWorkspace or from a proxy it is given. When a step
 * gives nothing, the result is an empty optional, an invalid variant or a null image.
 * iconImageForApplication and openApplication first need the proxy's bundle identifier, so a proxy
 * without one gets no icon and is not opened.
 */
#include "Lumacap/Foundation/AppHelper.h"

#include <QGuiApplication>
#include <QScreen>

#include "Lumacap/Foundation/RuntimeInvoker.h"

namespace lumacap {

namespace {

const QString kWorkspaceClass = QStringLiteral("LSApplicationWorkspace");
const QString kProxyClass = QStringLiteral("LSApplicationProxy");
const QString kImageClass = QStringLiteral("UIImage");
constexpr int kIconFormat = 0;

// An invalid or null value gives none rather than "", so callers can tell a missing key from an
// empty text.
std::optional<QString> textForKey(const QVariant& object, const char* key) {
    const QVariant value = runtime::valueForKey(object, key);
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

// None only when the call's answer is invalid; a valid answer that is not a list converts to an
// empty list.
std::optional<QVariantList> listFromWorkspace(const char* selector) {
    const QVariant workspace = AppHelper::defaultWorkspace();
    const QVariant list = runtime::invoke(workspace.value<QObject*>(), QString::fromLatin1(selector));
    if (!list.isValid()) return std::nullopt;
    return list.toList();
}

// Falls back to a scale of 1.0 when there is no primary screen.
double mainScreenScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

}  // namespace

QVariant AppHelper::defaultWorkspace() {
    return runtime::invokeClassMethod(kWorkspaceClass, QStringLiteral("defaultWorkspace"));
}

std::optional<QVariantList> AppHelper::installedApplications() { return listFromWorkspace("allInstalledApplications"); }

std::optional<QVariantList> AppHelper::installedPlugins() { return listFromWorkspace("installedPlugins"); }

std::optional<QString> AppHelper::displayNameForApplication(const QVariant& application) {
    return textForKey(application, "localizedName");
}

std::optional<QString> AppHelper::applicationType(const QVariant& application) {
    return textForKey(application, "applicationType");
}

std::optional<QString> AppHelper::bundleIdentifierForApplication(const QVariant& application) {
    return textForKey(application, "bundleIdentifier");
}

QImage AppHelper::iconImageForApplication(const QVariant& application) {
    const std::optional<QString> identifier = bundleIdentifierForApplication(application);
    if (!identifier) return {};
    // The arguments follow the selector's parts in order: identifier, format, scale.
    const QVariant icon = runtime::invokeClassMethod(
        kImageClass, QStringLiteral("_applicationIconImageForBundleIdentifier:format:scale:"),
        {*identifier, kIconFormat, mainScreenScale()});
    return icon.value<QImage>();
}

QVariant AppHelper::applicationForIdentifier(const QString& bundleIdentifier) {
    return runtime::invokeClassMethod(kProxyClass, QStringLiteral("applicationProxyForIdentifier:"),
                                      {bundleIdentifier});
}

// Identifiers whose lookup gives an invalid variant are skipped, so the result can be shorter than
// the input and its indices need not match it.
QVariantList AppHelper::applicationsForIdentifiers(const QStringList& bundleIdentifiers) {
    QVariantList applications;
    for (const QString& identifier : bundleIdentifiers) {
        const QVariant application = applicationForIdentifier(identifier);
        if (application.isValid()) applications << application;
    }
    return applications;
}

// A proxy without a bundle identifier opens nothing; the open call's own answer is discarded.
void AppHelper::openApplication(const QVariant& application) {
    const std::optional<QString> identifier = bundleIdentifierForApplication(application);
    if (!identifier) return;
    (void)runtime::invoke(defaultWorkspace().value<QObject*>(), QStringLiteral("openApplicationWithBundleID:"),
                          {*identifier});
}

}  // namespace lumacap
