// The "Parameters" list: what the screens index is taken, any other shape refused whole.
#include <gtest/gtest.h>

#include <QFile>
#include <set>

#include "Lumacap/Screens/Setup/ParameterList.h"
#include "Lumacap/UI/BundleResources.h"

namespace {

using lumacap::parseParameterList;

// Wraps `rows` in the XML prolog and a plist element. `rows` is the whole root, so callers pass an
// array, a dictionary or anything else.
QByteArray plist(const QByteArray& rows) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + rows + "</plist>";
}

// Builds one row dictionary with the keys the parser reads: title, key, DefaultValue, Titles and
// Values. By default it has titles A and B, values 1 and 2, and default 2. `extra` goes just
// before the closing tag, for example an Images array.
QByteArray row(const QByteArray& key, const QByteArray& extra = {},
               const QByteArray& titles = "<string>A</string><string>B</string>",
               const QByteArray& values = "<integer>1</integer><integer>2</integer>",
               const QByteArray& def = "<integer>2</integer>") {
    return "<dict><key>title</key><string>T " + key + "</string><key>key</key><string>" + key +
           "</string><key>DefaultValue</key>" + def + "<key>Titles</key><array>" + titles +
           "</array><key>Values</key><array>" + values + "</array>" + extra + "</dict>";
}

TEST(ParameterList, TakesWellFormedRows) {
    // Four rows, two of them with the key "dup". Rows are kept by key, so the result has three.
    const auto result = parseParameterList(
        plist("<array>" + row("with_images", "<key>Images</key><array><string>a</string><string>b</string></array>") +
              row("plain") + row("dup", {}, "<string>old</string>", "<integer>7</integer>") +
              row("dup", {}, "<string>new</string>", "<integer>8</integer>", "<integer>9</integer>") + "</array>"));
    ASSERT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    ASSERT_EQ(result.rows.size(), 3u);

    const auto& images = result.rows.at("with_images");
    EXPECT_EQ(images.title, "T with_images");
    EXPECT_EQ(images.defaultValue, 2);
    ASSERT_EQ(images.items.size(), 2u);
    // The second item has title B, image "b" from Images, no URL, empty text data and number 2.
    EXPECT_EQ(images.items[1], (lumacap::CellItem{"B", "b", std::nullopt, "", 2}));
    // Default 2 equals the value of item B, so its title is the label.
    EXPECT_EQ(images.defaultLabel(), "B");

    // A row with no Images key gives every item an empty image name.
    for (const auto& item : result.rows.at("plain").items) EXPECT_TRUE(item.imageNamed.isEmpty());

    // The later row of a key wins; a default no item carries keeps its value and has no label.
    const auto& dup = result.rows.at("dup");
    // The second "dup" row has one title, "new", with value 8 and default 9. 9 matches no value.
    ASSERT_EQ(dup.items.size(), 1u);
    EXPECT_EQ(dup.items[0].title, "new");
    EXPECT_EQ(dup.defaultValue, 9);
    EXPECT_EQ(dup.defaultLabel(), "");
}

// Every case must give no rows and a non-empty error. In "a row not a dictionary" a good row comes
// first and is still dropped, so one bad row rejects the whole list.
TEST(ParameterList, RefusesEveryOtherShapeWhole) {
    const struct {
        const char* name;
        QByteArray list;
    } cases[] = {
        {"empty", {}},
        {"not a property list", "garbage"},
        {"root not an array", plist("<dict/>")},
        {"a row not a dictionary", plist("<array>" + row("ok") + "<string>x</string></array>")},
        {"title missing",
         plist("<array><dict><key>key</key><string>k</string><key>DefaultValue</key><integer>1</integer>"
               "<key>Titles</key><array/><key>Values</key><array/></dict></array>")},
        {"fewer values than titles",
         plist("<array>" + row("k", {}, "<string>A</string><string>B</string>", "<integer>1</integer>") + "</array>")},
        {"fewer images than titles",
         plist("<array>" + row("k", "<key>Images</key><array><string>a</string></array>") + "</array>")},
        {"a value of text", plist("<array>" + row("k", {}, "<string>A</string>", "<string>1</string>") + "</array>")},
        {"a title of a number",
         plist("<array>" + row("k", {}, "<integer>5</integer>", "<integer>1</integer>") + "</array>")},
        {"default of text",
         plist("<array>" + row("k", {}, "<string>A</string>", "<integer>1</integer>", "<string>1</string>") +
               "</array>")},
        {"images not an array", plist("<array>" + row("k", "<key>Images</key><string>a</string>") + "</array>")},
        {"key of a number", plist("<array><dict><key>title</key><string>t</string><key>key</key><integer>3</integer>"
                                  "<key>DefaultValue</key><integer>1</integer><key>Titles</key><array/><key>Values</"
                                  "key><array/></dict></array>")},
    };
    // The case name is attached to each failure.
    for (const auto& c : cases) {
        const auto result = parseParameterList(c.list);
        EXPECT_TRUE(result.rows.empty()) << c.name;
        EXPECT_FALSE(result.error.isEmpty()) << c.name;
    }
}

TEST(ParameterList, TheBundledListHoldsOnlyValuesTheSessionScreenKnows) {
    // Reads the list shipped in the bundle, not a string built here.
    const auto rows = lumacap::loadBundleParameterList();
    // The session screen turns these into bit rates and frame sizes; any other value silently
    // falls back to its default.
    const std::map<QString, std::set<qint64>> known = {
        {"video_qulity", {320, 480, 640}},
        {"video_resolution", {480, 640, 720, 1080}},
        {"video_orientation", {0, 90, 180, 270}},
    };
    // The bundle holds exactly these three keys, no more.
    ASSERT_EQ(rows.size(), known.size());
    for (const auto& [key, values] : known) {
        SCOPED_TRACE(key.toStdString());
        ASSERT_TRUE(rows.count(key));
        const auto& parameter = rows.at(key);
        // The default must be a known value, and an item must carry it so that it gets a label.
        EXPECT_TRUE(values.count(parameter.defaultValue));
        EXPECT_FALSE(parameter.defaultLabel().isEmpty());
        for (const auto& item : parameter.items) {
            EXPECT_TRUE(values.count(item.intData)) << item.intData;
            // An item that names an image must find it in the bundle.
            if (!item.imageNamed.isEmpty()) {
                EXPECT_FALSE(lumacap::bundleImage(item.imageNamed).isNull()) << item.imageNamed.toStdString();
            }
        }
    }
    // The broadcast screen drops the last orientation: it must not be the default.
    EXPECT_NE(rows.at("video_orientation").items.back().intData, rows.at("video_orientation").defaultValue);
}

TEST(ParameterList, TheBundleHasTheGiftListAndTheImagesTheScreensName) {
    // The Gift list must resolve to a path inside the bundle.
    const QString gifts = lumacap::bundlePathForResource("Gift", "plist");
    ASSERT_FALSE(gifts.isEmpty());
    QFile file(gifts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("<key>emoji</key>"));
    // Each image the screens name must load at 24×24.
    for (const char* name : {"about", "record_videos", "tv_game_logo", "vantrel_logo", "close"})
        EXPECT_FALSE(lumacap::bundleImage(name, {24, 24}).isNull()) << name;
    // A name that climbs out of the bundle with ../ gets an empty path, and an unknown image gets
    // a null image.
    EXPECT_TRUE(lumacap::bundlePathForResource("../bundle/Gift", "plist").isEmpty());
    EXPECT_TRUE(lumacap::bundleImage("no_such_image").isNull());
}

}  // namespace
