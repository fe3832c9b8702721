/*
 * Tests the recording output helpers: the file extension taken from the muxer format, turning
 * titles into free file names and checked paths, creating the recording file exclusively with
 * owner-only permissions and a device/inode identity, and discarding only that identified file.
 * The naming tests fill a real temporary folder with files, a folder and a dangling link. Every
 * name freeRecordingName picks is then passed through recordingPath. The discard tests swap files
 * and links in at the file's path to show that only the run's own file is removed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Lumacap/Foundation/RecordingOutput.h"
#include "LumacapKit/Muxer/muxer.h"

using namespace lumacap;

namespace {

// Succeeds only if the file opens and every byte is written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The MP4 format maps to ".MP4"; the live TS format and the unknown value 0 map to an empty
// extension.
TEST(RecordingOutput, TheExtensionComesFromTheMuxersFileFormat) {
    EXPECT_EQ(recordingExtension(), ".MP4");
    EXPECT_EQ(muxer_file_extension(RVMuxerFormatMP4), ".MP4");
    EXPECT_EQ(muxer_file_extension(RVMuxerFormatLiveTS), "");  // an upload has no file
    EXPECT_EQ(muxer_file_extension(0), "");
}

// Each title: the free name the set-up screen makes of it, and whether the session screen takes
// the title as it is. Whatever the set-up screen makes, the session screen takes.
TEST(RecordingOutput, TitlesBecomeOneFreeSafeFileNameAndOnlySuchNamesBecomePaths) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    for (const char* name : {"abc.MP4", "abc_1.MP4", "2017-03-07_14-05-09.MP4", "_.MP4", "taken.MP4"})
        ASSERT_TRUE(writeFile(folder + "/" + name, "x"));
    ASSERT_TRUE(QDir(folder).mkdir("taken folder.MP4"));
    // A dangling link occupies its name even though its target is absent.
    ASSERT_EQ(symlink("/nonexistent/target", qPrintable(folder + "/dangling.MP4")), 0);
    const QString longTitle(400, u'a');
    // 199 ASCII bytes plus two characters of four UTF-8 bytes each: a 200-byte cut falls inside
    // the first one, so both are dropped.
    const QString longEmoji = QString(199, u'b') + QString::fromUtf8("\U0001F600\U0001F600");
    const QString date = "2017-03-07_14-05-09";

    const struct {
        const char* name;
        QString title;
        QString expected;
        bool takenAsIs;
    } cases[] = {
        {"free", "run", "run", true},
        {"taken twice: the suffixes accumulate", "abc", "abc_1_2", true},
        {"taken once: the session screen's create refuses it", "taken", "taken_1", true},
        {"a folder takes the name", "taken folder", "taken folder_1", true},
        {"a dangling link takes the name", "dangling", "dangling_1", true},
        {"blanks are characters", "   ", "   ", true},
        {"a date with its separators", "2017-03-07_14-05-10", "2017-03-07_14-05-10", true},
        {"separators", "a/b\\c", "a_b_c", false},
        {"one separator", "a/b", "a_b", false},
        {"traversal", "../../etc/passwd", "_._.._etc_passwd", false},
        {"traversal out of the folder", "../outside", "_._outside", false},
        {"dot", ".", "__1", false},
        {"dot dot", "..", "_.", false},
        {"hidden", ".profile", "_profile", false},
        {"control characters", QString("a\nb") + QChar(0) + "c\x7f", "a_b_c_", false},
        {"bell", "bell\a", "bell_", false},
        {"line separator", QString("a") + QChar(QChar::LineSeparator) + "b", "a_b", false},
        {"long", longTitle, QString(200, u'a'), false},
        {"long, cut between characters", longEmoji, QString(199, u'b'), true},
        {"the longest a file name holds", QString(251, u'c'), QString(200, u'c'), true},
        {"one byte longer", QString(252, u'c'), QString(200, u'c'), false},
        {"empty: the date", "", date + "_1", false},
        {"markup stays text", "<b>x</b>", "<b>x<_b>", false},
    };
    // For each case: the chosen name, a name plus ".MP4" within 255 bytes, and a path inside the
    // folder that does not exist yet. The raw title must yield a path only when marked takenAsIs.
    for (const auto& c : cases) {
        const QString name = freeRecordingName(folder, c.title, date);
        EXPECT_EQ(name, c.expected) << c.name;
        EXPECT_LE(name.toUtf8().size() + 4, 255) << c.name;
        const std::optional<QString> path = recordingPath(folder, name);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, folder + "/" + name + ".MP4") << c.name;
        EXPECT_EQ(QFileInfo(*path).absolutePath(), folder) << c.name;
        EXPECT_FALSE(QFileInfo(*path).exists()) << c.name;
        EXPECT_EQ(recordingPath(folder, c.title).has_value(), c.takenAsIs) << c.name;
    }
    // An empty folder gives no path.
    EXPECT_FALSE(recordingPath("", "run"));  // no documents folder
    // No name that fits: none rather than one the file system refuses.
    ASSERT_TRUE(writeFile(folder + "/" + QString(200, u'z') + ".MP4", "x"));
    // Every suffix chain on 200 z's is occupied while it fits in 255 bytes with ".MP4", so no free
    // name is left.
    for (int i = 1; i <= 30; ++i) {
        QString taken = QString(200, u'z');
        for (int j = 1; j <= i; ++j) taken += "_" + QString::number(j);
        if (taken.size() + 4 <= 255) {
            ASSERT_TRUE(writeFile(folder + "/" + taken + ".MP4", "x"));
        }
    }
    const QString longestTaken = [] {
        QString taken = QString(200, u'z');
        // Worked length: _1 to _9 add 18 and _10 to _20 add 33, reaching 251 characters. _21 would
        // make 258 with ".MP4", so the chain stops at _20.
        for (int j = 1; (taken + "_" + QString::number(j)).size() + 4 <= 255; ++j) taken += "_" + QString::number(j);
        return taken;
    }();
    EXPECT_TRUE(recordingPath(folder, longestTaken));  // the set-up screen's longest name is a path
    EXPECT_EQ(freeRecordingName(folder, QString(200, u'z'), date), "");
}

// createRecordingFile returns 0 or an errno value. The new file is empty, has mode 0600, and its
// device and inode are recorded. An existing file gets EEXIST and keeps its content, and a link at
// the name gets EEXIST without its target being created.
TEST(RecordingOutput, TheFileIsCreatedOnceEmptyAndPrivateAndNeverOverAnything) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("run.MP4");
    RecordingFileId made;
    ASSERT_EQ(createRecordingFile(path, made), 0);
    struct stat st {};
    ASSERT_EQ(stat(qPrintable(path), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(made.device, st.st_dev);
    EXPECT_EQ(made.inode, st.st_ino);
    RecordingFileId none;
    EXPECT_EQ(createRecordingFile(path, none), EEXIST);

    ASSERT_TRUE(writeFile(dir.filePath("earlier.MP4"), "an earlier recording"));
    EXPECT_EQ(createRecordingFile(dir.filePath("earlier.MP4"), none), EEXIST);
    QFile earlier(dir.filePath("earlier.MP4"));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "an earlier recording");

    // A link planted at the name is not followed: its target is not made.
    const QString target = dir.filePath("elsewhere");
    ASSERT_EQ(symlink(qPrintable(target), qPrintable(dir.filePath("link.MP4"))), 0);
    EXPECT_EQ(createRecordingFile(dir.filePath("link.MP4"), none), EEXIST);
    EXPECT_FALSE(QFileInfo::exists(target));

    // The created, still-empty file is removed.
    discardRecordingFile(path, made);  // a start that failed before writing leaves nothing
    EXPECT_FALSE(QFileInfo::exists(path));
}

// A run that wrote no picture leaves no file, whatever the muxer put into it; what has the name
// by then and is not the run's own file stays: a file renamed or put there meanwhile, a link and
// what it points to.
TEST(RecordingOutput, ARunWithoutAPictureLeavesNoFileAndNoOtherFileIsRemoved) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("sound only.MP4");
    RecordingFileId made;
    // The run's own file is removed even though content was written into it, since its identity
    // still matches.
    ASSERT_EQ(createRecordingFile(path, made), 0);
    ASSERT_TRUE(writeFile(path, "a description and a sound track"));
    discardRecordingFile(path, made);
    EXPECT_FALSE(QFileInfo::exists(path));

    // Each case puts something else at the run's path before the discard. The content checked
    // afterwards tells which kind of replacement stays.
    struct Case {
        const char* name;
        // Puts something else at `path` in `dir`, where the run's file is.
        std::function<bool(const QString& dir, const QString& path)> replace;
        QByteArray left;  // what `path` holds afterwards; empty for a link
    };
    const Case cases[] = {
        {"a file renamed over the name",
         [](const QString& d, const QString& p) {
             const QString other = d + "/other.MP4";
             return writeFile(other, "someone else's movie") &&
                    ::rename(qPrintable(p), qPrintable(d + "/moved.MP4")) == 0 &&
                    ::rename(qPrintable(other), qPrintable(p)) == 0;
         },
         "someone else's movie"},
        {"a file written at the name after the run's was moved away",
         [](const QString& d, const QString& p) {
             return ::rename(qPrintable(p), qPrintable(d + "/moved.MP4")) == 0 &&
                    writeFile(p, "a large recording of its own");
         },
         "a large recording of its own"},
        {"a link to a kept file",
         [](const QString& d, const QString& p) {
             return writeFile(d + "/kept.MP4", "a recording elsewhere") &&
                    ::rename(qPrintable(p), qPrintable(d + "/moved.MP4")) == 0 &&
                    ::symlink(qPrintable(d + "/kept.MP4"), qPrintable(p)) == 0;
         },
         {}},
    };
    // Each case runs in a fresh folder, so the fixed names do not collide between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir run;
        ASSERT_TRUE(run.isValid());
        const QString at = run.filePath("run.MP4");
        RecordingFileId own;
        ASSERT_EQ(createRecordingFile(at, own), 0);
        ASSERT_TRUE(c.replace(run.path(), at));
        discardRecordingFile(at, own);
        // An empty expected content marks the link case: the link and its target both stay.
        if (c.left.isEmpty()) {
            EXPECT_TRUE(QFileInfo(at).isSymLink());
            QFile kept(run.filePath("kept.MP4"));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), "a recording elsewhere");
        } else {
            QFile left(at);
            ASSERT_TRUE(left.open(QIODevice::ReadOnly));
            EXPECT_EQ(left.readAll(), c.left);
        }
        EXPECT_TRUE(QFileInfo::exists(run.filePath("moved.MP4")));  // the run's file is not chased
    }
}

}  // namespace
