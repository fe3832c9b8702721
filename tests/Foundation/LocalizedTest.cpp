/*
 * Checks the Localized text catalog: the built-in English texts when no translator is installed,
 * the rule that decides when a translator's entry replaces the English default, that static texts
 * are cached at their first read, and the placeholder formatter behind the formatted texts.
 * TableTranslator answers from a fixed hash, and only for the "Localized" context.
 * InstalledTranslator puts it on the application for the life of one scope, so a test sees its
 * table only while that guard lives.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHash>
#include <QTranslator>

#include "Lumacap/Foundation/Localized.h"

using lumacap::Localized;

namespace {

// A string table with chosen entries for the "Localized" context.
class TableTranslator : public QTranslator {
public:
    // The entries are keyed by source text; the value is returned verbatim, empty strings
    // included.
    explicit TableTranslator(QHash<QString, QString> entries) : entries_(std::move(entries)) {}
    // Returns an empty QString for any other context and for any unknown key, which in Qt means no
    // translation. The disambiguation and plural count are ignored.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (QLatin1String(context) != QLatin1String("Localized")) return {};
        const auto it = entries_.find(QString::fromUtf8(source));
        if (it == entries_.end()) return {};
        return *it;
    }
    // Reports content, since this translator has nothing loaded from a file.
    bool isEmpty() const override { return false; }

private:
    QHash<QString, QString> entries_;
};

// Installs the table on construction and removes it on destruction, so later tests see no table.
// The translator is a member, so the installed address stays valid for the guard's whole life.
class InstalledTranslator {
public:
    explicit InstalledTranslator(QHash<QString, QString> entries) : translator_(std::move(entries)) {
        QCoreApplication::installTranslator(&translator_);
    }
    ~InstalledTranslator() { QCoreApplication::removeTranslator(&translator_); }

private:
    TableTranslator translator_;
};

// Each case holds the reference the accessor returns, which relies on the accessor handing back a
// stored string that outlives the array.
TEST(Localized, EnglishTextsWithoutATable) {
    const struct {
        const QString& text;
        const char* english;
    } cases[] = {
        {Localized::dialog_button_ok(), "OK"},
        {Localized::dialog_button_download(), "Update"},
        {Localized::recordings_open_in(), "Open In..."},
        {Localized::recordings_save_to_camera_faild_compatible(), "Dont support 1080P video save to Camera Roll!"},
        {Localized::dialog_failed_to_mic_granted(), "Failed to get Microphone permisson"},
        {Localized::verify_account_tips(), "Verify your email address or phone number to continue this operation."},
        {Localized::recordings_attention(),
         "If you use Lumacap via Enterprise Program, you may lose your recordings if the certificate revoked by "
         "Apple.\n\nWe recommend you to export all your recordings to Camera Roll."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, QString::fromUtf8(c.english));
}

// A table entry replaces the English default unless it equals its own key, which counts as
// missing. An empty entry is returned empty, and an absent key gives the default. storyboardText
// gives the entry or nullopt, and gives nullopt for an empty key.
TEST(Localized, LookupRule) {
    InstalledTranslator table({{"about_title", "Über"}, {"record_title", "record_title"}, {"broadcast_next", ""}});
    EXPECT_EQ(Localized::lookup("about_title", "About"), "Über");
    EXPECT_EQ(Localized::lookup("record_title", "Record"), "Record") << "an entry equal to its key is missing";
    EXPECT_EQ(Localized::lookup("broadcast_next", "Next step"), "") << "an empty entry stays empty";
    EXPECT_EQ(Localized::lookup("no_network", "Make sure your network connect"), "Make sure your network connect");
    EXPECT_EQ(Localized::storyboardText("about_title"), QString("Über"));
    EXPECT_EQ(Localized::storyboardText("no_network"), std::nullopt);
    EXPECT_EQ(Localized::storyboardText(""), std::nullopt);
}

// The first read must come before the table is installed. After that, the cached text ignores the
// table, and repeated calls return the same object, as the address comparison shows.
TEST(Localized, StaticTextsAreFixedAtTheirFirstRead) {
    const QString first = Localized::broadcast_title();
    InstalledTranslator table({{"broadcast_title", "Sendung"}, {"broadcast_share_text", "%@ auf %@"}});
    EXPECT_EQ(Localized::broadcast_title(), first);
    EXPECT_EQ(&Localized::broadcast_title(), &Localized::broadcast_title());
    // Formatted texts look the table up on every call.
    EXPECT_EQ(Localized::broadcast_share_text("Chess", "https://x/"), "Chess auf https://x/");
}

// Each formatted text fills its %@ placeholders with the arguments, in order.
TEST(Localized, FormattedTexts) {
    EXPECT_EQ(Localized::broadcast_game_search_tip("abc"), "No found \"abc\" , help us add it to Lumacap?");
    EXPECT_EQ(Localized::broadcast_share_text("Chess", "https://w.example/u"),
              "I'm broadcasting Chess at https://w.example/u");
    const QString gift = Localized::notification_received_gift("ann", "a rose");
    EXPECT_EQ(gift, QString::fromUtf8("\xF0\x9F\x8E\x81 ann sent you a rose"));
    // left(3) counts UTF-16 units: a character above U+FFFF takes two units and the space takes
    // the third.
    EXPECT_EQ(gift.left(3), QString::fromUcs4(U"\U0001F381 "));
    EXPECT_EQ(Localized::donate_ravocash("bo", "5"), "bo donated 5 cash");
    EXPECT_EQ(Localized::service_failed_status("503"), "The service failed (HTTP 503). Please try again.");
}

// The substituted text is not scanned again, and missing arguments become empty. %% yields a
// single %, %n$@ picks argument n, and a lone trailing % or an unknown specifier such as %d is
// copied unchanged.
TEST(Localized, FormatterFillsEachPlaceholderOnce) {
    const struct {
        const char* format;
        QStringList arguments;
        const char* expected;
    } cases[] = {
        {"%@ and %@", {"%@", "b"}, "%@ and b"},  // an argument is never scanned again
        {"%@ sent %@", {"x"}, "x sent "},        // a missing argument is empty
        {"100%% %@", {"sure"}, "100% sure"},    {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"trailing %", {}, "trailing %"},       {"%d stays", {"x"}, "%d stays"},
    };
    // The format string goes into the failure message to identify the failing case.
    for (const auto& c : cases) EXPECT_EQ(lumacap::formatText(c.format, c.arguments), c.expected) << c.format;
}

}  // namespace
