// A settings record that turns into a dictionary of its own properties (by name, in declaration
// order) and is filled back from one. Properties are Q_PROPERTY members of a Q_GADGET subclass.
#pragma once

#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace lumacap {

class Serializable {
    Q_GADGET
public:
    Serializable() = default;
    virtual ~Serializable() = default;
    Serializable(const Serializable&) = default;
    Serializable& operator=(const Serializable&) = default;

    // Every property declared by the most derived class (not by its bases), name to value:
    // texts as strings, integers as 64-bit numbers.
    [[nodiscard]] QVariantMap toDictionary() const;
    // Sets each entry on the property of its name; other keys are ignored.
    void setValuesForKeys(const QVariantMap& dictionary);
    // Sets one property when the value fits its type: text for text, a whole number in range for
    // an integer. A key that names no property, or a value that does not fit, changes nothing
    // (a damaged settings file keeps the default rather than switch to another value).
    // True when the property was set.
    bool setValue(const QVariant& value, const QString& key);
    [[nodiscard]] QVariant value(const QString& key) const;

protected:
    // The most derived class's meta-object and the address its properties are read at.
    [[nodiscard]] virtual const QMetaObject& recordMetaObject() const { return staticMetaObject; }
    [[nodiscard]] virtual const void* gadget() const { return this; }
    [[nodiscard]] void* mutableGadget() { return const_cast<void*>(gadget()); }
};

// Declares the overrides a Q_GADGET subclass of Serializable needs.
#define LUMACAP_SERIALIZABLE                                                          \
protected:                                                                            \
    const QMetaObject& recordMetaObject() const override { return staticMetaObject; } \
    const void* gadget() const override { return this; }                              \
                                                                                      \
public:

}  // namespace lumacap
