// The recordings screen offscreen: its rows from a documents folder made at test time, its
// empty-list footer, the actions through their sheets and confirmations, and its picture.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>

#include "Lumacap/Screens/Recordings/RecodingsCell.h"
#include "Lumacap/Screens/Recordings/RecordingPlayer.h"
#include "Lumacap/Screens/Recordings/RecordingsViewController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "MovieFixtures.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/URLOpener.h"
#include "QtTestWait.h"
#include "QtTestPictures.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using lumacap::IndexPath;
using lumacap::RecodingsCell;
using lumacap::RecordingsViewController;
using lumacap_test::savePicture;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;
using lumacap_test::writeFile;

// As in the scan tests, a failure returns only from this helper.
void setModified(const QString& path, qint64 secondsSinceEpoch) {
    ASSERT_TRUE(lumacap_test::setModified(path, secondsSinceEpoch)) << path.toStdString();
}

// The movies are made once for the program; each test copies what it needs into the
// documents folder, which starts empty.
class RecordingsScreenTest : public testing::Test {
protected:
    // Movies are generated once per suite and shared by every test; movies_ is owned here and
    // deleted in TearDownTestSuite, so tests copy them and never move them.
    static void SetUpTestSuite() {
        movies_ = new QTemporaryDir;
        ASSERT_TRUE(lumacap_test::makeMovie(movie("short"), 1.5));
        ASSERT_TRUE(lumacap_test::makeMovie(movie("minute"), 59.9, 10));
        ASSERT_TRUE(lumacap_test::makeMovie(movie("long"), 75, 1));
        ASSERT_TRUE(lumacap_test::makeMovie(movie("hour"), 3725, 1));
    }
    static void TearDownTestSuite() { delete movies_; }
    static QString movie(const char* name) { return movies_->filePath(QString::fromUtf8(name) + ".mp4"); }

    // The documents folder is removed so each test starts with no files, and documentsFolder must
    // still give a path afterwards; the Videos folder points into this test's own temporary folder
    // and is not created yet.
    void SetUp() override {
        docs_ = platform::documentsFolder();
        ASSERT_FALSE(docs_.isEmpty());
        ASSERT_TRUE(QDir(docs_).removeRecursively());
        ASSERT_FALSE(platform::documentsFolder().isEmpty());
        setVideosFolder(videos_.filePath("Videos"));
    }
    // The opener is reset because a test's opener may capture that test's locals by reference, and
    // those die when the test ends.
    void TearDown() override {
        platform::setURLOpener({});
        QDir(docs_).removeRecursively();
    }

    // Where the desktop says the user's Videos folder is (the XDG user folders file).
    static void setVideosFolder(const QString& folder) {
        // XDG_CONFIG_HOME must already be set by the test environment; the line is written in the
        // XDG user folders format and read back through videosFolder to prove it took effect.
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        ASSERT_TRUE(writeFile(config + "/user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + folder.toUtf8() + "\"\n"));
        ASSERT_EQ(platform::videosFolder(), folder);
    }

    // A file below the documents folder: a copy of a movie, or `bytes` when no movie is named.
    QString place(const QString& relative, qint64 modified, const char* movieName = nullptr,
                  const QByteArray& bytes = {}) {
        // QFile::copy does not overwrite, so placing the same relative path twice fails the
        // expectation.
        const QString path = docs_ + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        if (movieName)
            EXPECT_TRUE(QFile::copy(movie(movieName), path));
        else
            EXPECT_TRUE(writeFile(path, bytes));
        setModified(path, modified);
        return path;
    }

    // A loaded screen in a navigation stack, shown at a phone-like size.
    RecordingsViewController* openScreen() {
        // Assigning stack_ destroys any earlier stack, so a screen pointer from an earlier call
        // must not be used after the next call. spinFor(20) lets the show and the first layout
        // run, and qobject_cast gives null when the top screen has another type.
        stack_ = std::make_unique<lumacap::BaseNavigationController>(std::make_unique<RecordingsViewController>());
        stack_->resize(420, 640);
        stack_->show();
        spinFor(20);
        return qobject_cast<RecordingsViewController*>(stack_->topViewController());
    }

    // Defaulted equality and the stream operator let EXPECT_EQ compare whole rows and print them
    // on failure.
    struct Row {
        QString title, duration, size;
        friend bool operator==(const Row&, const Row&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Row& row) {
            return out << "{" << row.title.toStdString() << ", " << row.duration.toStdString() << ", "
                       << row.size.toStdString() << "}";
        }
    };
    // Reads the labels of section 0 row by row and stops at the first row without a RecodingsCell,
    // so a missing cell shows up as a shorter list.
    static std::vector<Row> shownRows(RecordingsViewController* screen) {
        std::vector<Row> rows;
        for (int row = 0; row < screen->tableView()->numberOfRows(); ++row) {
            auto* cell = qobject_cast<RecodingsCell*>(screen->tableView()->cellForRowAtIndexPath({0, row}));
            if (!cell) return rows;
            rows.push_back({cell->titleLabel()->text(), cell->durationLabel()->text(), cell->sizeLabel()->text()});
        }
        return rows;
    }

    // Clicks a row and answers the box it opens with the button of that index.
    static QMessageBox* openBox(QWidget* screen) {
        // Waits for the first QMessageBox child to exist and be visible; the assignment inside the
        // lambda keeps the last one found, which is null when none ever appears.
        QMessageBox* box = nullptr;
        EXPECT_TRUE(spinUntil([&] { return (box = screen->findChild<QMessageBox*>()) && box->isVisible(); }));
        return box;
    }
    static void answer(QMessageBox* box, int action) {
        // Buttons are found by object name, alertAction followed by the index; spinFor(20) lets
        // the click's follow-up, such as the next box, appear.
        auto* button = box->findChild<QAbstractButton*>(QStringLiteral("alertAction%1").arg(action));
        ASSERT_NE(button, nullptr) << action;
        button->click();
        spinFor(20);
    }
    static QMessageBox* clickRow(RecordingsViewController* screen, int row) {
        // The click lands 10 pixels inside the row's frame; the box it opens is returned, or null
        // after a failed wait.
        QWidget* frame = screen->tableView()->rowFrameAtIndexPath({0, row});
        EXPECT_NE(frame, nullptr);
        if (!frame) return nullptr;
        QTest::mouseClick(frame, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        return openBox(screen);
    }
    static QString toastText(QWidget* screen) {
        // Gives the text of the first non-empty label in a visible ProgressOverlay, or empty when
        // no toast is shown.
        for (auto* overlay : screen->findChildren<lumacap::ProgressOverlay*>())
            if (overlay->isVisible())
                for (auto* label : overlay->findChildren<QLabel*>())
                    if (!label->text().isEmpty()) return label->text();
        return {};
    }

    static QTemporaryDir* movies_;
    QString docs_;
    QTemporaryDir videos_;
    std::unique_ptr<lumacap::BaseNavigationController> stack_;
};
QTemporaryDir* RecordingsScreenTest::movies_ = nullptr;

// Times 1000 to 1040 put notes.ts first and short.MP4 last; notes.txt at 1050 is not a video, and
// a file in nested folders is titled by its name alone.
TEST_F(RecordingsScreenTest, RowsShowNameDurationAndSizeNewestFirst) {
    place("short.MP4", 1000, "short");
    place("nested/one/minute.mp4", 1005, "minute");
    place("x.MP4/long.Mov", 1010, "long");
    place("hour.mkv", 1020, "hour");
    // A copy cut to 2000 bytes has no readable length, so it shows --:--, and its 2000 bytes show
    // as 2KB.
    lumacap_test::makeTruncatedCopy(movie("short"), docs_ + "/broken.mp4", 2000);
    setModified(docs_ + "/broken.mp4", 1030);
    place("notes.ts", 1040, nullptr, QByteArray(1023, 'n'));
    place("notes.txt", 1050, nullptr, "not listed");
    const auto sizeOf = [&](const char* name) {
        return RecodingsCell::formatFileSize(static_cast<std::uint64_t>(QFileInfo(movie(name)).size()));
    };

    RecordingsViewController* screen = openScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->navigationTitle(), "Recordings");
    // Durations round down and gain an hour field only when needed: 3725 s is 1:02:05, 75 s is
    // 01:15, 59.9 s is 00:59 and 1.5 s is 00:01.
    const std::vector<Row> expected = {
        {"notes.ts", "--:--", "1023B"},
        {"broken.mp4", "--:--", "2KB"},
        {"hour.mkv", "1:02:05", sizeOf("hour")},
        {"long.Mov", "01:15", sizeOf("long")},
        {"minute.mp4", "00:59", sizeOf("minute")},
        {"short.MP4", "00:01", sizeOf("short")},
    };
    EXPECT_EQ(shownRows(screen), expected);
    // With rows present there is neither an empty view nor a footer.
    EXPECT_EQ(screen->emptyView(), nullptr);
    EXPECT_EQ(screen->tableView()->tableFooterView(), nullptr);
}

// A name is any bytes on Linux: one that is not UTF-8 (made by another program, or copied from
// a system of another encoding) is listed, its stray bytes shown as U+FFFD, its movie read, and
// a delete removes that very file.
TEST_F(RecordingsScreenTest, ARecordingWhoseNameIsNotUtf8IsListedAndCanBeDeleted) {
    QFile source(movie("short"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    // The name's raw bytes go straight to open, so the file carries exactly them; O_EXCL fails if
    // the name already exists.
    const QByteArray native = QFile::encodeName(docs_) + "/clip-\xff\xfe-\xc3.mp4";
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
    ::close(fd);
    // The raw file's modification time is its creation time, later than 1000, so it is row 0 and
    // plain.mp4 is row 1.
    place("plain.mp4", 1000, "short");

    RecordingsViewController* screen = openScreen();
    const std::vector<Row> rows = shownRows(screen);
    ASSERT_EQ(rows.size(), 2u);
    // ff and fe give two U+FFFD, and c3 followed by a dot is a cut sequence that gives a third.
    const QString shownName = QStringLiteral("clip-\uFFFD\uFFFD-\uFFFD.mp4");
    EXPECT_EQ(rows[0],
              (Row{shownName, "00:01", RecodingsCell::formatFileSize(static_cast<std::uint64_t>(bytes.size()))}));
    EXPECT_EQ(rows[1].title, "plain.mp4");

    // Sheet action 3 is Delete and confirmation action 1 confirms; lstat failing shows that
    // nothing, not even a link, is left at that name.
    answer(clickRow(screen, 0), 3);
    answer(openBox(screen), 1);
    struct stat info {};
    EXPECT_NE(::lstat(native.constData(), &info), 0);
    EXPECT_TRUE(QFile::exists(docs_ + "/plain.mp4"));
    ASSERT_EQ(shownRows(screen).size(), 1u);
}

TEST_F(RecordingsScreenTest, ARecordingMadeMeanwhileShowsWhenTheListOpensAgain) {
    // The first screen scans an empty folder, so the movie placed afterwards must not appear until
    // a new screen loads.
    RecordingsViewController* first = openScreen();
    ASSERT_NE(first->emptyView(), nullptr);
    place("2026-12-14_10-00-00.MP4", 1000, "short");   // a recording has ended since
    EXPECT_EQ(first->tableView()->numberOfRows(), 0);  // a shown list is not scanned again

    // Opening the second screen destroys the first stack, so first is not used again.
    RecordingsViewController* second = openScreen();
    ASSERT_EQ(shownRows(second).size(), 1u);
    EXPECT_EQ(shownRows(second)[0].title, "2026-12-14_10-00-00.MP4");
    EXPECT_EQ(second->emptyView(), nullptr);
}

// Below 1024 bytes the size prints in B. KB and MB print one above the whole quotient, so 1024
// bytes is 2KB and 1048575 is 1024KB. From 1073741824 up, GB has two decimals, and 1610612736 is
// 1.50GB.
TEST(RecodingsCell, SizeTexts) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},        {1023, "1023B"},        {1024, "2KB"},          {1048575, "1024KB"},
        {1048576, "2MB"}, {1073741823, "1024MB"}, {1073741824, "1.00GB"}, {1610612736, "1.50GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(RecodingsCell::formatFileSize(c.bytes), c.text) << c.bytes;
}

// The footer is as tall as the viewport, and it still matches after the window's width and height
// swap.
TEST_F(RecordingsScreenTest, AnEmptyFolderShowsTheFooterFillingTheList) {
    RecordingsViewController* screen = openScreen();
    ASSERT_NE(screen->emptyView(), nullptr);
    EXPECT_EQ(screen->tableView()->tableFooterView(), screen->emptyView());
    EXPECT_EQ(screen->tableView()->numberOfRows(), 0);
    EXPECT_EQ(screen->emptyView()->height(), screen->tableView()->viewport()->height());

    stack_->resize(640, 420);  // the desktop's rotation
    spinFor(20);
    EXPECT_EQ(screen->emptyView()->height(), screen->tableView()->viewport()->height());
}

// Rows run newest first, so row 1 is older.mp4, named in the informative text; the button order
// fixes the indices used elsewhere: 0 play, 1 open, 2 save, 3 delete, 4 cancel.
TEST_F(RecordingsScreenTest, TheSheetOffersTheActionsForTheClickedFile) {
    place("older.mp4", 1000, "short");
    place("newer.mp4", 2000, "short");
    RecordingsViewController* screen = openScreen();

    QMessageBox* sheet = clickRow(screen, 1);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->objectName(), "actionSheet");
    EXPECT_EQ(sheet->text(), "");  // no title
    EXPECT_EQ(sheet->informativeText(), "older.mp4");
    const QStringList titles = {"Play", "Open In...", "Save to Camera Roll", "Delete", "Cancel"};
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = sheet->findChild<QAbstractButton*>(QStringLiteral("alertAction%1").arg(i));
        ASSERT_NE(button, nullptr) << i;
        EXPECT_EQ(button->text(), titles[i]);
    }
    // Clicking a row leaves no selection behind.
    EXPECT_FALSE(screen->tableView()->indexPathForSelectedRow().has_value());

    answer(sheet, 4);  // cancel
    EXPECT_EQ(screen->videos().size(), 2u);
    EXPECT_TRUE(QFile::exists(docs_ + "/older.mp4"));
}

// Times 3000, 2000 and 1000 make gone.mp4 row 1; the first round cancels at the confirmation and
// the second confirms.
TEST_F(RecordingsScreenTest, DeleteAsksFirstAndRemovesOnlyThatFile) {
    place("keep.mp4", 3000, "short");
    const QString gone = place("gone.mp4", 2000, "short");
    place("also-kept.mp4", 1000, "short");
    RecordingsViewController* screen = openScreen();

    answer(clickRow(screen, 1), 3);
    QMessageBox* confirm = openBox(screen);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Are you sure delete this video?");
    EXPECT_EQ(confirm->informativeText(), "");
    EXPECT_EQ(confirm->findChild<QAbstractButton*>("alertAction0")->text(), "Cancel");
    EXPECT_EQ(confirm->findChild<QAbstractButton*>("alertAction1")->text(), "Delete");
    answer(confirm, 0);  // cancel keeps everything
    EXPECT_TRUE(QFile::exists(gone));
    EXPECT_EQ(screen->tableView()->numberOfRows(), 3);

    answer(clickRow(screen, 1), 3);
    answer(openBox(screen), 1);
    // The row goes at once, with no new scan, and the rows around it keep their order.
    EXPECT_FALSE(QFile::exists(gone));
    std::vector<Row> rows = shownRows(screen);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "keep.mp4");
    EXPECT_EQ(rows[1].title, "also-kept.mp4");
    EXPECT_EQ(screen->emptyView(), nullptr);
}

// Removing the only row replaces the empty list with the footer view.
TEST_F(RecordingsScreenTest, DeletingTheLastRecordingBringsTheFooter) {
    const QString only = place("only.mp4", 1000, "short");
    RecordingsViewController* screen = openScreen();
    ASSERT_EQ(screen->emptyView(), nullptr);

    answer(clickRow(screen, 0), 3);
    answer(openBox(screen), 1);
    EXPECT_FALSE(QFile::exists(only));
    EXPECT_EQ(screen->tableView()->numberOfRows(), 0);
    ASSERT_NE(screen->emptyView(), nullptr);
    EXPECT_EQ(screen->tableView()->tableFooterView(), screen->emptyView());
}

// The file is swapped for a folder behind the screen's back, and deleteVideo is called directly;
// the removal refuses a folder, so the list keeps its row.
TEST_F(RecordingsScreenTest, ARemovalThatFailsChangesNothing) {
    const QString path = place("clip.mp4", 1000, "short");
    RecordingsViewController* screen = openScreen();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));  // a folder now stands where the file was: never removed

    screen->deleteVideo(path, {0, 0});
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(screen->videos().size(), 1u);
    EXPECT_EQ(screen->tableView()->numberOfRows(), 1);
}

// A clip.MP4 already in Videos forces the free name clip (1).MP4, which gets the source's bytes;
// the user's file keeps its text, and no box stays open.
TEST_F(RecordingsScreenTest, SaveCopiesIntoTheVideosFolderUnderAFreeName) {
    const QString path = place("clip.MP4", 1000, "short");
    ASSERT_TRUE(QDir().mkpath(videos_.filePath("Videos")));
    ASSERT_TRUE(writeFile(videos_.filePath("Videos/clip.MP4"), "the user's own clip"));
    RecordingsViewController* screen = openScreen();

    answer(clickRow(screen, 0), 2);
    ASSERT_TRUE(spinUntil([&] { return !toastText(screen).isEmpty(); }));
    EXPECT_EQ(toastText(screen), "Save Successfully!");
    EXPECT_EQ(lumacap_test::fileBytes(videos_.filePath("Videos/clip (1).MP4")), lumacap_test::fileBytes(path));
    EXPECT_EQ(lumacap_test::fileBytes(videos_.filePath("Videos/clip.MP4")), "the user's own clip");
    EXPECT_EQ(screen->findChild<QMessageBox*>(), nullptr);
}

// A file where the Videos folder should be makes the newer clip fail to save, and the older
// text.mp4 is no movie, so it gets the incompatibility message; neither shows a toast.
TEST_F(RecordingsScreenTest, SaveFailuresAreToldAndLeaveNoToast) {
    place("clip.MP4", 2000, "short");
    place("text.mp4", 1000, nullptr, "not a movie");
    ASSERT_TRUE(writeFile(videos_.filePath("Videos"), "a file where the folder should be"));
    RecordingsViewController* screen = openScreen();

    answer(clickRow(screen, 0), 2);
    QMessageBox* failed = openBox(screen);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text(), "Save failed!");
    EXPECT_TRUE(toastText(screen).isEmpty());
    answer(failed, 0);

    answer(clickRow(screen, 1), 2);
    QMessageBox* incompatible = openBox(screen);
    ASSERT_NE(incompatible, nullptr);
    EXPECT_EQ(incompatible->text(), "Dont support 1080P video save to Camera Roll!");
    answer(incompatible, 0);
    EXPECT_TRUE(toastText(screen).isEmpty());
}

// The replacement opener records each URL and reports success, so action 1 can be checked without
// a desktop.
TEST_F(RecordingsScreenTest, OpenInHandsTheFileToTheDesktop) {
    const QString path = place("clip.MP4", 1000, "short");
    std::vector<QUrl> opened;
    platform::setURLOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    RecordingsViewController* screen = openScreen();
    answer(clickRow(screen, 0), 1);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(path)});
}

// The player window is a child of the screen; once it plays, spinFor(300) leaves time for pictures
// before the screenshot.
TEST_F(RecordingsScreenTest, PlayOpensThePlayerWindowOnTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler qtOwnLeaks;  // see the player's test
#endif
    const QString path = place("clip.MP4", 1000, "short");
    RecordingsViewController* screen = openScreen();
    answer(clickRow(screen, 0), 0);
    lumacap::RecordingPlayer* player = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (player = screen->findChild<lumacap::RecordingPlayer*>()) && player->isVisible(); }));
    EXPECT_EQ(player->player()->source(), QUrl::fromLocalFile(path));
    EXPECT_TRUE(spinUntil([&] { return player->player()->playbackState() == QMediaPlayer::PlayingState; }));
    spinFor(300);
    savePicture(player, LUMACAP_PICTURE_DIR, "recordings-player");
    player->close();
}

// Scenes are registered first, and each factory call returns a new screen.
TEST_F(RecordingsScreenTest, TheFactoryMakesThisScreenForItsScene) {
    lumacap::registerRecordingsScenes();
    std::unique_ptr<lumacap::ViewController> a = lumacap::Storyboard::getRecordingsViewController();
    std::unique_ptr<lumacap::ViewController> b = lumacap::Storyboard::getRecordingsViewController();
    EXPECT_NE(qobject_cast<RecordingsViewController*>(a.get()), nullptr);
    EXPECT_NE(a.get(), b.get());
}

// Four rows are shown in the app's style: an hour-long movie, one over a minute, a title too long
// for one row and a 5000-byte file that is no movie. The delete confirmation is cancelled, then
// the documents folder is removed and a new screen shows the empty state.
TEST_F(RecordingsScreenTest, Pictures) {
    lumacap::applyAppStyle(*qApp);  // as the app starts
    place("2026-12-14_09-30-12.MP4", 4000, "hour");
    place("Speed run, world 1.MP4", 3000, "long");
    place("a very long recording title that does not fit on one row of the list.MP4", 2000, "minute");
    place("broken.mp4", 1000, nullptr, QByteArray(5000, 'b'));
    RecordingsViewController* screen = openScreen();
    spinFor(50);
    savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "recordings-list");

    QMessageBox* sheet = clickRow(screen, 1);
    ASSERT_NE(sheet, nullptr);
    spinFor(50);
    savePicture(sheet, LUMACAP_PICTURE_DIR, "recordings-action-sheet");
    answer(sheet, 3);
    QMessageBox* confirm = openBox(screen);
    ASSERT_NE(confirm, nullptr);
    spinFor(50);
    savePicture(confirm, LUMACAP_PICTURE_DIR, "recordings-delete-confirmation");
    answer(confirm, 0);

    QDir(docs_).removeRecursively();
    platform::documentsFolder();
    screen = openScreen();
    spinFor(50);
    savePicture(stack_.get(), LUMACAP_PICTURE_DIR, "recordings-empty");
}

}  // namespace
