/*
 * Supplies the running broadcast view's helpers: a bundle of replaceable services whose standard()
 * wires in the chat services, the app's analytics and the desktop scheme-handler check. It also
 * names the message, privacy and mute switch images by state and puts a bundle image on a button,
 * loading this library's resources on first use. It builds the viewer's chat link from an account
 * id. It answers whether the desktop takes a URL scheme by scanning desktop entries and
 * mimeapps.list files.
 */
#include "Lumacap/Screens/Session/BroadcastControls.h"

#include <QAbstractButton>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QUrlQuery>

#include "Lumacap/Foundation/Application.h"
#include "Lumacap/UI/BundleResources.h"
#include "Platform/Desktop/DesktopEntries.h"

// The switches' images live in this static library's resources.
static void initBroadcastResources() {
    // A function-local static is initialised once, on the first call, so the resources are
    // registered a single time however many buttons get an image.
    static const bool done = [] {
        Q_INIT_RESOURCE(broadcast);
        return true;
    }();
    (void)done;
}

namespace lumacap {

namespace {

constexpr int kSwitchImageSize = 36;

// The lines of a small text file that start with `key`, without the key.
QStringList valuesOf(const QString& path, const QString& key) {
    QFile file(path);
    QStringList values;
    // A missing, unreadable or over-1 MiB file gives an empty list. With key "MimeType=", the line
    // "MimeType=x-scheme-handler/foo;" yields "x-scheme-handler/foo;".
    if (file.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Each line is trimmed before matching, so indentation does not hide a key, and every
        // matching line is kept.
        if (line.startsWith(key)) values << line.mid(key.size());
    }
    return values;
}

}  // namespace

BroadcastServices BroadcastServices::standard() {
    BroadcastServices s;
    s.chat = ChatServices::standard();
    s.analyticsTrack = [](const QString& event, const AnalyticsParameters& parameters) {
        Application::analyticsTrack(event, parameters);
    };
    // A plain function stored in the std::function, so a caller can swap in another check.
    s.hasSchemeHandler = desktopHasSchemeHandler;
    return s;
}

QString messageImageName(bool messagesOn) {
    return messagesOn ? QStringLiteral("video_message") : QStringLiteral("video_message_off");
}

QString privacyImageName(bool disablePrivacy) {
    return disablePrivacy ? QStringLiteral("video_privacy_off") : QStringLiteral("video_privacy");
}

QString muteImageName(bool disableMute) {
    return disableMute ? QStringLiteral("video_micphone_off") : QStringLiteral("video_micphone");
}

void setButtonImage(QAbstractButton* button, const QString& imageName) {
    if (!button) return;
    initBroadcastResources();
    button->setIcon(QIcon(bundleImage(imageName, QSize(kSwitchImageSize, kSwitchImageSize))));
    button->setIconSize(QSize(kSwitchImageSize, kSwitchImageSize));
    // The dynamic property keeps the shown image's name readable from the button later.
    button->setProperty("imageName", imageName);
}

QUrl chatURL(const QString& accountId) {
    if (accountId.isEmpty()) return {};
    QUrl url(QStringLiteral("ravo://chat"));
    QUrlQuery query;
    // The id is percent-encoded before it goes into the query, so "a&b" becomes "a%26b" and cannot
    // add a query item of its own.
    query.addQueryItem(QStringLiteral("user_id"), QString::fromLatin1(QUrl::toPercentEncoding(accountId)));
    url.setQuery(query);
    // A URL that fails to parse is returned empty, the same answer as no id.
    return url.isValid() ? url : QUrl();
}

bool desktopHasSchemeHandler(const QString& scheme) {
    const QString type = QStringLiteral("x-scheme-handler/") + scheme;
    QStringList mimeLists;
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        mimeLists << folder + QStringLiteral("/mimeapps.list");
    for (const QString& folder : platform::applicationFolders()) {
        mimeLists << folder + QStringLiteral("/mimeapps.list");
        // Entries are searched recursively under each applications folder, and the first whose
        // MimeType list has the exact type answers true.
        QDirIterator entries(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            for (const QString& types : valuesOf(entries.next(), QStringLiteral("MimeType=")))
                if (types.split(QLatin1Char(';'), Qt::SkipEmptyParts).contains(type)) return true;
        }
    }
    // A mimeapps.list line such as "x-scheme-handler/foo=viewer.desktop;" counts, but one with
    // nothing after the '=' does not.
    for (const QString& path : mimeLists)
        for (const QString& handlers : valuesOf(path, type + QLatin1Char('=')))
            if (!handlers.trimmed().isEmpty()) return true;
    return false;
}

}  // namespace lumacap
