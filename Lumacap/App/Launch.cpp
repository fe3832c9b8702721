#include "Lumacap/App/Launch.h"

#include <QApplication>

#include "Lumacap/App/AppDelegate.h"
#include "Lumacap/App/AppLog.h"
#include "Lumacap/App/Screens.h"
#include "Lumacap/Foundation/Bundle.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/UI/AppStyle.h"

namespace lumacap {

std::unique_ptr<AppDelegate> launchApp() {
    logKitLinesToQt();
    QApplication::setApplicationName(QStringLiteral("lumacap"));
    QApplication::setApplicationDisplayName(Localized::product_name());
    QApplication::setApplicationVersion(Bundle::applicationVersion());
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    applyAppStyle(*qApp);

    // What the phone app has built in comes from the configuration file; without it the app
    // starts all the same, and its first screen says which file to write.
    const ServiceConfigurationResult configuration = loadServiceConfiguration();
    setServiceConfiguration(configuration);
    if (!configuration.error.isEmpty()) qCWarning(lcApp).noquote() << "service configuration:" << configuration.error;

    registerScreens();
    auto delegate = std::make_unique<AppDelegate>();
    delegate->didFinishLaunchingWithOptions();
    return delegate;
}

}  // namespace lumacap
