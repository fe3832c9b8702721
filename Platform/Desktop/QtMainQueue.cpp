#include "Platform/Desktop/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "Platform/Core/Dispatch.h"

namespace platform {

void installQtMainQueue()
{
    // The application object outlives the runner: the owner uninstalls it before the object goes.
    QCoreApplication* app = QCoreApplication::instance();
    MainQueue::adoptCurrentThread();
    MainQueue::setRunner([app](Task task) { QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection); });
}

void uninstallQtMainQueue()
{
    MainQueue::setRunner({});
}

}  // namespace platform
