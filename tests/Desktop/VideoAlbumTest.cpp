/*
 * Tests the desktop video album: reading a movie's length, judging whether it suits the videos
 * folder, copying it into a folder, saving it off the GUI thread, and where the app's folders are.
 * Movies are made once per suite in a shared temporary directory. Each test also gets its own
 * `work_` directory, which is gone after the test. The copy tests check that a save picks a free
 * "name (n)" and that a failed save leaves no stray file.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <optional>
#include <unistd.h>

#include "MovieFixtures.h"
#include "QtTestWait.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/MovieAsset.h"
#include "Platform/Desktop/VideoAlbum.h"

namespace {

using lumacap_test::fileBytes;
using lumacap_test::writeFile;

// Every name in a folder, hidden ones included: a failed save must leave no temporary file.
QStringList allNames(const QString& folder)
{
    // Hidden and System make dot files and special entries show up, and NoDotAndDotDot keeps "."
    // and ".." out, so an empty folder gives an empty list; sorting by name keeps list comparisons
    // stable.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class VideoAlbumTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Made once for all tests of the suite and deleted in TearDownTestSuite, which removes the
        // directory with every fixture movie.
        fixtures_ = new QTemporaryDir;
        ASSERT_TRUE(lumacap_test::makeMovie(movie(), 1.5));
        ASSERT_TRUE(lumacap_test::makeMovie(fixtures_->filePath("long.mp4"), 75, 1));
        ASSERT_TRUE(lumacap_test::makeMovie(fixtures_->filePath("stream.ts"), 4, 5, "mpegts"));
    }
    static void TearDownTestSuite() { delete fixtures_; }
    // The upper-case extension lets the copy test check that a saved name keeps the extension's
    // case.
    static QString movie() { return fixtures_->filePath("clip.MP4"); }
    static QString fixture(const char* name) { return fixtures_->filePath(QString::fromUtf8(name)); }

    static QTemporaryDir* fixtures_;
    // gtest builds a new fixture object for each test, so each test starts with an empty
    // directory.
    QTemporaryDir work_;
};
QTemporaryDir* VideoAlbumTest::fixtures_ = nullptr;

TEST_F(VideoAlbumTest, DurationsAndCompatibilityComeFromLibavformat)
{
    // Cut-off, non-movie and missing files are the cases expected to give no length.
    ASSERT_TRUE(lumacap_test::makeTruncatedCopy(movie(), work_.filePath("truncated.mp4"), 2000));
    ASSERT_TRUE(writeFile(work_.filePath("text.mp4"), "not a movie at all\n"));
    ASSERT_TRUE(QFile::copy(movie(), work_.filePath("a:b.mp4")));
    struct Case {
        QString path;
        std::optional<double> seconds;
    } cases[] = {
        {movie(), 1.6},
        {fixture("long.mp4"), 75},
        {fixture("stream.ts"), 4},         // no length in a header: read from the packets
        {work_.filePath("a:b.mp4"), 1.6},  // a colon is part of the name, not a protocol
        {work_.filePath("truncated.mp4"), std::nullopt},
        {work_.filePath("text.mp4"), std::nullopt},
        {work_.filePath("missing.mp4"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const std::optional<double> seconds = platform::movieDurationSeconds(c.path);
        // An ASSERT, so a missing value is never dereferenced below.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            // A tolerance of 0.05 s: an expected 1.6 accepts anything from 1.55 to 1.65.
            EXPECT_NEAR(*seconds, *c.seconds, 0.05);
        }
        // A file must count as compatible exactly when its length could be read.
        EXPECT_EQ(platform::isVideoCompatibleWithVideosFolder(c.path), c.seconds.has_value());
    }
}

TEST_F(VideoAlbumTest, ACopyTakesAFreeNameAndNeverReplacesAFile)
{
    // Neither level exists yet, so the copy must create the whole path.
    const QString videos = work_.filePath("Videos/sub");  // made by the save
    const QByteArray original = fileBytes(movie());

    const platform::VideoSaveResult first = platform::copyVideoIntoFolder(movie(), videos);
    ASSERT_TRUE(first.saved()) << first.error.toStdString();
    EXPECT_EQ(first.savedPath, videos + "/clip.MP4");

    // Taking "(1)" by hand makes the next copy skip it and go on to "(2)", never overwriting it.
    ASSERT_TRUE(writeFile(videos + "/clip (1).MP4", "the user's own file"));
    const platform::VideoSaveResult second = platform::copyVideoIntoFolder(movie(), videos);
    ASSERT_TRUE(second.saved()) << second.error.toStdString();
    EXPECT_EQ(second.savedPath, videos + "/clip (2).MP4");

    EXPECT_EQ(fileBytes(first.savedPath), original);
    EXPECT_EQ(fileBytes(second.savedPath), original);
    EXPECT_EQ(fileBytes(videos + "/clip (1).MP4"), "the user's own file");
    // Exactly three entries, hidden ones included, so no temporary file is left.
    EXPECT_EQ(allNames(videos), (QStringList{"clip (1).MP4", "clip (2).MP4", "clip.MP4"}));
}

TEST_F(VideoAlbumTest, AFailedCopyIsAFailureAndLeavesNothingBehind)
{
    ASSERT_TRUE(writeFile(work_.filePath("Videos-is-a-file"), "x"));
    ASSERT_TRUE(QDir().mkpath(work_.filePath("locked")));
    ASSERT_TRUE(QDir().mkpath(work_.filePath("folder.mp4")));
    ASSERT_TRUE(QDir().mkpath(work_.filePath("Videos")));
    // The link points at a real movie, so only its being a link can make that case fail.
    ASSERT_EQ(symlink(movie().toUtf8().constData(), work_.filePath("link.mp4").toUtf8().constData()), 0);
    // Read and execute for the owner only, no write, so a save into it must fail.
    QFile::setPermissions(work_.filePath("locked"), QFile::ReadOwner | QFile::ExeOwner);
    const bool root = geteuid() == 0;  // permissions do not stop root
    struct Case {
        const char* what;
        QString source;
        QString folder;
    } cases[] = {
        {"the folder is a file", movie(), work_.filePath("Videos-is-a-file")},
        {"below a file", movie(), work_.filePath("Videos-is-a-file/sub")},
        {"the source is gone", work_.filePath("gone.mp4"), work_.filePath("Videos")},
        {"the source is a folder", work_.filePath("folder.mp4"), work_.filePath("Videos")},
        {"the source is a link", work_.filePath("link.mp4"), work_.filePath("Videos")},
        {"the folder cannot be written", movie(), root ? QString() : work_.filePath("locked")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Under root the locked case has an empty folder and is skipped.
        if (c.folder.isEmpty())
            continue;
        const platform::VideoSaveResult result = platform::copyVideoIntoFolder(c.source, c.folder);
        EXPECT_FALSE(result.saved());
        EXPECT_FALSE(result.error.isEmpty());
    }
    // After every failure the two writable target folders must still be empty.
    EXPECT_TRUE(allNames(work_.filePath("Videos")).isEmpty());
    EXPECT_TRUE(allNames(work_.filePath("locked")).isEmpty());
}

TEST_F(VideoAlbumTest, TheSaveRunsOffTheGuiThreadAndAnswersOnIt)
{
    std::optional<platform::VideoSaveResult> result;
    bool onGui = false;
    // The callback captures locals by reference; it is only safe because the test waits for it
    // below.
    platform::saveVideoToFolder(movie(), work_.filePath("Videos"), [&](const platform::VideoSaveResult& r) {
        onGui = QThread::currentThread() == qApp->thread();
        result = r;
    });
    // spinUntil runs the event loop, which delivers the answer; an ASSERT so `result->` is never
    // used when nothing came.
    ASSERT_TRUE(lumacap_test::spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->saved());
    EXPECT_TRUE(onGui);
    EXPECT_EQ(fileBytes(result->savedPath), fileBytes(movie()));
}

TEST(AppFolders, TheDocumentsFolderIsTheAppsOwnAndPrivate)
{
    const QString documents = platform::documentsFolder();
    EXPECT_EQ(documents, qEnvironmentVariable("XDG_DATA_HOME") + "/lumacap/Documents");
    EXPECT_TRUE(QFileInfo(documents).isDir());
    // Group read and any access for others must all be off.
    EXPECT_EQ(QFile::permissions(documents) & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    // Both paths come from the environment the test run sets.
    EXPECT_EQ(platform::videosFolder(), qEnvironmentVariable("HOME") + "/Videos");
}

}  // namespace
