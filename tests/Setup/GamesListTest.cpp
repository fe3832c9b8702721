// The games list over desktop entries made at test time: system apps left out, the search's
// filter, the delivery of the tapped row, and its picture.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "Lumacap/Screens/Setup/GamesViewController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "QtTestWait.h"
#include "SetupTestSupport.h"

namespace {

using lumacap::GamesViewController;
using lumacap::LocalApp;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

// Builds one desktop entry body. The three fixed keys make it a launchable application, and `keys`
// is appended as given, so each caller ends every line with a newline.
QByteArray entry(const QByteArray& keys) { return "[Desktop Entry]\nType=Application\nExec=false\n" + keys; }

class GamesListTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // Saves both XDG variables so TearDown can restore them. They are pointed at the temporary
        // tree only after all seven files are written.
        oldHome = qgetenv("XDG_DATA_HOME");
        oldDirs = qgetenv("XDG_DATA_DIRS");
        const QString apps = root.filePath("data/applications/");
        const auto write = [&](const char* id, const QByteArray& keys) {
            ASSERT_TRUE(setup_test::writeFile(apps + id + ".desktop", entry(keys)));
        };
        // Of the seven entries the test expects four rows: two share the name "Chess". The
        // Settings category, the System category and NoDisplay=true entries are expected to stay
        // out of the list.
        write("com.example.clash", "Name=Clash Royale\nCategories=Game;\n");
        write("com.example.chess1", "Name=Chess\n");
        write("com.example.chess2", "Name=Chess\n");
        write("org.example.settings", "Name=Settings Panel\nCategories=Settings;\n");
        write("org.example.monitor", "Name=System Monitor\nCategories=System;Monitor;\n");
        write("org.example.hidden", "Name=Hidden helper\nNoDisplay=true\n");
        // A name holding markup, used further down to show that titles are not read as rich text.
        write("org.example.markup", "Name=<b>Bold</b> Racer\nCategories=Game;\n");
        // The user data folder holds data/applications with the entries above. The system folder
        // list names a folder that is never made, so no other entries join the list.
        qputenv("XDG_DATA_HOME", root.filePath("data").toUtf8());
        qputenv("XDG_DATA_DIRS", root.filePath("none").toUtf8());
    }
    void TearDown() override {
        // The screen is destroyed before the environment is put back.
        stack.reset();
        qputenv("XDG_DATA_HOME", oldHome);
        qputenv("XDG_DATA_DIRS", oldDirs);
    }

    // Opens the games screen in a shown navigation stack and returns it. The completion records
    // each delivered app. `raw` stays valid while `stack` owns the controller. The apps load after
    // the screen is shown, so the helper spins until `apps` is filled and then 10 ms more for the
    // rows.
    GamesViewController* open() {
        auto games = std::make_unique<GamesViewController>();
        games->completion = [this](const LocalApp& app) { delivered.push_back(app); };
        GamesViewController* raw = games.get();
        stack = std::make_unique<lumacap::BaseNavigationController>(std::move(games));
        stack->resize(400, 560);
        setup_test::useAppStyle();
        stack->show();
        EXPECT_TRUE(spinUntil([&] { return !raw->apps.empty(); }));
        spinFor(10);
        return raw;
    }
    // Collects the title text of each row in section 0, in table order. Every cell is cast to
    // GameCell, so a cell of another kind would fail the cast.
    static QStringList shown(GamesViewController* games) {
        QStringList labels;
        for (int row = 0; row < games->tableView()->numberOfRows(); ++row)
            labels << qobject_cast<lumacap::GameCell*>(games->tableView()->cellForRowAtIndexPath({0, row}))
                          ->titleLabel()
                          ->text();
        return labels;
    }

    QTemporaryDir root;
    QByteArray oldHome, oldDirs;
    std::vector<LocalApp> delivered;
    std::unique_ptr<lumacap::BaseNavigationController> stack;
};

TEST_F(GamesListTest, ListsTheUsersAppsAndFiltersThemByName) {
    GamesViewController* games = open();
    QStringList all = shown(games);
    // Same-named entries with different ids are not merged.
    EXPECT_EQ(all.count("Chess"), 2) << "same names stay two rows";
    // The row order is not under test, so the list is sorted before comparing.
    all.sort();
    EXPECT_EQ(all, (QStringList{"<b>Bold</b> Racer", "Chess", "Chess", "Clash Royale"}));
    // Plain text: markup in a name is shown as typed.
    for (int row = 0; row < games->tableView()->numberOfRows(); ++row)
        EXPECT_EQ(qobject_cast<lumacap::GameCell*>(games->tableView()->cellForRowAtIndexPath({0, row}))
                      ->titleLabel()
                      ->textFormat(),
                  Qt::PlainText);
    setup_test::savePicture(stack.get(), "games_list");

    // Case-sensitive substring filter. "clash" finds nothing, " Royale" matches with its leading
    // space, and empty text brings back all four rows.
    const struct {
        const char* text;
        QStringList labels;
    } searches[] = {
        {"Clash", {"Clash Royale"}},      {"clash", {}},
        {"Ch", {"Chess", "Chess"}},       {" Royale", {"Clash Royale"}},
        {"Racer", {"<b>Bold</b> Racer"}}, {"", {"<b>Bold</b> Racer", "Chess", "Chess", "Clash Royale"}},
    };
    for (const auto& search : searches) {
        games->searchBar()->setText(search.text);
        QStringList labels = shown(games);
        labels.sort();
        EXPECT_EQ(labels, search.labels) << search.text;
        // The controller's `query` follows the bar's text in every case.
        EXPECT_EQ(games->query, search.text);
    }

    // The same text again does not reload (the rows stay the same widgets).
    games->searchBar()->setText("Ch");
    // Keeps the first row's widget. Passing the same text again must leave that exact widget in
    // place.
    QWidget* firstRow = games->tableView()->rowFrameAtIndexPath({0, 0});
    games->searchBarTextDidChange("Ch");
    EXPECT_EQ(games->tableView()->rowFrameAtIndexPath({0, 0}), firstRow);

    // The search button shows the whole list again and keeps the text; more typing filters anew.
    QTest::keyClick(games->searchBar(), Qt::Key_Return);
    // Return shows all four rows while the text and `query` keep "Ch". The single key "e" then
    // turns the text into "Che" and filters again.
    EXPECT_EQ(shown(games).size(), 4);
    EXPECT_EQ(games->searchBar()->text(), "Ch");
    EXPECT_EQ(games->query, "Ch");
    QTest::keyClicks(games->searchBar(), "e");
    EXPECT_EQ(shown(games), (QStringList{"Chess", "Chess"}));
}

TEST_F(GamesListTest, ATapOnAFilteredListDeliversThatRowsApp) {
    GamesViewController* games = open();
    games->searchBar()->setText("Clash");
    // Row 0 of the filtered list is the Clash entry, not row 0 of the full list. The delivered app
    // must be the one behind the filtered row.
    QTest::mouseClick(games->tableView()->rowFrameAtIndexPath({0, 0}), Qt::LeftButton);
    EXPECT_TRUE(qobject_cast<lumacap::GameCell*>(games->tableView()->cellForRowAtIndexPath({0, 0}))->hasCheckmark());
    // The checkmark appears at the click, but the delivery comes later, so the test spins for it.
    ASSERT_TRUE(spinUntil([&] { return !delivered.empty(); }));
    EXPECT_EQ(delivered[0].label, "Clash Royale");
    EXPECT_EQ(delivered[0].bundleId, "com.example.clash");
    // After 250 ms more there is still exactly one delivery for one tap.
    spinFor(250);
    EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace
