/*
 * Exposes the installed desktop entries to the app through three singleton objects whose methods
 * are invokable by name: a workspace that lists every shown entry as a proxy, a lookup of one
 * proxy by desktop-file id, and an icon loader. Each call reads the entries afresh through the
 * desktop-entry functions, and nothing is cached between calls. Proxies are gadget values wrapped
 * in QVariant, so their fields are reached as properties.
 */
#include "Platform/Desktop/DesktopApplications.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include "Platform/Desktop/DesktopEntries.h"

namespace platform {

namespace {

// Side of the small application icon (icon format 0), in logical pixels.
constexpr int kSmallIconSide = 29;

QVariant proxyFor(const DesktopEntry& entry)
{
    // An entry counts as "System" when it is NoDisplay or lists the System or Settings category;
    // for example, Categories "Settings;GTK;" gives "System", and "Graphics;" alone gives "User".
    const bool system = entry.noDisplay || entry.categories.contains(QStringLiteral("System"))
                        || entry.categories.contains(QStringLiteral("Settings"));
    return QVariant::fromValue(
        ApplicationProxy{entry.id, entry.name, system ? QStringLiteral("System") : QStringLiteral("User")});
}

}  // namespace

QVariantList ApplicationWorkspace::allInstalledApplications() const
{
    QVariantList proxies;
    for (const DesktopEntry& entry : installedDesktopEntries())
        proxies << proxyFor(entry);
    return proxies;
}

ApplicationWorkspaceClass& ApplicationWorkspaceClass::instance()
{
    // The object is allocated once and never deleted, so the reference stays valid even for
    // callers during static destruction.
    static ApplicationWorkspaceClass* object = new ApplicationWorkspaceClass;
    return *object;
}

ApplicationWorkspace* ApplicationWorkspaceClass::defaultWorkspace()
{
    return &workspace_;
}

ApplicationProxyClass& ApplicationProxyClass::instance()
{
    static ApplicationProxyClass* object = new ApplicationProxyClass;
    return *object;
}

QVariant ApplicationProxyClass::applicationProxyForIdentifier(const QString& identifier) const
{
    const auto entry = desktopEntryWithId(identifier);
    return entry ? proxyFor(*entry) : QVariant();
}

ImageClass& ImageClass::instance()
{
    static ImageClass* object = new ImageClass;
    return *object;
}

// The format argument is not used: every image is asked at the one small icon side.
QImage ImageClass::_applicationIconImageForBundleIdentifier(const QString& identifier, int, double scale) const
{
    const auto entry = desktopEntryWithId(identifier);
    if (!entry || entry->icon.isEmpty())
        return {};
    QIcon icon;
    // An absolute Icon value is used only when it names a regular file; any other value is looked
    // up by name in the current icon theme.
    if (QDir::isAbsolutePath(entry->icon)) {
        if (QFileInfo(entry->icon).isFile())
            icon = QIcon(entry->icon);
    } else {
        icon = QIcon::fromTheme(entry->icon);
    }
    if (icon.isNull())
        return {};
    // A non-positive scale falls back to 1.0; a scale of 2 asks for 58 device pixels on each side.
    return icon.pixmap(QSize(kSmallIconSide, kSmallIconSide), scale > 0 ? scale : 1.0).toImage();
}

}  // namespace platform
