/*
 * Checks how BroadcastParams turns into and out of a QVariantMap: the default values and their
 * types, a round trip through a settings file written by platform::UserDefaults and read by a
 * fresh instance, construction from dictionaries with missing, unknown or mistyped entries, and
 * get and set by key name. Each test builds its own record, so none depends on another's state.
 */
#include <gtest/gtest.h>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Platform/Desktop/UserDefaults.h"

#include <QTemporaryDir>

using namespace lumacap;

namespace {

// The 17 keys a default record writes. With the size check in the first test, the dictionary must
// hold these keys and no others.
const QStringList kKeysInOrder = {"title",
                                  "gameLabel",
                                  "gamePackageName",
                                  "gameIcon",
                                  "orientationLabel",
                                  "orientationValue",
                                  "orientationImaged",
                                  "qualityLabel",
                                  "qualityValue",
                                  "formatLabel",
                                  "formatValue",
                                  "resolutionLabel",
                                  "resolutionValue",
                                  "bitrateLabel",
                                  "bitrateValue",
                                  "audioSource",
                                  "videoSource"};

TEST(BroadcastParams, DefaultsAsADictionary) {
    const QVariantMap dictionary = BroadcastParams().toDictionary();
    ASSERT_EQ(dictionary.size(), 17);
    // Keys stored as numbers, with their default values. Every other key must be an empty string.
    const QVariantMap numbers{{"orientationValue", 270}, {"qualityValue", 0}, {"formatValue", 0},
                              {"resolutionValue", 0},    {"bitrateValue", 0}, {"audioSource", 0},
                              {"videoSource", 1}};
    for (const QString& key : kKeysInOrder) {
        ASSERT_TRUE(dictionary.contains(key)) << key.toStdString();
        const QVariant value = dictionary.value(key);
        if (numbers.contains(key)) {
            // Numeric fields come out boxed as LongLong, not as int.
            EXPECT_EQ(value.typeId(), QMetaType::LongLong) << key.toStdString();
            EXPECT_EQ(value.toLongLong(), numbers.value(key).toLongLong()) << key.toStdString();
        } else {
            EXPECT_EQ(value.typeId(), QMetaType::QString) << key.toStdString();
            EXPECT_TRUE(value.toString().isEmpty());
        }
    }
    EXPECT_TRUE(Serializable().toDictionary().isEmpty()) << "a plain record has no own properties";
}

TEST(BroadcastParams, RoundTripThroughTheSettingsFile) {
    BroadcastParams params;
    params.title = "Evening run";
    params.gameLabel = "Chess";
    params.orientationValue = 90;
    params.resolutionValue = 720;
    params.bitrateValue = 2500000;
    params.videoSource = 0;
    // The inner block ends the writer only after synchronize has succeeded, so the second
    // UserDefaults on the same path starts after the first is gone.
    QTemporaryDir root;
    {
        platform::UserDefaults defaults(root.path() + "/lumacap.conf");
        defaults.setObject(params.toDictionary(), "record_params");
        ASSERT_TRUE(defaults.synchronize());
    }
    platform::UserDefaults again(root.path() + "/lumacap.conf");
    const auto stored = again.dictionaryForKey("record_params");
    ASSERT_TRUE(stored);
    const BroadcastParams restored(*stored);
    // Comparing whole dictionaries checks all 17 entries at once, including the ones left at their
    // defaults.
    EXPECT_EQ(restored.toDictionary(), params.toDictionary());
    EXPECT_EQ(restored.title, "Evening run");
    EXPECT_EQ(restored.videoSource, 0);
}

// Each case builds a record from a dictionary and checks three fields. Missing keys keep the
// defaults (title empty, orientationValue 270, videoSource 1) and unknown keys are ignored.
// Numbers given as int or as an integral double are taken. Any value of the wrong kind leaves the
// field at its default.
TEST(BroadcastParams, FromDictionaries) {
    const struct {
        const char* what;
        QVariantMap dictionary;
        QString title;
        qint64 orientationValue;
        qint64 videoSource;
    } cases[] = {
        {"empty", {}, "", 270, 1},
        {"title and a stranger", {{"title", "T"}, {"colour", "red"}}, "T", 270, 1},
        {"no videoSource", {{"orientationValue", 0}}, "", 0, 1},
        {"int and double numbers", {{"orientationValue", int(180)}, {"videoSource", 0.0}}, "", 180, 0},
        // Values of the wrong type keep the default.
        {"text for a number", {{"videoSource", "0"}, {"orientationValue", "90"}}, "", 270, 1},
        {"number for a text", {{"title", 42}}, "", 270, 1},
        {"fraction", {{"videoSource", 0.5}}, "", 270, 1},
        {"empty value", {{"videoSource", QVariant()}}, "", 270, 1},
        {"too large", {{"videoSource", quint64(1) << 63}}, "", 270, 1},
        {"a list", {{"title", QStringList{"a"}}}, "", 270, 1},
    };
    for (const auto& c : cases) {
        // In "too large", 1 << 63 is 9223372036854775808, one past the largest qint64, so it is
        // not stored and videoSource stays 1. The 0.5 in "fraction" likewise has no integer form.
        const BroadcastParams params(c.dictionary);
        EXPECT_EQ(params.title, c.title) << c.what;
        EXPECT_EQ(params.orientationValue, c.orientationValue) << c.what;
        EXPECT_EQ(params.videoSource, c.videoSource) << c.what;
    }
}

// setValue reports false for a name that is no field, including the empty name, and value answers
// an invalid QVariant for such a name. ParameterType must stay one byte, with broadcast 0 and
// record 1.
TEST(BroadcastParams, KeyValueAccessByName) {
    BroadcastParams params;
    EXPECT_TRUE(params.setValue(qint64(1), "audioSource"));
    EXPECT_EQ(params.audioSource, 1);
    EXPECT_FALSE(params.setValue("x", "nothing"));
    EXPECT_FALSE(params.setValue("x", ""));
    EXPECT_EQ(params.value("audioSource").toLongLong(), 1);
    EXPECT_FALSE(params.value("nothing").isValid());
    EXPECT_EQ(static_cast<int>(ParameterType::broadcast), 0);
    EXPECT_EQ(static_cast<int>(ParameterType::record), 1);
    EXPECT_EQ(sizeof(ParameterType), 1u);
}

}  // namespace
