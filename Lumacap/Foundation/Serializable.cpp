/*
 * Reads and writes the properties of the most derived Q_GADGET record through recordMetaObject and
 * gadget, which subclasses supply with LUMACAP_SERIALIZABLE. Every write goes through checked,
 * which accepts a value only when it already has the property's type or, for int and 64-bit
 * properties, is a whole number in range, so a value of the wrong kind leaves the field as it was.
 */
#include "Lumacap/Foundation/Serializable.h"

#include <QMetaProperty>
#include <cmath>
#include <limits>

namespace lumacap {

namespace {

// The value converted to the property's type, or an invalid QVariant when it does not fit.
QVariant checked(const QVariant& value, QMetaType target) {
    switch (target.id()) {
    // Text only from text: a number is never turned into a string.
    case QMetaType::QString: return value.typeId() == QMetaType::QString ? value : QVariant();
    case QMetaType::LongLong:
    case QMetaType::Int: {
        const qint64 low =
            target.id() == QMetaType::Int ? std::numeric_limits<int>::min() : std::numeric_limits<qint64>::min();
        const qint64 high =
            target.id() == QMetaType::Int ? std::numeric_limits<int>::max() : std::numeric_limits<qint64>::max();
        qint64 n = 0;
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Long: n = value.toLongLong(); break;
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::ULong:
            // Unsigned values above the signed 64-bit maximum cannot be held in n and are refused.
            if (value.toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max())) return {};
            n = static_cast<qint64>(value.toULongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = value.toDouble();
            // The bound of 9.2e18 stays below 2^63, so the cast cannot overflow; example: 3.0
            // gives 3, while 3.5, NaN and infinity give none.
            if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return {};
            n = static_cast<qint64>(d);
            break;
        }
        default: return {};
        }
        // Example: for an int property, 3000000000 passes the 64-bit step but fails here.
        if (n < low || n > high) return {};
        QVariant out(n);
        out.convert(target);
        return out;
    }
    // Every other property type needs a value of exactly its meta type, with no conversion.
    default: return value.metaType() == target ? value : QVariant();
    }
}

}  // namespace

QVariantMap Serializable::toDictionary() const {
    QVariantMap dictionary;
    const QMetaObject& meta = recordMetaObject();
    // Starting at propertyOffset skips the properties declared by base classes.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        QVariant value = property.readOnGadget(gadget());
        // Ints are widened so that every integer comes out as a 64-bit number.
        if (value.typeId() == QMetaType::Int) value = value.toLongLong();
        dictionary.insert(QString::fromLatin1(property.name()), value);
    }
    return dictionary;
}

void Serializable::setValuesForKeys(const QVariantMap& dictionary) {
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) setValue(it.value(), it.key());
}

bool Serializable::setValue(const QVariant& value, const QString& key) {
    const QMetaObject& meta = recordMetaObject();
    const int index = meta.indexOfProperty(key.toLatin1().constData());
    // indexOfProperty gives -1 for an unknown name, so this one test refuses both unknown names
    // and base-class properties.
    if (index < meta.propertyOffset() || key.isEmpty()) return false;
    const QMetaProperty property = meta.property(index);
    const QVariant fitted = checked(value, property.metaType());
    if (!fitted.isValid()) return false;
    return property.writeOnGadget(mutableGadget(), fitted);
}

QVariant Serializable::value(const QString& key) const {
    const QMetaObject& meta = recordMetaObject();
    const int index = meta.indexOfProperty(key.toLatin1().constData());
    // The same test as in setValue: an unknown name or a base-class property gives an invalid
    // QVariant.
    if (index < meta.propertyOffset()) return {};
    return meta.property(index).readOnGadget(gadget());
}

}  // namespace lumacap
