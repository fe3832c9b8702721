// Reflective calls by selector on Qt objects and on classes registered by name.
#include <gtest/gtest.h>

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QVariant>

#include "Lumacap/Foundation/RuntimeInvoker.h"
#include "Platform/Desktop/ObjectRuntime.h"

namespace {

namespace runtime = lumacap::runtime;

// Receiver of the instance calls. Only take, yes and nothing increment calls, so the table's last
// column is 1 just for those and 0 for every other method, even when that method runs.
class Sample : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString take(int i, double d) {
        ++calls;
        return QStringLiteral("%1|%2").arg(i).arg(d);
    }
    Q_INVOKABLE bool yes() {
        ++calls;
        return true;
    }
    Q_INVOKABLE void nothing() { ++calls; }
    Q_INVOKABLE QRect rect() const { return {1, 2, 30, 40}; }
    // Gets a null pointer when the argument is not a Sample, which the case passing a plain
    // QObject relies on to get "none".
    Q_INVOKABLE QString nameOf(Sample* other) const { return other ? other->objectName() : QStringLiteral("none"); }
    Q_INVOKABLE QString upper(const QString& text) const { return text.toUpper(); }
    Q_INVOKABLE qint64 twice(qint64 n) const { return 2 * n; }
    Q_INVOKABLE QVariant echo(const QVariant& v) const { return v; }
    Q_INVOKABLE Sample* nobody() const { return nullptr; }
    int calls = 0;
};

// Class methods of "RVTestSample".
class SampleClass : public QObject {
    Q_OBJECT
public:
    // Hands out a pointer to its own member, so the returned object lives as long as sampleClass
    // does.
    Q_INVOKABLE Sample* sharedSample() { return &shared; }
    Sample shared;
};

// One row of the table. The receiver is a fresh Sample unless className is set.
struct Call {
    const char* name;
    const char* className;  // null: the instance
    const char* selector;
    QVariantList arguments;
    QVariant expected;  // invalid: none
    int calls;          // how often the instance ran
};

TEST(RuntimeInvoker, CallsBySelectorWithConvertedArgumentsAndBoxedResults) {
    SampleClass sampleClass;
    // Registers the object under a name so invokeClassMethod can find it by that name. Registering
    // nullptr at the end removes it again.
    platform::registerClass(QStringLiteral("RVTestSample"), &sampleClass);
    QObject stranger;
    stranger.setObjectName("stranger");

    // Selectors carry one colon per argument, so "take:and:" reaches take(int,double). Arguments
    // are converted to the parameter types: the qlonglong 0 becomes int 0 and the float 2.0 the
    // double 2, the text "7" becomes the int 7, and a missing second argument is 0, giving "5|0".
    // A count that differs from the selector's or the method's yields an invalid result and no
    // call.
    const Call calls[] = {
        {"missing method", nullptr, "noSuchMethod", {}, {}, 0},
        {"missing class", "RVNoSuchClass", "sharedSample", {}, {}, 0},
        {"arguments converted by the parameters' types",
         nullptr,
         "take:and:",
         {QVariant(qlonglong(0)), QVariant(2.0f)},
         QStringLiteral("0|2"),
         1},
        {"a text and a fraction", nullptr, "take:and:", {QStringLiteral("7"), QVariant(2)}, QStringLiteral("7|2"), 1},
        {"missing arguments are zero", nullptr, "take:and:", {QVariant(5)}, QStringLiteral("5|0"), 1},
        {"bool", nullptr, "yes", {}, QVariant(true), 1},
        {"void", nullptr, "nothing", {}, {}, 1},
        {"rectangle", nullptr, "rect", {}, QVariant(QRect(1, 2, 30, 40)), 0},
        {"text", nullptr, "upper:", {QStringLiteral("abc")}, QStringLiteral("ABC"), 0},
        {"64-bit", nullptr, "twice:", {QVariant(21.0)}, QVariant(qint64(42)), 0},
        {"variant passed through", nullptr, "echo:", {QVariantList{1, "a"}}, QVariantList{1, "a"}, 0},
        {"object of another class is not passed",
         nullptr,
         "nameOf:",
         {QVariant::fromValue(&stranger)},
         QStringLiteral("none"),
         0},
        {"null object result", nullptr, "nobody", {}, {}, 0},
        {"too many arguments", nullptr, "yes", {QVariant(1)}, {}, 0},
        {"selector arity must match", nullptr, "take:", {QVariant(1)}, {}, 0},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // A new Sample for each row, so calls counts only that row's invocation.
        Sample sample;
        const QVariant got = c.className
                                 ? runtime::invokeClassMethod(QString::fromLatin1(c.className), c.selector, c.arguments)
                                 : runtime::invoke(&sample, c.selector, c.arguments);
        // A void method, a missing method and a null object result all give an invalid QVariant.
        // Only valid results are compared further.
        EXPECT_EQ(got.isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            // The result keeps the method's own return type: bool for yes, QRect for rect, and
            // qint64 for twice, where 21.0 is converted to 21 and doubled to 42.
            EXPECT_EQ(got.metaType(), c.expected.metaType()) << got.metaType().name();
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(sample.calls, c.calls);
    }

    // A class method handing out an instance, which is then called.
    const QVariant shared = runtime::invokeClassMethod(QStringLiteral("RVTestSample"), QStringLiteral("sharedSample"));
    // The object handed out by the class method is the member itself, and it can then be called by
    // selector like any other receiver.
    ASSERT_EQ(shared.value<QObject*>(), &sampleClass.shared);
    EXPECT_EQ(runtime::invoke(shared.value<QObject*>(), "yes"), QVariant(true));
    EXPECT_FALSE(runtime::invoke(nullptr, "yes").isValid());
    platform::registerClass(QStringLiteral("RVTestSample"), nullptr);
}

TEST(RuntimeInvoker, TypeCodesOfQtTypes) {
    using runtime::TypeCode;
    // Qt's text, list and object pointer types all map to Object, QRect and QRectF both map to
    // Rect, and any other pointer or an invalid QMetaType maps to Unsupported.
    const std::pair<QMetaType, TypeCode> table[] = {
        {QMetaType::fromType<char>(), TypeCode::Char},
        {QMetaType::fromType<int>(), TypeCode::Int},
        {QMetaType::fromType<short>(), TypeCode::Short},
        {QMetaType::fromType<qint64>(), TypeCode::Long},
        {QMetaType::fromType<uchar>(), TypeCode::UnsignedChar},
        {QMetaType::fromType<uint>(), TypeCode::UnsignedInt},
        {QMetaType::fromType<ushort>(), TypeCode::UnsignedShort},
        {QMetaType::fromType<quint64>(), TypeCode::UnsignedLong},
        {QMetaType::fromType<float>(), TypeCode::Float},
        {QMetaType::fromType<double>(), TypeCode::Double},
        {QMetaType::fromType<bool>(), TypeCode::Bool},
        {QMetaType::fromType<void>(), TypeCode::Void},
        {QMetaType::fromType<const char*>(), TypeCode::CString},
        {QMetaType::fromType<QPointF>(), TypeCode::Point},
        {QMetaType::fromType<QSizeF>(), TypeCode::Size},
        {QMetaType::fromType<QRectF>(), TypeCode::Rect},
        {QMetaType::fromType<QRect>(), TypeCode::Rect},
        {QMetaType::fromType<QMarginsF>(), TypeCode::EdgeInsets},
        {QMetaType::fromType<QObject*>(), TypeCode::Object},
        {QMetaType::fromType<QString>(), TypeCode::Object},
        {QMetaType::fromType<QVariantList>(), TypeCode::Object},
        {QMetaType::fromType<const QMetaObject*>(), TypeCode::Class},
        {QMetaType::fromType<int*>(), TypeCode::Unsupported},
        {QMetaType(), TypeCode::Unsupported},
    };
    for (const auto& [type, code] : table) EXPECT_EQ(runtime::typeCode(type), code) << type.name();

    Sample sample;
    const QMetaMethod take = sample.metaObject()->method(sample.metaObject()->indexOfMethod("take(int,double)"));
    EXPECT_EQ(runtime::returnType(take), TypeCode::Object);
    // Argument indices start at 2: index 2 is take's int, 3 its double, and 4, past the last
    // parameter, is Unsupported. The QString result maps to Object.
    EXPECT_EQ(runtime::argumentTypeAtIndex(take, 2), TypeCode::Int);
    EXPECT_EQ(runtime::argumentTypeAtIndex(take, 3), TypeCode::Double);
    EXPECT_EQ(runtime::argumentTypeAtIndex(take, 4), TypeCode::Unsupported);
}

}  // namespace

#include "RuntimeInvokerTest.moc"
