/*
 * Checks the settings store platform::UserDefaults: the permissions of its folder and file,
 * whole-file replacement on each write, typed readings after a reopen, the standard domain and
 * named suites, failure reporting when the file cannot be rewritten, and writes from several
 * threads while the event loop runs.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "Platform/Desktop/UserDefaults.h"
#include "QtLogCapture.h"
#include "QtTestWait.h"

#include <atomic>
#include <thread>
#include <vector>

using platform::UserDefaults;

namespace {

// Permission bits, including setuid, setgid and sticky. The result is 0 when the path cannot be
// stat'ed, and no expected mode equals 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A changed inode after a write shows the file was replaced by a new one rather than rewritten in
// place.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

// Sets the umask to 0 for its lifetime and restores the previous one. A test then sees the modes
// the store sets itself rather than what the umask would remove.
class UmaskZero {
public:
    UmaskZero() : old_(::umask(0)) {}
    ~UmaskZero() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(UserDefaults, PrivateFolderAndFileEvenWithAPermissiveUmask) {
    UmaskZero umaskZero;
    QTemporaryDir root;
    const QString folder = root.path() + "/config/lumacap";
    const QString path = folder + "/lumacap.conf";
    UserDefaults defaults(path);
    defaults.setObject("value", "key");
    ASSERT_TRUE(defaults.synchronize());

    // The store sets these modes itself, since a 0 umask would have left both open.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);

    // A file someone loosened is tightened again, and each write replaces the file whole.
    ::chmod(QFile::encodeName(path).constData(), 0644);
    const ino_t before = inodeOf(path);
    defaults.setObject("other", "key");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(inodeOf(path), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file left";
}

// One object writes values of several kinds and another reads them back. A map keeps its qint64 as
// LongLong, bytes including a NUL survive, and a string is stored as plain readable text.
TEST(UserDefaults, ValuesSurviveOnDiskWithTheirTypedReadings) {
    QTemporaryDir root;
    const QString path = root.path() + "/lumacap.conf";
    {
        UserDefaults defaults(path);
        defaults.setObject(QVariantMap{{"title", "Hi"}, {"orientationValue", qint64(270)}}, "broadcast_params");
        defaults.setObject(QByteArray("\x01\x02\x00\xfe", 4), "MACAddress");
        defaults.setObject(true, "REMIND");
        defaults.setObject(QString("1.2.3"), "Version");
        defaults.setObject(qint64(42), "count");
        ASSERT_TRUE(defaults.synchronize());
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("Version=1.2.3")) << text.constData();

    UserDefaults again(path);
    const auto params = again.dictionaryForKey("broadcast_params");
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->value("title").toString(), "Hi");
    EXPECT_EQ(params->value("orientationValue").typeId(), QMetaType::LongLong);
    EXPECT_EQ(again.dataForKey("MACAddress"), QByteArray("\x01\x02\x00\xfe", 4));
    EXPECT_TRUE(again.boolForKey("REMIND"));
    EXPECT_EQ(again.stringForKey("Version"), QString("1.2.3"));
    EXPECT_EQ(again.integerForKey("count"), 42);
    // Wrong kinds read as absent or zero, never as something else.
    EXPECT_FALSE(again.dictionaryForKey("Version").has_value());
    EXPECT_FALSE(again.stringForKey("broadcast_params").has_value());
    EXPECT_EQ(again.integerForKey("Version"), 0);
    EXPECT_FALSE(again.boolForKey("missing"));
    EXPECT_FALSE(again.objectForKey("missing").isValid());

    // Setting an invalid QVariant removes the key.
    again.setObject(QVariant(), "count");
    EXPECT_FALSE(again.objectForKey("count").isValid());
}

// suite returns the same object for the same name, each with its own file named after it in
// folder(). Clearing the standard domain empties its keys and rewrites its file, but it leaves the
// suite's value in place.
TEST(UserDefaults, RemovingTheStandardDomainLeavesSuitesAlone) {
    UserDefaults& standard = UserDefaults::standardUserDefaults();
    UserDefaults* suite = UserDefaults::suite("com.lumacap.ios.vantrel");
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite, UserDefaults::suite("com.lumacap.ios.vantrel"));
    EXPECT_EQ(standard.filePath(), UserDefaults::folder() + "/lumacap.conf");
    EXPECT_EQ(suite->filePath(), UserDefaults::folder() + "/com.lumacap.ios.vantrel.conf");
    EXPECT_TRUE(UserDefaults::folder().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));

    standard.setObject("x", "User");
    standard.setObject("y", "MACAddress");
    suite->setObject(qint64(1234), "last_close_time");
    ASSERT_TRUE(standard.synchronize());
    ASSERT_TRUE(suite->synchronize());

    EXPECT_TRUE(standard.removePersistentDomain());
    EXPECT_FALSE(standard.objectForKey("User").isValid());
    EXPECT_FALSE(standard.objectForKey("MACAddress").isValid());
    EXPECT_EQ(suite->integerForKey("last_close_time"), 1234);
    QFile file(standard.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("MACAddress"));
}

TEST(UserDefaults, RemovingADomainItsFileCannotHoldSaysSo) {
    QTemporaryDir root;
    const QString path = root.path() + "/lumacap.conf";
    UserDefaults defaults(path);
    defaults.setObject("value", "key");
    ASSERT_TRUE(defaults.synchronize());
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkdir(path));  // a folder where the file was: no write can replace it

    testing_support::QtLogCapture log;
    // The removal reports false because the file cannot be rewritten, yet the keys are gone from
    // memory.
    EXPECT_FALSE(defaults.removePersistentDomain());
    EXPECT_FALSE(defaults.objectForKey("key").isValid());
    // The reasons are warnings under the platform services' category; one names the unwritten file.
    bool toldUnwritten = false;
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.type, QtWarningMsg) << message.text.toStdString();
        EXPECT_EQ(message.category, "lumacap.platform") << message.text.toStdString();
        toldUnwritten = toldUnwritten || message.text.contains("cannot write " + path);
    }
    EXPECT_TRUE(toldUnwritten);
}

TEST(UserDefaults, SuiteNamesAreOneFileName) {
    // A suite name must be a single plain file name. The empty name, a dot, a double dot and any
    // name with a slash give nullptr.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) EXPECT_EQ(UserDefaults::suite(bad), nullptr) << bad;
}

}  // namespace

namespace {

// Four threads each set 100 keys while the main thread spins the event loop. After joining and a
// final synchronize, a fresh object reading the file finds each thread's last key.
TEST(UserDefaults, WritersOnOtherThreadsWhileTheLoopSavesInTheBackground) {
    QTemporaryDir root;
    const QString path = root.path() + "/lumacap.conf";
    UserDefaults defaults(path);
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) defaults.setObject(QString::number(i), QString("w%1/k%2").arg(t).arg(i));
            ++done;
        });
    // Meanwhile the event loop runs QSettings' own delayed writes.
    lumacap_test::spinUntil([&] { return done.load() == 4; });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(defaults.synchronize());
    UserDefaults again(path);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(again.stringForKey(QString("w%1/k99").arg(t)), QString("99"));
}

}  // namespace
