// The list screens' table: a clicked row does not stay selected, a screen's own handler sees the
// click, the loading footer's wrapping title and its spinner stopping when taken off.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "Lumacap/UI/BaseTableViewController.h"
#include "Lumacap/UI/LoadingTableFooter.h"
#include "UiTestSupport.h"

namespace {

using lumacap::IndexPath;
using lumacap_test::waitUntil;

// Two sections, with 2 and 3 rows, for 5 rows in all.
class NumbersScreen : public lumacap::BaseTableViewController {
public:
    std::vector<IndexPath> clicked;
    bool handleItself = false;

    int numberOfSections() const override { return 2; }
    int numberOfRowsInSection(int section) const override { return section == 0 ? 2 : 3; }
    QWidget* cellForRowAtIndexPath(const IndexPath& indexPath) override {
        return new QLabel(QStringLiteral("row %1.%2").arg(indexPath.section).arg(indexPath.row));
    }
    QString titleForHeaderInSection(int section) const override { return section == 0 ? "FIRST" : "SECOND"; }

protected:
    // Records every click; the base handler runs only when handleItself is false.
    void didSelectRowAtIndexPath(const IndexPath& indexPath) override {
        clicked.push_back(indexPath);
        if (!handleItself) BaseTableViewController::didSelectRowAtIndexPath(indexPath);
    }
};

TEST(BaseTableViewController, ClickedRowIsReportedAndLeftUnselected) {
    NumbersScreen screen;
    screen.resize(400, 600);
    screen.show();
    lumacap::TableView* table = screen.tableView();
    ASSERT_EQ(table->numberOfRows(), 5);
    // {1,2} is the third row of the second section.
    auto* cell = qobject_cast<QLabel*>(table->cellForRowAtIndexPath({1, 2}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->text(), "row 1.2");

    QTest::mouseClick(table->rowFrameAtIndexPath({1, 2}), Qt::LeftButton);
    EXPECT_EQ(screen.clicked, std::vector<IndexPath>({{1, 2}}));
    // The base handler leaves no row selected.
    EXPECT_FALSE(table->indexPathForSelectedRow().has_value());
    QWidget* frame = table->rowFrameAtIndexPath({1, 2});
    // The highlight is still on right after the click and must clear by itself.
    EXPECT_TRUE(frame->property("highlighted").toBool());  // fading
    EXPECT_TRUE(waitUntil([&] { return !frame->property("highlighted").toBool(); }));

    // A screen that handles the click itself decides about the selection.
    screen.handleItself = true;
    // Return on a row frame also counts as a click.
    QTest::keyClick(table->rowFrameAtIndexPath({0, 1}), Qt::Key_Return);
    EXPECT_EQ(screen.clicked.back(), (IndexPath{0, 1}));
    // With the base handler skipped, the row stays selected.
    ASSERT_TRUE(table->indexPathForSelectedRow().has_value());
    EXPECT_EQ(*table->indexPathForSelectedRow(), (IndexPath{0, 1}));
}

TEST(BaseTableViewController, ReloadFromARowsOwnClickIsSafe) {
    NumbersScreen screen;
    screen.handleItself = true;
    screen.show();
    // reloadData replaces the row frames while the clicked frame's click is still being handled.
    QObject::connect(screen.tableView(), &lumacap::TableView::rowClicked, &screen,
                     [&] { screen.tableView()->reloadData(); });
    QPointer<QWidget> old = screen.tableView()->rowFrameAtIndexPath({0, 0});
    QTest::mouseClick(old, Qt::LeftButton);
    // The old frame is deleted later, not while its own click is being handled.
    EXPECT_TRUE(waitUntil([&] { return old.isNull(); }));
    EXPECT_EQ(screen.tableView()->numberOfRows(), 5);
}

TEST(LoadingTableFooter, NoFoundTitleShowsEveryLineCentred) {
    lumacap::LoadingTableFooter footer;
    footer.resize(320, 200);
    lumacap::WrappingButton* button = footer.noFoundButton();
    // This title is too long for one line at a width of 320.
    button->setTitle("No found \"a very long search text that cannot fit on one line\" , help us add it to Lumacap?");
    footer.show();
    QLabel* label = button->titleLabel();
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    const int lineHeight = QFontMetrics(label->font()).lineSpacing();
    // The label grows to at least three line heights, and the button is at least as tall as the
    // label, so no line is cut off.
    EXPECT_GE(label->height(), 3 * lineHeight);
    EXPECT_GE(button->height(), label->height());
}

TEST(LoadingTableFooter, TakenOffItStopsItsSpinnerOnce) {
    lumacap::TableView table;
    auto* footer = new lumacap::LoadingTableFooter;
    table.setTableFooterView(footer);
    table.show();
    footer->loadingView()->startAnimating();
    EXPECT_TRUE(footer->loadingView()->isAnimating());

    // Hiding the footer stops its spinner, and a second hide must be harmless.
    footer->hide();
    EXPECT_FALSE(footer->loadingView()->isAnimating());
    footer->hide();  // again: nothing more to do
    EXPECT_FALSE(footer->loadingView()->isAnimating());

    // With its spinner gone, taking it off only hides it; replacing it deletes it.
    footer->show();
    // After deletion loadingView() returns nullptr, so hide must cope with a missing spinner.
    delete footer->loadingView();
    EXPECT_EQ(footer->loadingView(), nullptr);
    footer->hide();
    QPointer<lumacap::LoadingTableFooter> alive = footer;
    // Replacing the footer, here with nullptr, deletes the old one.
    table.setTableFooterView(nullptr);
    EXPECT_TRUE(alive.isNull());
}

}  // namespace
