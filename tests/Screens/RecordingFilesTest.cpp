/*
 * Checks the recordings folder scan, the data of each listed file, the round trip of raw name
 * bytes and guarded removal against a real folder tree in a temporary directory. The fixture makes
 * a Documents folder holding one short movie, next to an outside folder whose private file the
 * links point into. Each test adds files through make, where one number sets both size and
 * modification time. It then compares what loadVideos lists, relative to Documents, or what
 * removeRecordingFile reports.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Lumacap/Screens/Recordings/RecordingFiles.h"
#include "MovieFixtures.h"
#include "Platform/Desktop/FileNames.h"

namespace {

using lumacap::RecordingFile;
using lumacap_test::writeFile;

// A failed assertion returns only from this helper; the test keeps running but is already marked
// failed.
void setModified(const QString& path, qint64 secondsSinceEpoch) {
    ASSERT_TRUE(lumacap_test::setModified(path, secondsSinceEpoch)) << path.toStdString();
}

void link(const QString& target, const QString& path) {
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0)
        << path.toStdString();
}

// A documents folder as a user's might look, with an outside folder that links point into.
class RecordingFilesTest : public testing::Test {
protected:
    // a.mp4 is a real 1.5-second movie while private.mp4 holds plain text, whose bytes are checked
    // later to prove nothing outside was touched.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(docs()));
        ASSERT_TRUE(QDir().mkpath(outside()));
        ASSERT_TRUE(writeFile(outside() + "/private.mp4", "someone else's video"));
        ASSERT_TRUE(lumacap_test::makeMovie(docs() + "/a.mp4", 1.5));
    }
    QString docs() const { return root_.filePath("Documents"); }
    QString outside() const { return root_.filePath("outside"); }
    // Makes a file (and its folders) below the documents folder, modified at `when`.
    void make(const QString& relative, qint64 when) {
        // The size is when % 5000 bytes, so a file made at 1234 holds 1234 bytes and one number
        // checks both size and date.
        const QString path = docs() + "/" + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        ASSERT_TRUE(writeFile(path, QByteArray(static_cast<int>(when % 5000), 'x')));
        setModified(path, when);
    }
    QStringList listedPaths() const {
        QStringList paths;
        for (const RecordingFile& file : lumacap::loadVideos(docs())) paths << file.path.mid(docs().size() + 1);
        return paths;
    }

    QTemporaryDir root_;
};

// Suffixes match regardless of case (b.Mov, x.MP4) and hidden files count, while d.mp4.txt,
// README, e.m2ts, f., the pipe and every link stay out.
TEST_F(RecordingFilesTest, TheScanListsRegularVideoFilesInsideTheFolderNewestFirst) {
    setModified(docs() + "/a.mp4", 1000);
    make("b.Mov", 1600);
    make("c.ts", 1200);
    make("x.MP4/inner.mp4", 1500);  // a folder named like a movie is walked, never listed
    make("deep/1/2/z.mkv", 1400);
    make(".hidden.webm", 1300);
    make("same-time-b.MP4", 1100);
    make("same-time-a.MP4", 1100);
    make("d.mp4.txt", 1700);
    make("README", 1700);
    make("e.m2ts", 1700);
    make("f.", 1700);
    // Opening a FIFO for reading blocks until a writer appears, so a scan that opened it would
    // hang.
    ASSERT_EQ(mkfifo(QFile::encodeName(docs() + "/pipe.mp4").constData(), 0600), 0);  // never opened
    link(".", docs() + "/loop");
    link(outside(), docs() + "/outside-folder");
    link(outside() + "/private.mp4", docs() + "/link-out.mp4");
    // Even a link to a file inside the folder is left out, so a.mp4 is listed once.
    link(docs() + "/a.mp4", docs() + "/link-in.mp4");
    // One file on each level; folders deeper than the limit are not walked.
    QString folder = docs();
    // Levels run from 0 to kMaxFolderDepth + 1, each file in folder 1/2/.../level, dated 900 -
    // level so they sort after a.mp4 at 1000 and in level order.
    for (int level = 0; level <= lumacap::kMaxFolderDepth + 1; ++level) {
        if (level > 0) folder += QStringLiteral("/%1").arg(level);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/level%1.mp4").arg(level);
        ASSERT_TRUE(writeFile(file, "x"));
        setModified(file, 900 - level);
    }

    // Newest first: 1600, 1500, 1400, 1300, 1200, then the two files at 1100 ordered by name, a
    // before b, then a.mp4 at 1000.
    QStringList expected = {"b.Mov", "x.MP4/inner.mp4", "deep/1/2/z.mkv",  ".hidden.webm",
                            "c.ts",  "same-time-a.MP4", "same-time-b.MP4", "a.mp4"};
    QString nested;
    // Stops at kMaxFolderDepth, so the file one level deeper must be missing; nested grows as 1/,
    // 1/2/, ..., so level 2 expects 1/2/level2.mp4.
    for (int level = 0; level <= lumacap::kMaxFolderDepth; ++level) {
        expected << nested + QStringLiteral("level%1.mp4").arg(level);
        nested += QStringLiteral("%1/").arg(level + 1);
    }
    EXPECT_EQ(listedPaths(), expected);
}

// Clip One.mP4, made at 1234, is 1234 bytes and newer than a.mp4 at 1000, so it is row 0; the name
// keeps its case while the extension is upper-cased with its dot.
TEST_F(RecordingFilesTest, EachRowKnowsItsNameExtensionSizeAndDate) {
    make("sub/Clip One.mP4", 1234);
    setModified(docs() + "/a.mp4", 1000);
    const std::vector<RecordingFile> videos = lumacap::loadVideos(docs());
    ASSERT_EQ(videos.size(), 2u);
    const RecordingFile& clip = videos[0];
    EXPECT_EQ(clip.fileName, "Clip One.mP4");
    EXPECT_EQ(clip.fileExtension, ".MP4");
    EXPECT_EQ(clip.path, docs() + "/sub/Clip One.mP4");
    EXPECT_EQ(clip.url, QUrl::fromLocalFile(docs() + "/sub/Clip One.mP4"));
    EXPECT_EQ(clip.fileSize, 1234u);
    EXPECT_EQ(clip.modificationDate, QDateTime::fromSecsSinceEpoch(1234));
    EXPECT_EQ(videos[1].fileSize, static_cast<std::uint64_t>(QFileInfo(docs() + "/a.mp4").size()));
}

// Any bytes of a name come back as they were; UTF-8 reads as text and only stray bytes are
// shown as U+FFFD.
TEST(FileNames, AnyNameGoesIntoTextAndBackUnchanged) {
    // Each case pairs raw name bytes with the text shown; every byte outside a valid UTF-8
    // sequence shows as one U+FFFD, so a three-byte surrogate form gives three.
    const struct {
        QByteArray native;
        const char16_t* shown;
    } cases[] = {
        {"plain.mp4", u"plain.mp4"},
        {"caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xa5.mp4", u"café ☕ 🎥.mp4"},
        {"a\xff\xfe.mp4", u"a\uFFFD\uFFFD.mp4"},
        {"cut\xc3", u"cut\uFFFD"},                        // a sequence cut short
        {"\xc0\xaf overlong", u"\uFFFD\uFFFD overlong"},  // "/" in a longer form
        {"\xed\xa0\x80 surrogate", u"\uFFFD\uFFFD\uFFFD surrogate"},
        {"\xed\xb2\x80 looks escaped", u"\uFFFD\uFFFD\uFFFD looks escaped"},
        {"\xf4\x90\x80\x80 too high", u"\uFFFD\uFFFD\uFFFD\uFFFD too high"},
    };
    for (const auto& c : cases) {
        const QString name = platform::decodeFileName(c.native);
        // Encoding must return the exact bytes, even those shown as U+FFFD, so the decoded name
        // keeps them apart from its display form; failures print the bytes in hex.
        EXPECT_EQ(platform::encodeFileName(name), c.native) << c.native.toHex().constData();
        EXPECT_EQ(platform::displayFileName(name), QString::fromUtf16(c.shown)) << c.native.toHex().constData();
    }
}

TEST_F(RecordingFilesTest, NoFolderOrAnUnlistableOneGivesNoRows) {
    EXPECT_TRUE(lumacap::loadVideos(root_.filePath("missing")).empty());
    EXPECT_TRUE(lumacap::loadVideos(QString()).empty());
    EXPECT_TRUE(lumacap::loadVideos(docs() + "/a.mp4").empty());
}

TEST_F(RecordingFilesTest, TheExtensionListIsFixedAndMatchedExactly) {
    // isVideoFileExtension wants the upper-case form with its dot: .mp4 and MP4 both fail, and
    // fromPath upper-cases the suffix to fit.
    EXPECT_EQ(lumacap::VIDEO_EXTENSIONS().size(), 34);
    EXPECT_EQ(lumacap::VIDEO_EXTENSIONS().front(), ".MOV");
    EXPECT_EQ(lumacap::VIDEO_EXTENSIONS().back(), ".YUV");
    EXPECT_TRUE(lumacap::isVideoFileExtension(".3GPP2"));
    EXPECT_FALSE(lumacap::isVideoFileExtension(".mp4"));
    EXPECT_FALSE(lumacap::isVideoFileExtension("MP4"));
    EXPECT_EQ(RecordingFile::fromPath("/d/README").fileExtension, ".");
    EXPECT_EQ(RecordingFile::fromPath("/d/").fileName, "");
}

// The refused cases are a folder with a video suffix, a link to an outside file, a path through a
// linked folder, a .. escape, a file outside and a missing one; only sub/gone.mp4 is removed.
TEST_F(RecordingFilesTest, RemovalTakesOnlyTheChosenRegularFileInsideTheFolder) {
    make("keep.mp4", 1000);
    make("sub/gone.mp4", 1000);
    ASSERT_TRUE(QDir().mkpath(docs() + "/folder.mp4/inner"));
    link(outside() + "/private.mp4", docs() + "/link-out.mp4");
    link(outside(), docs() + "/outside-folder");
    struct Case {
        QString path;
        bool removed;
    } cases[] = {
        {docs() + "/folder.mp4", false},
        {docs() + "/link-out.mp4", false},
        {docs() + "/outside-folder/private.mp4", false},
        {docs() + "/../outside/private.mp4", false},
        {outside() + "/private.mp4", false},
        {docs() + "/missing.mp4", false},
        {docs() + "/sub/gone.mp4", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(lumacap::removeRecordingFile(docs(), c.path), c.removed);
    }
    // Nothing else changed afterwards: the folder and the link remain, and the outside file still
    // holds its text.
    EXPECT_FALSE(QFile::exists(docs() + "/sub/gone.mp4"));
    EXPECT_TRUE(QFile::exists(docs() + "/keep.mp4"));
    EXPECT_TRUE(QFileInfo(docs() + "/folder.mp4/inner").isDir());
    EXPECT_TRUE(QFileInfo(docs() + "/link-out.mp4").isSymLink());
    EXPECT_EQ(lumacap_test::fileBytes(outside() + "/private.mp4"), "someone else's video");
}

}  // namespace
