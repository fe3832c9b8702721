// The value picker (marks, delayed delivery, images) and the start footer (its two states and
// the action it sends up the widget chain), offscreen, with their pictures.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Lumacap/Screens/Setup/PickerViewController.h"
#include "Lumacap/Screens/Setup/StartBroadcastTableFooter.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "QtTestWait.h"
#include "SetupTestSupport.h"

namespace {

using lumacap::CellItem;
using lumacap::IndexPath;
using lumacap::PickerCell;
using lumacap::PickerViewController;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

// Builds a CellItem in field order: title, image name, no image URL, text data, number. Text data
// and image default to empty.
CellItem item(const char* title, qint64 value, const char* data = "", const char* image = "") {
    return CellItem{title, image, std::nullopt, data, value};
}

class PickerTest : public testing::Test {
protected:
    // A picker configured as the set-up screens open it, in a shown navigation stack.
    PickerViewController* open(std::vector<CellItem> datas, qint64 selected = 0,
                               std::optional<QString> selectedText = std::nullopt, bool withCompletion = true) {
        // The fields are set before the picker is shown, as the set-up screens do.
        auto picker = std::make_unique<PickerViewController>();
        picker->setNavigationTitle("Orientation");
        picker->datas = std::move(datas);
        picker->defaultValueInt = selected;
        picker->defaultValueString = std::move(selectedText);
        // With `withCompletion` false the completion stays empty, for the tap-without-completion
        // case.
        if (withCompletion) picker->completion = [this](const CellItem& chosen) { delivered.push_back(chosen); };
        PickerViewController* raw = picker.get();
        // Assigning `stack` destroys any earlier stack together with its picker.
        stack = std::make_unique<lumacap::BaseNavigationController>(std::move(picker));
        stack->resize(400, 420);
        setup_test::useAppStyle();
        stack->show();
        spinFor(10);
        return raw;
    }
    // Returns the section-0 row indexes whose PickerCell shows a checkmark, in order. Cells that
    // are not PickerCells are skipped.
    static std::vector<int> markedRows(PickerViewController* picker) {
        std::vector<int> rows;
        for (int row = 0; row < picker->tableView()->numberOfRows(); ++row)
            if (auto* cell = qobject_cast<PickerCell*>(picker->tableView()->cellForRowAtIndexPath({0, row}));
                cell && cell->hasCheckmark())
                rows.push_back(row);
        return rows;
    }
    static void tap(PickerViewController* picker, int row) {
        // Clicks the row's frame widget, where the table takes taps.
        QTest::mouseClick(picker->tableView()->rowFrameAtIndexPath({0, row}), Qt::LeftButton);
    }

    std::vector<CellItem> delivered;
    std::unique_ptr<lumacap::BaseNavigationController> stack;
};

// With no text set, rows are marked by number. With a text set, the text alone decides: "y" marks
// rows 1 and 2, even though row 1 holds 6 while 5 is selected and row 0 holds 5.
TEST_F(PickerTest, MarksTheRowsThatCarryTheSelectedValue) {
    const struct {
        const char* name;
        std::vector<CellItem> datas;
        qint64 selected;
        std::optional<QString> selectedText;
        std::vector<int> marked;
    } cases[] = {
        {"nothing set marks every 0", {item("a", 0), item("b", 5), item("c", 0)}, 0, std::nullopt, {0, 2}},
        {"by number", {item("a", 0), item("b", 5), item("c", 6)}, 5, std::nullopt, {1}},
        {"text decides when present",
         {item("a", 5, "x"), item("b", 6, "y"), item("c", 5, "y")},
         5,
         QString("y"),
         {1, 2}},
        {"no rows", {}, 0, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each open replaces the previous picker, so every case starts fresh.
        PickerViewController* picker = open(c.datas, c.selected, c.selectedText);
        EXPECT_EQ(picker->tableView()->numberOfRows(), static_cast<int>(c.datas.size()));
        EXPECT_EQ(markedRows(picker), c.marked);
    }
}

TEST_F(PickerTest, ATapMovesTheMarkAndDeliversACopyOfTheRowLater) {
    PickerViewController* picker = open({item("Landscape", 270, "", "orientation_landscape"),
                                         item("Portrait", 0, "", "orientation_portrait"), item("Left", 90)},
                                        270);
    // 270 matches only Landscape.
    ASSERT_EQ(markedRows(picker), std::vector<int>{0});
    setup_test::savePicture(stack.get(), "value_picker");

    // The mark moves at the tap, but the completion is called later.
    tap(picker, 1);
    EXPECT_EQ(markedRows(picker), std::vector<int>{1});
    EXPECT_TRUE(delivered.empty()) << "delivered at once";
    ASSERT_TRUE(spinUntil([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered[0], item("Portrait", 0, "", "orientation_portrait"));
    // The picker's selection takes the tapped row's number and text. The text becomes "" rather
    // than nullopt, so text decides the marks from here on.
    EXPECT_EQ(picker->defaultValueInt, 0);
    EXPECT_EQ(picker->defaultValueString, QString(""));

    // From now on the (empty) text marks: every row sharing it shows the mark once reloaded.
    picker->tableView()->reloadData();
    // All three rows have empty text data, so all match "".
    EXPECT_EQ(markedRows(picker), (std::vector<int>{0, 1, 2}));

    // Two quick taps: two deliveries, in order.
    delivered.clear();
    // Both taps land before either delivery, and both are delivered in tap order.
    tap(picker, 2);
    tap(picker, 0);
    ASSERT_TRUE(spinUntil([&] { return delivered.size() == 2; }));
    EXPECT_EQ(delivered[0].title, "Left");
    EXPECT_EQ(delivered[1].title, "Landscape");
}

TEST_F(PickerTest, NoDeliveryToAGonePickerOrWithoutACompletionAtTheTap) {
    // The completion is empty at the tap. Setting it afterwards delivers nothing within 350 ms,
    // though the mark still moved.
    PickerViewController* picker = open({item("a", 1), item("b", 2)}, 1, std::nullopt, false);
    tap(picker, 1);
    picker->completion = [this](const CellItem& chosen) { delivered.push_back(chosen); };  // too late
    spinFor(350);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(markedRows(picker), std::vector<int>{1});

    picker = open({item("a", 1), item("b", 2)}, 1);
    tap(picker, 0);
    // The stack is destroyed before the delayed delivery is due, and nothing arrives afterwards.
    stack.reset();  // the picker goes with its stack
    spinFor(350);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(PickerTest, ImagesFromTheBundleWinOverAddresses) {
    // Row 0 has both a bundle image name and a URL. Row 1 has only a URL. Row 2 has neither.
    CellItem both = item("both", 1, "", "orientation_portrait");
    both.imageUrl = QUrl("https://example.invalid/x.png");
    CellItem remote = item("remote", 2);
    remote.imageUrl = QUrl("https://example.invalid/y.png");
    PickerViewController* picker = open({both, remote, item("none", 3)});
    auto image = [&](int row) {
        auto* cell = qobject_cast<PickerCell*>(picker->tableView()->cellForRowAtIndexPath({0, row}));
        // A hidden image view counts as no image and gives a null QImage.
        return cell->imageView()->isVisibleTo(cell) ? cell->imageView()->pixmap().toImage() : QImage();
    };
    EXPECT_FALSE(image(0).isNull());
    EXPECT_FALSE(image(1).isNull());  // the placeholder: nothing is fetched
    // The bundle image is shown rather than the placeholder, so rows 0 and 1 differ.
    EXPECT_NE(image(0), image(1));
    EXPECT_TRUE(image(2).isNull());
}

// A screen that answers the footer's action.
class Responder : public QWidget {
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void nextStep() { ++calls; }
};

TEST(StartFooter, LoadingAndReadyStatesAndTheActionUpTheChain) {
    Responder screen;
    // `holder` has no nextStep slot, so the footer's action must pass it and reach `screen`.
    auto* holder = new QWidget(&screen);  // the action passes widgets that do not answer it
    auto* footer = new lumacap::StartBroadcastTableFooter(holder);
    screen.resize(360, 120);
    holder->resize(360, 120);
    footer->resize(360, 110);
    setup_test::useAppStyle();
    screen.show();
    QPushButton* button = footer->broadcastButton();
    EXPECT_TRUE(button->styleSheet().contains("border-radius: 22px"));  // half of 44, a capsule

    // Before setDelegate the click reaches nobody.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(screen.calls, 0) << "no action stored yet";

    struct State {
        QString title;
        bool enabled;
        bool spinning;
    };
    // Reads the title, the enabled flag and whether the loading view is visible at one moment.
    auto state = [&] { return State{button->text(), button->isEnabled(), footer->loadingView()->isVisible()}; };
    footer->hideLoading();
    // hideLoading before initView leaves the title empty.
    EXPECT_EQ(state().title, "") << "no text set: an empty title";

    footer->initView("Next step");
    // Stores the slot name that a click calls on the first ancestor that answers it.
    footer->setDelegate("nextStep");
    const struct {
        const char* name;
        std::function<void()> act;
        State expected;
    } steps[] = {
        {"loading", [&] { footer->showLoading(); }, {"", false, true}},
        {"loading twice", [&] { footer->showLoading(); }, {"", false, true}},
        {"one hide is enough", [&] { footer->hideLoading(); }, {"Next step", true, false}},
    };
    for (const auto& step : steps) {
        step.act();
        const State now = state();
        EXPECT_EQ(now.title, step.expected.title) << step.name;
        EXPECT_EQ(now.enabled, step.expected.enabled) << step.name;
        EXPECT_EQ(now.spinning, step.expected.spinning) << step.name;
    }
    // Ready: the click reaches `screen` once.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(screen.calls, 1);
    setup_test::savePicture(&screen, "start_footer");
    // Loading again disables the button, so the next click must not count.
    footer->showLoading();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(screen.calls, 1) << "a loading footer takes no taps";
    setup_test::savePicture(&screen, "start_footer_loading");
}

}  // namespace

#include "PickerAndFooterTest.moc"
