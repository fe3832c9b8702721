/*
 * Keeps one process-wide map from class names to class objects. It is filled with the platform's
 * own classes on first use and guarded by a mutex, so lookups and registrations from any thread
 * see one map.
 */
#include "Platform/Desktop/ObjectRuntime.h"

#include <QHash>
#include <mutex>

#include "Platform/Desktop/DesktopApplications.h"

namespace platform {

namespace {

struct ClassTable {
    std::mutex mutex;
    QHash<QString, QObject*> classes;
};

ClassTable& table()
{
    // Built once by the thread-safe static initializer and never freed, so the table and its
    // pointers stay valid through shutdown.
    static ClassTable* instance = [] {
        auto* t = new ClassTable;
        // The names the app's code looks up for the phone's private workspace.
        t->classes.insert(QStringLiteral("LSApplicationWorkspace"), &ApplicationWorkspaceClass::instance());
        t->classes.insert(QStringLiteral("LSApplicationProxy"), &ApplicationProxyClass::instance());
        t->classes.insert(QStringLiteral("UIImage"), &ImageClass::instance());
        return t;
    }();
    return *instance;
}

}  // namespace

QObject* classNamed(const QString& name)
{
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.classes.value(name, nullptr);
}

void registerClass(const QString& name, QObject* classObject)
{
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    t.classes.insert(name, classObject);
}

}  // namespace platform
