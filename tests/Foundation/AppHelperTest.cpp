// The installed apps from desktop entries in temporary XDG folders, reached by name.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <map>

#include "Lumacap/Foundation/AppHelper.h"
#include "Platform/Desktop/DesktopApplications.h"
#include "Platform/Desktop/ObjectRuntime.h"

namespace {

using lumacap::AppHelper;

// Creates the parent folders first. An ASSERT inside a void helper returns only from the helper,
// so a failed open still lets the caller carry on.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    file.write(text);
}

// A 64x64 PNG filled with one color lets a test recognise the icon by its center pixel.
void writeIcon(const QString& path, QColor color) {
    QDir().mkpath(QFileInfo(path).path());
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "PNG"));
}

// A minimal application entry; keys is appended as further lines, each of which must end in a
// newline.
QByteArray app(const QByteArray& keys) { return "[Desktop Entry]\nType=Application\nExec=false\n" + keys; }

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    // Only the first set of a name saves the old value, so repeated sets in one test still restore
    // the value from before the test. A null value unsets the variable.
    void set(const char* name, const QByteArray& value) {
        if (!saved_.count(name)) saved_[name] = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // qgetenv gives a null array for an unset variable, so variables that were unset before are
    // unset again rather than set to empty.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name.c_str());
            else
                qputenv(name.c_str(), value);
        }
    }

private:
    // Keyed by std::string so the saved names outlive the pointers the callers passed in.
    std::map<std::string, QByteArray> saved_;
};

// Builds a user data folder, two system data folders and an icon theme, then points the XDG,
// desktop and locale variables at them for each test.
class InstalledApps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        const QString home = root.filePath("home/applications/");
        const QString sys1 = root.filePath("sys1/applications/");
        const QString sys2 = root.filePath("sys2/applications/");
        const QString iconPath = root.filePath("pictures/game.png");
        writeIcon(iconPath, Qt::red);
        writeIcon(root.filePath("icons/lumacap-test/48x48/apps/lumacap-test-shell.png"), Qt::blue);
        writeFile(root.filePath("icons/lumacap-test/index.theme"),
                  "[Icon Theme]\nName=Test\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");

        // The user's Game entry has the same id as the one in sys1 and hides it, so only "Game" is
        // listed. Its German and Austrian names feed the locale test.
        writeFile(home + "org.example.Game.desktop", app("Name=Game\nName[de]=Spiel\nName[de_AT]=Spiel (AT)\nIcon=" +
                                                         iconPath.toUtf8() + "\nCategories=Game;\n"));
        // Hidden=true in the user folder hides the id, even though sys1 has a visible copy.
        writeFile(home + "org.example.Removed.desktop", app("Name=Removed\nHidden=true\n"));
        // An entry in a subfolder is listed under the id "kde-org.kde.Sub", with the folder joined
        // by a dash.
        writeFile(home + "kde/org.kde.Sub.desktop", app("Name=Sub folder\n"));
        writeFile(home + "readme.txt", "not an entry");

        writeFile(sys1 + "org.example.Removed.desktop", app("Name=Removed system copy\n"));
        writeFile(sys1 + "org.example.Game.desktop", app("Name=Old game\n"));
        // Tool stays listed despite NoDisplay; by the expected table, Tool and Settings come out
        // as System and every other entry as User.
        writeFile(sys1 + "org.example.Tool.desktop", app("Name=Tool\nNoDisplay=true\nIcon=no-such-icon\n"));
        writeFile(sys1 + "org.example.Settings.desktop", app("Name=Settings\nCategories=X-Panel;Settings;\n"));
        // A Link entry is not an application, and Gone's TryExec names a program that does not
        // exist, so neither is listed; Shell's TryExec is a plain command name.
        writeFile(sys1 + "org.example.Link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://x\n");
        writeFile(sys1 + "org.example.Gone.desktop", app("Name=Gone\nTryExec=/nonexistent/lumacap-test\n"));
        writeFile(sys2 + "org.example.Shell.desktop", app("Name=Shell\nTryExec=sh\nIcon=lumacap-test-shell\n"));
        // Lines before the group, a key-less line, a line without '=' and a later action group
        // must all be skipped. The expected "Spaced out" shows spaces around key and value are
        // trimmed and the action's Name is not used.
        writeFile(sys2 + "org.example.Malformed.desktop",
                  "# comment\nstray line\n[Desktop Entry]\n=no key\nType=Application\nName = Spaced out \n"
                  "this is not a key\n[Desktop Action new]\nName=Action name\n");
        // With the current desktop set to GNOME, OnlyShowIn=KDE and NotShowIn with GNOME both
        // leave the entry out.
        writeFile(sys2 + "org.example.OnlyKde.desktop", app("Name=Only KDE\nOnlyShowIn=KDE;\n"));
        writeFile(sys2 + "org.example.NotGnome.desktop", app("Name=Not GNOME\nNotShowIn=X-Other;GNOME;\n"));
        // The expected name shows \t and \s decoded and the markup kept as plain text.
        writeFile(sys2 + "org.example.Escapes.desktop", app("Name=Tab\\there\\sand <b>bold</b>\n"));
        writeFile(sys2 + "org.example.NoName.desktop", app("Icon=x\n"));

        env.set("XDG_DATA_HOME", root.filePath("home").toUtf8());
        // The relative folder and the missing one in the search list must be skipped without
        // hiding sys2 after them.
        env.set("XDG_DATA_DIRS",
                (root.filePath("sys1") + ":relative/dir:" + root.filePath("missing") + ":" + root.filePath("sys2"))
                    .toUtf8());
        env.set("XDG_CURRENT_DESKTOP", "GNOME");
        // LC_ALL and LC_MESSAGES are cleared so LANG alone picks the message locale; C.UTF-8 gives
        // the untranslated names.
        env.set("LC_ALL", QByteArray());
        env.set("LC_MESSAGES", QByteArray());
        env.set("LANG", "C.UTF-8");
        QIcon::setThemeSearchPaths({root.filePath("icons")});
        QIcon::setThemeName("lumacap-test");
    }

    // id -> (name, type) of every listed app.
    static std::map<QString, std::pair<QString, QString>> listed() {
        // A missing id, name or type shows up as "?" instead of being dropped; a listing with no
        // value gives an empty map.
        std::map<QString, std::pair<QString, QString>> apps;
        const auto all = AppHelper::installedApplications();
        if (!all) return apps;
        for (const QVariant& a : *all) {
            apps[AppHelper::bundleIdentifierForApplication(a).value_or("?")] = {
                AppHelper::displayNameForApplication(a).value_or("?"), AppHelper::applicationType(a).value_or("?")};
        }
        return apps;
    }

    QTemporaryDir root;
    ScopedEnvironment env;
};

TEST_F(InstalledApps, ListedFromTheDesktopEntriesThisDesktopShows) {
    const std::map<QString, std::pair<QString, QString>> expected = {
        {"kde-org.kde.Sub", {"Sub folder", "User"}},
        {"org.example.Escapes", {"Tab\there and <b>bold</b>", "User"}},
        {"org.example.Game", {"Game", "User"}},
        {"org.example.Malformed", {"Spaced out", "User"}},
        {"org.example.Settings", {"Settings", "System"}},
        {"org.example.Shell", {"Shell", "User"}},
        {"org.example.Tool", {"Tool", "System"}},
    };
    EXPECT_EQ(listed(), expected);
}

TEST_F(InstalledApps, NamesFollowTheMessageLocale) {
    // de_AT with a modifier picks the de_AT name, de_DE falls back to de, and fr and C, with no
    // match, get the plain Name.
    const std::pair<const char*, QString> locales[] = {
        {"de_DE.UTF-8", "Spiel"}, {"de_AT.UTF-8@euro", "Spiel (AT)"}, {"fr_FR.UTF-8", "Game"}, {"C", "Game"}};
    for (const auto& [locale, name] : locales) {
        env.set("LANG", locale);
        EXPECT_EQ(listed()["org.example.Game"].first, name) << locale;
    }
    // LC_MESSAGES outranks LANG, so the German name wins over a French LANG.
    env.set("LC_MESSAGES", "de_DE.UTF-8");
    env.set("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(listed()["org.example.Game"].first, "Spiel");
}

TEST_F(InstalledApps, LookupsByIdentifier) {
    EXPECT_TRUE(AppHelper::applicationsForIdentifiers({}).isEmpty());
    // Only two of the six resolve: a hidden entry, an id with a path in it and a Link entry give
    // none. Results keep the order asked for, so Shell comes first.
    const QVariantList found = AppHelper::applicationsForIdentifiers(
        {"org.example.Shell", "org.example.Removed", "../applications/org.example.Game", "kde/org.kde.Sub",
         "org.example.Link", "kde-org.kde.Sub"});
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(AppHelper::bundleIdentifierForApplication(found[0]), "org.example.Shell");
    EXPECT_EQ(AppHelper::displayNameForApplication(found[1]), "Sub folder");

    // A missing proxy and a value without the keys give none all the way through.
    const QVariant none = AppHelper::applicationForIdentifier("org.example.Gone");
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(AppHelper::displayNameForApplication(none), std::nullopt);
    EXPECT_EQ(AppHelper::applicationType(QVariant(42)), std::nullopt);
    EXPECT_TRUE(AppHelper::iconImageForApplication(none).isNull());

    // The workspace lists no plug-ins and opens nothing.
    EXPECT_EQ(AppHelper::installedPlugins(), std::nullopt);
    AppHelper::openApplication(found[0]);
}

TEST_F(InstalledApps, IconsFromAPathAndFromTheIconTheme) {
    const struct {
        const char* id;
        QColor color;  // invalid: no icon
    } cases[] = {{"org.example.Game", Qt::red},
                 {"org.example.Shell", Qt::blue},
                 {"org.example.Tool", QColor()},
                 {"org.example.Settings", QColor()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QImage icon = AppHelper::iconImageForApplication(AppHelper::applicationForIdentifier(c.id));
        // Game's icon comes from its absolute path and Shell's from the theme by name. Tool names
        // an icon found nowhere and Settings names none, so both give a null image.
        ASSERT_EQ(icon.isNull(), !c.color.isValid());
        if (icon.isNull()) continue;
        EXPECT_EQ(icon.width(), 29);  // the small icon at the offscreen screen's scale of 1
        EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2), c.color);
    }
}

TEST_F(InstalledApps, NoneWithoutTheWorkspaceClass) {
    // With the workspace class unregistered, the listing has no value rather than an empty list;
    // registering the instance again restores it for later tests.
    platform::registerClass("LSApplicationWorkspace", nullptr);
    EXPECT_EQ(AppHelper::installedApplications(), std::nullopt);
    platform::registerClass("LSApplicationWorkspace", &platform::ApplicationWorkspaceClass::instance());
    EXPECT_TRUE(AppHelper::installedApplications().has_value());
}

TEST_F(InstalledApps, EmptyWhenNoFolderExists) {
    // With neither data folder present the listing still has a value, only an empty one.
    env.set("XDG_DATA_HOME", root.filePath("nowhere").toUtf8());
    env.set("XDG_DATA_DIRS", root.filePath("nowhere-either").toUtf8());
    const auto apps = AppHelper::installedApplications();
    ASSERT_TRUE(apps.has_value());
    EXPECT_TRUE(apps->isEmpty());
}

}  // namespace
