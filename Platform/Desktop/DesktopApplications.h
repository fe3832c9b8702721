// The private application workspace of the phone, as the app reaches it by name (the classes
// "LSApplicationWorkspace", "LSApplicationProxy" and "UIImage" of the object runtime), over the
// desktop entries. Application proxies are values with the looked-up keys as properties.
#pragma once

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace platform {

struct ApplicationProxy {
    Q_GADGET
    Q_PROPERTY(QString bundleIdentifier MEMBER bundleIdentifier)
    Q_PROPERTY(QString localizedName MEMBER localizedName)
    Q_PROPERTY(QString applicationType MEMBER applicationType)
public:
    QString bundleIdentifier;
    QString localizedName;
    QString applicationType;  // "System" or "User"
};

// The workspace object.
class ApplicationWorkspace : public QObject {
    Q_OBJECT
public:
    // Proxies of every application this desktop shows.
    Q_INVOKABLE QVariantList allInstalledApplications() const;
};

// Class methods of "LSApplicationWorkspace".
class ApplicationWorkspaceClass : public QObject {
    Q_OBJECT
public:
    static ApplicationWorkspaceClass& instance();
    Q_INVOKABLE platform::ApplicationWorkspace* defaultWorkspace();

private:
    ApplicationWorkspace workspace_;
};

// Class methods of "LSApplicationProxy".
class ApplicationProxyClass : public QObject {
    Q_OBJECT
public:
    static ApplicationProxyClass& instance();
    // The proxy of that desktop-file id; none when no shown entry has it.
    Q_INVOKABLE QVariant applicationProxyForIdentifier(const QString& identifier) const;
};

// Class methods of "UIImage" that the app uses.
class ImageClass : public QObject {
    Q_OBJECT
public:
    static ImageClass& instance();
    // The entry's icon (theme name or absolute path) as an image of the small icon size at
    // `scale`; a null image when there is none.
    Q_INVOKABLE QImage _applicationIconImageForBundleIdentifier(const QString& identifier, int format,
                                                                double scale) const;
};

}  // namespace platform

Q_DECLARE_METATYPE(platform::ApplicationProxy)
