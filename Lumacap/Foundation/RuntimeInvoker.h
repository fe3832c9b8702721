// Reflective calls over Qt's meta-object system: a method of an object or of a class (a class of
// the object runtime, by name) called by its selector ("name:with:" takes two arguments), with
// boxed arguments converted to each parameter's own type and the result boxed again. Selectors
// and class names are literals of the code, never outside input.
#pragma once

#include <QMetaMethod>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>

namespace lumacap::runtime {

// How a type is converted in and out of a call.
enum class TypeCode : int64_t {
    Unsupported = 0,
    Char = 1,
    Int = 2,
    Short = 3,
    Long = 4,
    LongLong = 5,
    UnsignedChar = 6,
    UnsignedInt = 7,
    UnsignedShort = 8,
    UnsignedLong = 9,
    UnsignedLongLong = 10,
    Float = 11,
    Double = 12,
    Bool = 13,
    Void = 14,
    CString = 15,
    Point = 16,
    Size = 17,
    Rect = 18,
    EdgeInsets = 19,
    Object = 20,
    Class = 21,
};

[[nodiscard]] TypeCode typeCode(QMetaType type);
[[nodiscard]] TypeCode returnType(const QMetaMethod& method);
// Index 0 is the receiver and 1 the selector, so 2 is the first parameter.
[[nodiscard]] TypeCode argumentTypeAtIndex(const QMetaMethod& method, int index);

// The call's boxed result; an invalid QVariant (none) when the target does not answer the
// selector, the list is longer than the method's parameters, or the result is void, null or of
// an unsupported type.
[[nodiscard]] QVariant invoke(QObject* target, const QString& selector, const QVariantList& arguments = {});

// The same on the class named `className`; none when there is no such class.
[[nodiscard]] QVariant invokeClassMethod(const QString& className, const QString& selector,
                                         const QVariantList& arguments = {});

// Key-value lookup: a property of a QObject or of a gadget value, an entry of a map; none when
// the object has no such key.
[[nodiscard]] QVariant valueForKey(const QVariant& object, const char* key);

}  // namespace lumacap::runtime
