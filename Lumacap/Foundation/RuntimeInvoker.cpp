/*
 * Calls a method chosen at run time by selector: splitSelector takes the name and the arity from
 * the colons, findMethod searches the target's meta-object for a public method or slot matching
 * both, fill turns each boxed argument into storage of the parameter's own meta type, and
 * QMetaMethod::invoke runs it directly on the calling thread. boxedResult then turns the raw
 * return value, or the returned pointer, into a QVariant according to typeCode. A failure at any
 * step, from lookup to the call itself, gives an invalid QVariant. valueForKey reads a named value
 * from a QObject, a gadget or a map without calling anything.
 */
#include "Lumacap/Foundation/RuntimeInvoker.h"

#include <QMargins>
#include <QMetaObject>
#include <QVariantMap>
#include <array>
#include <optional>
#include <vector>

#include "Platform/Desktop/ObjectRuntime.h"

namespace lumacap::runtime {

namespace {

// invoke fills ten QGenericArgument slots and passes all of them, leaving those past the arity
// empty.
constexpr int kMaxArguments = 10;  // what QMetaMethod::invoke takes

struct MethodName {
    QByteArray name;
    int arity = 0;
};

// "applicationProxyForIdentifier:" names applicationProxyForIdentifier with one parameter.
MethodName splitSelector(const QString& selector) {
    const QByteArray utf8 = selector.toUtf8();
    const qsizetype colon = utf8.indexOf(':');
    // Example: "name:with:" gives name "name" and arity 2; "count", with no colon, gives the whole
    // text and arity 0.
    return {colon < 0 ? utf8 : utf8.left(colon), static_cast<int>(utf8.count(':'))};
}

// The most derived public method or slot of that name and arity.
std::optional<QMetaMethod> findMethod(const QMetaObject* meta, const MethodName& wanted) {
    // Walking from the highest index down finds a subclass's method before a base class's method
    // of the same name and arity.
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod m = meta->method(i);
        if (m.methodType() != QMetaMethod::Method && m.methodType() != QMetaMethod::Slot) continue;
        if (m.access() == QMetaMethod::Public && m.name() == wanted.name && m.parameterCount() == wanted.arity)
            return m;
    }
    return std::nullopt;
}

bool isScalar(TypeCode code) { return code >= TypeCode::Char && code <= TypeCode::Bool; }

// One argument's storage for the length of a call.
struct Argument {
    QVariant value;
    QByteArray utf8;
    const void* pointer = nullptr;  // for pointer parameters
    // data points at pointer for pointer parameters, otherwise into value; the Argument must stay
    // where it is until the call returns.
    const void* data = nullptr;     // what the call reads
};

bool fill(Argument& arg, QMetaType type, TypeCode code, const QVariant* element) {
    // A pointer parameter gets its address in pointer and data points at that: a C string's UTF-8
    // bytes kept alive in utf8, a QObject's meta-object for a class, or the QObject itself only
    // when it inherits the parameter's class; any other case passes null.
    if (type.flags().testFlag(QMetaType::IsPointer) || code == TypeCode::CString || code == TypeCode::Class) {
        if (element && code == TypeCode::CString) {
            arg.utf8 = element->toString().toUtf8();
            arg.pointer = arg.utf8.constData();
        } else if (element && code == TypeCode::Class) {
            if (QObject* object = element->value<QObject*>()) arg.pointer = object->metaObject();
        } else if (element && code == TypeCode::Object) {
            QObject* object = element->value<QObject*>();
            if (object && type.metaObject() && object->metaObject()->inherits(type.metaObject())) arg.pointer = object;
        }
        arg.data = &arg.pointer;
        return true;
    }
    if (!type.isValid()) return false;
    // A QVariant parameter gets the element wrapped once more, so that constData points at a
    // QVariant; a missing element passes an invalid QVariant.
    if (type == QMetaType::fromType<QVariant>()) {
        arg.value = QVariant::fromValue(element ? *element : QVariant());
        arg.data = arg.value.constData();
        return true;
    }
    arg.value = QVariant(type);  // parameters that are not set get their type's default
    // Only scalars and Object values are converted from the element; a failed conversion, like a
    // missing element, keeps the type's default, so "abc" for an int parameter passes 0.
    if (element && (isScalar(code) || code == TypeCode::Object)) {
        QVariant converted = *element;
        if (converted.convert(type)) arg.value = converted;
    }
    arg.data = arg.value.constData();
    return true;
}

QVariant boxedResult(TypeCode code, QMetaType type, QVariant& value, const void* pointer) {
    switch (code) {
    case TypeCode::Unsupported:
    case TypeCode::Void: return {};
    case TypeCode::CString:
        return pointer ? QVariant(QString::fromUtf8(static_cast<const char*>(pointer))) : QVariant();
    case TypeCode::Class: return pointer ? QVariant::fromValue(static_cast<const QMetaObject*>(pointer)) : QVariant();
    case TypeCode::Object:
        if (type.flags().testFlag(QMetaType::PointerToQObject))
            return pointer ? QVariant::fromValue(static_cast<QObject*>(const_cast<void*>(pointer))) : QVariant();
        // The result was made as a QVariant holding a QVariant, so the inner one is returned.
        if (type == QMetaType::fromType<QVariant>()) return *static_cast<const QVariant*>(value.constData());
        return value;
    default: return value;
    }
}

}  // namespace

TypeCode typeCode(QMetaType type) {
    switch (type.id()) {
    case QMetaType::Void: return TypeCode::Void;
    case QMetaType::Char:
    case QMetaType::SChar: return TypeCode::Char;
    case QMetaType::Int: return TypeCode::Int;
    case QMetaType::Short: return TypeCode::Short;
    case QMetaType::Long:
    // Long and LongLong share one code, as do ULong and ULongLong further on.
    case QMetaType::LongLong: return TypeCode::Long;
    case QMetaType::UChar: return TypeCode::UnsignedChar;
    case QMetaType::UInt: return TypeCode::UnsignedInt;
    case QMetaType::UShort: return TypeCode::UnsignedShort;
    case QMetaType::ULong:
    case QMetaType::ULongLong: return TypeCode::UnsignedLong;
    case QMetaType::Float: return TypeCode::Float;
    case QMetaType::Double: return TypeCode::Double;
    case QMetaType::Bool: return TypeCode::Bool;
    case QMetaType::QPoint:
    case QMetaType::QPointF: return TypeCode::Point;
    case QMetaType::QSize:
    case QMetaType::QSizeF: return TypeCode::Size;
    case QMetaType::QRect:
    case QMetaType::QRectF: return TypeCode::Rect;
    default: break;
    }
    if (type == QMetaType::fromType<QMargins>() || type == QMetaType::fromType<QMarginsF>())
        return TypeCode::EdgeInsets;
    const QByteArray name = type.name();
    // Character and meta-object pointers are recognised by their type names, before the checks on
    // flags below.
    if (name == "const char*" || name == "char*") return TypeCode::CString;
    if (name == "const QMetaObject*" || name == "QMetaObject*") return TypeCode::Class;
    if (!type.isValid()) return TypeCode::Unsupported;
    if (type.flags().testFlag(QMetaType::PointerToQObject)) return TypeCode::Object;
    // Other pointers and enumerations are not boxed here, while any remaining valid value type
    // passes as an Object.
    if (type.flags() & (QMetaType::IsPointer | QMetaType::IsEnumeration)) return TypeCode::Unsupported;
    return TypeCode::Object;  // values such as texts, lists, maps, images
}

TypeCode returnType(const QMetaMethod& method) { return typeCode(method.returnMetaType()); }

TypeCode argumentTypeAtIndex(const QMetaMethod& method, int index) {
    // Example: index 2 is parameter 0; indexes 0 and 1 and any index past the last parameter give
    // Unsupported.
    const int parameter = index - 2;
    if (parameter < 0 || parameter >= method.parameterCount()) return TypeCode::Unsupported;
    return typeCode(method.parameterMetaType(parameter));
}

QVariant invoke(QObject* target, const QString& selector, const QVariantList& arguments) {
    if (!target) return {};
    const MethodName wanted = splitSelector(selector);
    // Fewer arguments than the arity are allowed and the rest get defaults in fill; more are
    // refused.
    if (arguments.size() > wanted.arity || wanted.arity > kMaxArguments) return {};
    const std::optional<QMetaMethod> method = findMethod(target->metaObject(), wanted);
    if (!method) return {};

    const QList<QByteArray> typeNames = method->parameterTypes();
    // Sized once before the loop, so the data pointers taken into each Argument are not moved by a
    // reallocation.
    std::vector<Argument> args(static_cast<size_t>(wanted.arity));
    std::array<QGenericArgument, kMaxArguments> generic{};
    for (int i = 0; i < wanted.arity; ++i) {
        const QMetaType type = method->parameterMetaType(i);
        const QVariant* element = i < arguments.size() ? &arguments.at(i) : nullptr;
        if (!fill(args[size_t(i)], type, typeCode(type), element)) return {};
        generic[size_t(i)] = QGenericArgument(typeNames.at(i).constData(), args[size_t(i)].data);
    }

    const QMetaType resultType = method->returnMetaType();
    const TypeCode resultCode = typeCode(resultType);
    QVariant result;
    const void* resultPointer = nullptr;
    QGenericReturnArgument returned;
    if (resultType.id() != QMetaType::Void) {
        // Pointer results are written into resultPointer; value results go into a default-made
        // QVariant of the return type, whose storage the call fills.
        const bool pointer = resultType.flags().testFlag(QMetaType::IsPointer) || resultCode == TypeCode::CString ||
                             resultCode == TypeCode::Class;
        if (!pointer && !resultType.isValid()) return {};
        if (!pointer) result = QVariant(resultType);
        returned =
            QGenericReturnArgument(method->typeName(), pointer ? static_cast<void*>(&resultPointer) : result.data());
    }
    const bool called =
        method->invoke(target, Qt::DirectConnection, returned, generic[0], generic[1], generic[2], generic[3],
                       generic[4], generic[5], generic[6], generic[7], generic[8], generic[9]);
    if (!called) return {};
    return boxedResult(resultCode, resultType, result, resultPointer);
}

QVariant invokeClassMethod(const QString& className, const QString& selector, const QVariantList& arguments) {
    QObject* classObject = platform::classNamed(className);
    // The object from platform::classNamed stands for the class; a null one gives none.
    return classObject ? invoke(classObject, selector, arguments) : QVariant();
}

QVariant valueForKey(const QVariant& object, const char* key) {
    const QMetaType type = object.metaType();
    if (type.flags().testFlag(QMetaType::PointerToQObject)) {
        const QObject* o = object.value<QObject*>();
        return o ? o->property(key) : QVariant();
    }
    if (type.flags().testFlag(QMetaType::IsGadget) && type.metaObject()) {
        const int index = type.metaObject()->indexOfProperty(key);
        // A gadget's property is read at the value's own storage; an unknown key gives none.
        return index < 0 ? QVariant() : type.metaObject()->property(index).readOnGadget(object.constData());
    }
    // The key is looked up in the map as text decoded from UTF-8.
    if (type == QMetaType::fromType<QVariantMap>()) return object.toMap().value(QString::fromUtf8(key));
    return {};
}

}  // namespace lumacap::runtime
