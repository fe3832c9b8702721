// The object runtime's class table: classes looked up by their names. A class is a QObject whose
// invokable methods are its class methods (moc has no static invokables); its instances are
// whatever those methods hand out.
#pragma once

#include <QObject>
#include <QString>

namespace platform {

// The class of that name, or null. The platform's own stand-in classes are always there.
QObject* classNamed(const QString& name);

// Adds a class (or replaces one of the same name); `classObject` must outlive its use here.
void registerClass(const QString& name, QObject* classObject);

}  // namespace platform
