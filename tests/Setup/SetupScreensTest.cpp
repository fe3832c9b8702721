// The broadcast and record set-up screens offscreen: the settings they restore and save, the
// account check against a fake service, the start's checks and the session screen it pushes,
// the recording's file name, the promotion banner's rule, and their pictures.
#include <gtest/gtest.h>

// Before any Qt header: Qt's "emit" keyword would eat the fake's method name.
#include "FakeReachabilitySource.h"
namespace {
// Sends a status through the fake reachability source. Other code uses this helper, because the
// fake's emit name cannot be called after the Qt headers below.
void report(testing_support::FakeReachabilitySource& source, ravo::ReachabilityStatus status) { source.emit(status); }
}  // namespace

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>

#include "FakeHttpServer.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/Screens/Setup/BroadcastPrepareViewController.h"
#include "Lumacap/Screens/Setup/GamesViewController.h"
#include "Lumacap/Screens/Setup/PickerViewController.h"
#include "Lumacap/Screens/Setup/RecordPrepareViewController.h"
#include "Lumacap/Screens/Setup/VantrelView.h"
#include "Lumacap/UI/AlertController.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Platform/Desktop/AppFolders.h"
#include "Platform/Desktop/UserDefaults.h"
#include "QtTestWait.h"
#include "RavoAPI/RavoAPIClient.h"
#include "SetupTestSupport.h"

namespace {

using lumacap::AccountStore;
using lumacap::BroadcastParams;
using lumacap::BroadcastPrepareViewController;
using lumacap::IndexPath;
using lumacap::RecordPrepareViewController;
using lumacap::VantrelView;
using lumacap_test::spinFor;
using lumacap_test::spinUntil;

// The shared store that the screens read and write. Tests read what the screens saved from it.
platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }

// The service as the account check sees it: GET /account answered from `reply`.
struct FakeService {
    testing_support::FakeHttpServer server;
    // HTTP status of the JSON answer. Any status other than 200 gets an error body with that
    // status.
    std::atomic<int> status{200};
    // Sent as is_account_confirmed in the account body.
    std::atomic<bool> confirmed{true};
    // Counts only requests to /account. The fields are atomic so the handler and the test can
    // share them.
    std::atomic<int> accountRequests{0};
    enum class Answer { Json, Garbage, Close, Hang };
    // Reply shape. Garbage is an HTML body labelled JSON with status 200, Close drops the
    // connection, and Hang never answers.
    std::atomic<Answer> answer{Answer::Json};

    FakeService() {
        server.setHandler([this](const testing_support::RecordedRequest& request) {
            // The request is counted before the shape is chosen, so every shape counts toward the
            // check.
            if (request.target == "/account") ++accountRequests;
            if (answer == Answer::Garbage) return testing_support::FakeReply::json(200, "<html>busy</html>");
            if (answer == Answer::Close) return testing_support::FakeReply::close();
            if (answer == Answer::Hang) return testing_support::FakeReply::hang();
            // The account body: id u1, a token, the ads flag on, and the confirmed flag from
            // `confirmed`.
            const std::string body = std::string(R"({"id":"u1","authentication_token":"tok-1","username":"ann",)") +
                                     R"("is_vantrel_ad_enabled":true,"is_account_confirmed":)" +
                                     (confirmed ? "true" : "false") + "}";
            return testing_support::FakeReply::json(status, status == 200 ? body : R"({"error":"no"})");
        });
    }
};

class SetupScreensTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // One service and one reachability source for the program: the shared clients keep them.
        service = new FakeService;
        // Points the API client at the fake server's origin, so the screens' account checks reach
        // the handler above.
        ravo::RavoAPIClient::setupAPIKey("0123456789abcdef01234567", "0123456789abcdef0123456789abcdef",
                                         service->server.origin(), "application/vnd.example+json; version=2",
                                         "Ravonet/Lumacap/");
        reachability = std::make_shared<testing_support::FakeReachabilitySource>();
        // The shared monitor takes its statuses from the fake, so report() drives it.
        ravo::ReachabilityMonitor::sharedManager().setSource(reachability);
        lumacap::registerSetupScenes();
        // The session screen, on a receiver that never sees a phone: it only waits.
        lumacap::Storyboard::registerSessionScene([](const lumacap::SessionRequest& request) {
            auto screen = std::make_unique<lumacap::BroadcastViewController>(idleSessionServices());
            screen->type = request.type;
            screen->param = request.param;
            return screen;
        });
    }

    // Starts nothing, never reports mirroring, and has no Air.
    struct IdleReceiver : lumacap::SessionReceiver {
        void startAirPlay(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
        [[nodiscard]] bool isMirroring() const override { return false; }
        [[nodiscard]] Air* getAir() const override { return nullptr; }
        void stopAirPlay() override {}
    };
    // Every hook answers at once with nothing: no recorder, an address lookup that fails with an
    // empty message, notifications refused, media time 0. Only `account` and `documentsFolder`
    // give real values.
    static lumacap::SessionServices idleSessionServices() {
        lumacap::SessionServices services;
        services.makeRecorder = [](const std::string&, lumacap::SessionRecorder::Listener) {
            return std::shared_ptr<lumacap::SessionRecorder>();
        };
        services.receiver = std::make_shared<IdleReceiver>();
        services.serverAddress = [](const std::string&, auto, auto failure) { failure(QString()); };
        services.postNotice = [](const QString&) {};
        services.analyticsTrack = [](const QString&) {};
        services.playStartSound = [] {};
        services.account = [] { return AccountStore::getAccount(); };
        services.userAgent = services.apiAccept = services.apiKey = services.apiSecret = [] { return std::string(); };
        services.notificationsAllowed = [](auto answer) { answer(false); };
        services.documentsFolder = [] { return platform::documentsFolder(); };
        services.mediaTime = [] { return 0.0; };
        services.webAddress = [] { return QString(); };
        return services;
    }

    void SetUp() override {
        setup_test::useAppStyle();
        // Each test starts signed out, with no banner close time, and with a confirmed 200 answer
        // and a request count of zero.
        AccountStore::clearAccount();
        platform::UserDefaults::suite(VantrelView::kSuiteName)->removePersistentDomain();
        service->status = 200;
        service->confirmed = true;
        service->accountRequests = 0;
        // The hooks read fixture fields when called, so a test may change `micGranted`, `now` or
        // `promotedAppInstalled` before opening a screen.
        BroadcastPrepareViewController::setRecordPermissionRequest([this](auto answer) { answer(micGranted); });
        VantrelView::setClock([this] { return now; });
        VantrelView::setInstalledCheck([this] { return promotedAppInstalled; });
        docs = platform::documentsFolder();
        ASSERT_FALSE(docs.isEmpty());
        // Empties the documents folder so file-name cases start with no existing recordings. The
        // path is then asked for again.
        QDir(docs).removeRecursively();
        docs = platform::documentsFolder();
    }
    void TearDown() override {
        // The stack is destroyed and 5 ms spun so deferred deletions run before the account and
        // headers are cleared.
        stack.reset();
        spinFor(5);
        AccountStore::clearAccount();
        ravo::RavoAPIClient::setupHttpHeader(std::nullopt, std::nullopt);
    }

    // Stores an account and sets the client's headers. `adsEnabled` feeds the banner's rule.
    static void signIn(bool adsEnabled = true) {
        auto account = std::make_shared<ravo::Account>();
        account->id = "u1";
        account->authentication_token = "tok-1";
        account->is_vantrel_ad_enabled = adsEnabled;
        AccountStore::saveAccount(account);
        ravo::RavoAPIClient::setupHttpHeader("u1", "tok-1");
    }

    template <class Screen>
    Screen* open() {
        // Assigning `stack` destroys the previous screen. The new one is shown and given 10 ms to
        // lay out.
        auto screen = std::make_unique<Screen>();
        Screen* raw = screen.get();
        stack = std::make_unique<lumacap::BaseNavigationController>(std::move(screen));
        stack->resize(420, 720);
        stack->show();
        spinFor(10);
        return raw;
    }

    // An absent key gives an empty map.
    static QVariantMap stored(const char* key) { return defaults().dictionaryForKey(key).value_or(QVariantMap()); }

    // The alert on screen, if any.
    QMessageBox* shownAlert() {
        for (QMessageBox* box : stack->findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }
    // Closes every message box under the stack, visible or not, then spins so they go away.
    void closeAlerts() {
        for (QMessageBox* box : stack->findChildren<QMessageBox*>()) box->done(0);
        spinFor(5);
    }
    static void tapRow(lumacap::BaseTableViewController* screen, IndexPath indexPath) {
        spinFor(20);  // laid out: a click lands inside the row
        QWidget* frame = screen->tableView()->rowFrameAtIndexPath(indexPath);
        // A missing row fails the test and returns from this helper.
        ASSERT_NE(frame, nullptr);
        QTest::mouseClick(frame, Qt::LeftButton);
    }
    template <class Screen>
    Screen* topAs() {
        // Null when the top screen is of another type.
        return qobject_cast<Screen*>(stack->topViewController());
    }

    static inline FakeService* service = nullptr;
    static inline std::shared_ptr<testing_support::FakeReachabilitySource> reachability;
    bool micGranted = true;
    // Seconds; the banner's clock returns this value.
    double now = 1.7e9;
    bool promotedAppInstalled = false;
    QString docs;
    std::unique_ptr<lumacap::BaseNavigationController> stack;
};

TEST_F(SetupScreensTest, FirstOpenStoresTheListsDefaultsAtOnce) {
    auto* broadcast = open<BroadcastPrepareViewController>();
    const QVariantMap b = stored("broadcast_params");
    EXPECT_EQ(b.value("qualityValue").toLongLong(), 480);
    EXPECT_EQ(b.value("qualityLabel").toString(), "Standard (800 kbit/s)");
    EXPECT_EQ(b.value("orientationValue").toLongLong(), 270);
    EXPECT_EQ(b.value("orientationLabel").toString(), "Landscape");
    EXPECT_EQ(b.value("orientationImaged").toString(), "");
    EXPECT_EQ(b.value("videoSource").toLongLong(), 1);
    EXPECT_EQ(broadcast->qualityValueLabel->text(), "Standard (800 kbit/s)");
    EXPECT_TRUE(broadcast->transcodeValueSwitch->isChecked());
    EXPECT_FALSE(broadcast->transcodeCell->isVisibleTo(broadcast));
    // The broadcast screen keeps two orientations where the record screen keeps three.
    EXPECT_EQ(broadcast->paramsList.at("video_orientation").items.size(), 2u) << "one orientation fewer";
    broadcast->loadParamsList(false);
    EXPECT_EQ(broadcast->paramsList.at("video_orientation").items.size(), 2u) << "a second load changes nothing";
    setup_test::savePicture(stack.get(), "broadcast_setup");

    auto* record = open<RecordPrepareViewController>();
    const QVariantMap r = stored("record_params");
    EXPECT_EQ(r.value("orientationValue").toLongLong(), 270);
    EXPECT_EQ(r.value("orientationImaged").toString(), "orientation_landscape");
    EXPECT_EQ(r.value("resolutionValue").toLongLong(), 720);
    EXPECT_EQ(r.value("resolutionLabel").toString(), "720p (1280 × 720)");
    EXPECT_EQ(r.value("videoSource").toLongLong(), 1);
    EXPECT_EQ(record->paramsList.at("video_orientation").items.size(), 3u);
    EXPECT_EQ(record->titleTextField->text(), "");
    EXPECT_TRUE(record->titleTextField->placeholderText().endsWith(".MP4"));
    // The placeholder is a date-time name with the .MP4 suffix. The sample string only gives its
    // length.
    EXPECT_EQ(record->titleTextField->placeholderText().size(), QString("2017-03-07_14-05-09.MP4").size());
    EXPECT_EQ(record->navigationTitle(), "Record");
    setup_test::savePicture(stack.get(), "record_setup");
}

TEST_F(SetupScreensTest, StoredSettingsAreUsedUnchangedAndEverySaveTakesTheTitleField) {
    BroadcastParams mine;
    mine.title = "Evening run";
    mine.gameLabel = "Chess";
    mine.gamePackageName = "com.example.chess";
    mine.qualityValue = 640;
    mine.qualityLabel = "High";
    mine.videoSource = 0;
    // A stored record with a key no field reads, to check what a save writes back.
    QVariantMap dictionary = mine.toDictionary();
    dictionary.insert("unknownKey", "ignored");
    defaults().setObject(dictionary, "broadcast_params");
    // Written to the file so its bytes can be compared after the screen opens.
    defaults().synchronize();
    QFile file(defaults().filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    auto* screen = open<BroadcastPrepareViewController>();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before) << "nothing saved while loading";
    EXPECT_EQ(screen->titleTextField->text(), "Evening run");
    EXPECT_EQ(screen->gameTextField->text(), "Chess");
    EXPECT_EQ(screen->qualityValueLabel->text(), "High");
    // videoSource 0 shows the switch off, where the default 1 showed it on.
    EXPECT_FALSE(screen->transcodeValueSwitch->isChecked());

    // A quality from the picker: the row shows it, the settings store it with the typed title.
    screen->titleTextField->setText("Late run");
    // Row {1, 1} opens the quality picker. The stored 640 is its third item, so {0, 2} is marked.
    tapRow(screen, {1, 1});
    auto* picker = topAs<lumacap::PickerViewController>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->navigationTitle(), "Quality");
    EXPECT_EQ(picker->defaultIndex, (IndexPath{0, 2})) << "the current value is marked";
    // Row 0 is 320, "Low (500 kbit/s)". After the choice the picker leaves the stack by itself.
    tapRow(picker, {0, 0});
    ASSERT_TRUE(spinUntil([&] { return stack->topViewController() == screen; }));
    EXPECT_EQ(screen->qualityValueLabel->text(), "Low (500 kbit/s)");
    EXPECT_EQ(stored("broadcast_params").value("qualityValue").toLongLong(), 320);
    EXPECT_EQ(stored("broadcast_params").value("title").toString(), "Late run");

    // The session screen writes its bit rate into the shared record; the next save keeps it.
    screen->broadcastParams->bitrateValue = 500000;
    tapRow(screen, {1, 0});
    auto* orientation = topAs<lumacap::PickerViewController>();
    ASSERT_NE(orientation, nullptr);
    EXPECT_EQ(orientation->navigationTitle(), "Orientation");
    tapRow(orientation, {0, 1});
    ASSERT_TRUE(spinUntil([&] { return stack->topViewController() == screen; }));
    const QVariantMap saved = stored("broadcast_params");
    EXPECT_EQ(saved.value("bitrateValue").toLongLong(), 500000);
    EXPECT_EQ(saved.value("orientationValue").toLongLong(), 0);
    EXPECT_EQ(saved.value("orientationImaged").toString(), "orientation_portrait");
    // The save writes the record's fields, so the unknown key is gone.
    EXPECT_FALSE(saved.contains("unknownKey"));
}

TEST_F(SetupScreensTest, TheAccountCheckHoldsTheFooterUntilTheAccountIsConfirmed) {
    // No token: no request, the footer usable.
    auto* screen = open<BroadcastPrepareViewController>();
    spinFor(100);
    EXPECT_EQ(service->accountRequests, 0);
    EXPECT_TRUE(screen->startBroadcastView->broadcastButton()->isEnabled());
    EXPECT_EQ(screen->startBroadcastView->broadcastButton()->text(), "Next step");

    // From here every open makes one account request.
    signIn();
    using Answer = FakeService::Answer;
    const struct {
        const char* name;
        Answer answer;
        int status;
        bool confirmed;
        bool ready;
        const char* alert;  // none: no alert
        const char* reason;
    } cases[] = {
        {"confirmed", Answer::Json, 200, true, true, nullptr, ""},
        {"unconfirmed", Answer::Json, 200, false, false,
         "Verify your email address or phone number to continue this operation.", ""},
        // A check that could not be made is told, and the user may go on.
        {"service error", Answer::Json, 500, true, true, "Your account could not be checked.",
         "The service failed (HTTP 500). Please try again."},
        {"garbage", Answer::Garbage, 200, true, true, "Your account could not be checked.",
         "The service's answer could not be read. Please try again."},
        {"connection closed", Answer::Close, 200, true, true, "Your account could not be checked.",
         "Network connect error, please try again"},
        {"no answer", Answer::Hang, 200, true, true, "Your account could not be checked.",
         "The service did not answer in time. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->answer = c.answer;
        service->status = c.status;
        service->confirmed = c.confirmed;
        const int requests = service->accountRequests;
        screen = open<BroadcastPrepareViewController>();
        // Waits until this open's request has reached the service.
        ASSERT_TRUE(spinUntil([&] { return service->accountRequests > requests; }));
        // The client gives up on a silent service after its idle time-out.
        if (c.alert) {
            ASSERT_TRUE(spinUntil([&] { return shownAlert() != nullptr; }, 30000));
        }
        // Gives the answer time to settle the footer and any alert.
        spinFor(300);
        EXPECT_EQ(screen->startBroadcastView->broadcastButton()->isEnabled(), c.ready);
        // Not ready means the button is disabled and the loading view shown, as for an unconfirmed
        // account.
        EXPECT_EQ(screen->startBroadcastView->loadingView()->isVisible(), !c.ready);
        QMessageBox* box = shownAlert();
        ASSERT_EQ(box != nullptr, c.alert != nullptr);
        if (box) {
            EXPECT_EQ(box->text(), c.alert);
            EXPECT_EQ(box->informativeText(), c.reason);
        }
        closeAlerts();
    }
    // Back to JSON so the final check gets an account body.
    service->answer = Answer::Json;

    // Back in the app after confirming: the check runs again and frees the footer.
    service->status = 200;
    service->confirmed = true;
    // Runs the check again with the confirmed answer. The stored account is updated with the flag.
    screen->applicationDidBecomeActive();
    ASSERT_TRUE(spinUntil([&] { return screen->startBroadcastView->broadcastButton()->isEnabled(); }));
    EXPECT_TRUE(AccountStore::getAccount()->is_account_confirmed);
}

TEST_F(SetupScreensTest, TheBroadcastStartsOnlyWithATitleAndAGame) {
    auto* screen = open<BroadcastPrepareViewController>();
    const QVariantMap before = stored("broadcast_params");
    const struct {
        const char* title;
        const char* game;
        const char* message;  // none: the session screen is pushed
    } cases[] = {
        {"", "", "Please enter broadcast title"},
        {"Evening", "", "Please select a game"},
        {"Evening", "com.example.chess", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + std::string("/") + c.game);
        screen->titleTextField->setText(c.title);
        // The game is set on the record directly, without the games screen.
        screen->broadcastParams->gamePackageName = c.game;
        QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
        spinFor(20);
        if (c.message) {
            QMessageBox* box = shownAlert();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), c.message);
            // A refused start saves nothing.
            EXPECT_EQ(stored("broadcast_params"), before) << "nothing saved";
            closeAlerts();
            continue;
        }
        auto* session = topAs<lumacap::BroadcastViewController>();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->type, lumacap::ParameterType::broadcast);
        EXPECT_EQ(session->param.get(), screen->broadcastParams.get()) << "the same record, not a copy";
        EXPECT_EQ(stored("broadcast_params").value("title").toString(), "Evening");
    }
}

// Clicks that come faster than the step they start (a held key) make one step, one alert.
TEST_F(SetupScreensTest, ASecondNextStepWhileOneIsUnderWayIsIgnored) {
    auto* screen = open<BroadcastPrepareViewController>();
    // An empty title makes every step end in the title alert.
    screen->titleTextField->setText("");
    spinFor(20);
    // Twenty clicks before the first step ends give one visible alert.
    for (int i = 0; i < 20; ++i) QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shownAlert() != nullptr; }));
    spinFor(200);
    int shown = 0;
    for (QMessageBox* box : stack->findChildren<QMessageBox*>()) shown += box->isVisible();
    EXPECT_EQ(shown, 1);
    closeAlerts();

    // Once the step is over, the next click is a step of its own.
    QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return shownAlert() != nullptr; }));
    closeAlerts();
}

// An alert open over the window (a session's notice, on the stack) holds Next step back, and
// the press brings that alert to the front instead of doing nothing to be seen.
TEST_F(SetupScreensTest, NextStepWhileAnAlertIsOpenOverTheWindowBringsItToTheFront) {
    auto* screen = open<RecordPrepareViewController>();
    screen->titleTextField->setText("held back");
    // A notice is shown on the stack, and then another window becomes active so the notice is not
    // in front.
    QPointer<QMessageBox> notice = lumacap::AlertController::present(
        stack.get(), "Record interrupt", "The disk is full.", {{"OK", lumacap::AlertAction::Style::Cancel, {}}});
    ASSERT_TRUE(spinUntil([&] { return notice->isVisible(); }));
    QWidget other;  // the person has looked elsewhere meanwhile
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_NE(QApplication::activeWindow(), notice.data());

    // The step finds the open alert, makes it the active window, pushes nothing and adds no second
    // alert.
    screen->nextStep();
    EXPECT_TRUE(spinUntil([&] { return QApplication::activeWindow() == notice.data(); }));
    spinFor(50);
    EXPECT_EQ(stack->topViewController(), screen);
    int shown = 0;
    for (QMessageBox* box : stack->findChildren<QMessageBox*>()) shown += box->isVisible();
    EXPECT_EQ(shown, 1);

    closeAlerts();
    screen->nextStep();  // the alert closed, the step goes on
    EXPECT_TRUE(spinUntil([&] { return stack->topViewController() != screen; }));
}

TEST_F(SetupScreensTest, AChosenGameIsShownAndStoredWithoutItsIcon) {
    auto* screen = open<BroadcastPrepareViewController>();
    screen->titleTextField->setText("Typed");
    tapRow(screen, {0, 1});
    auto* games = topAs<lumacap::GamesViewController>();
    ASSERT_NE(games, nullptr);
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    // The completion is called directly with a label holding markup, an id and a green icon.
    games->completion({"Chess <i>Pro</i>", "com.example.chess", icon});
    spinFor(10);
    EXPECT_EQ(stack->topViewController(), screen);
    EXPECT_EQ(screen->gameTextField->text(), "Chess <i>Pro</i>");
    // The icon is shown on screen but stored as an empty gameIcon.
    EXPECT_FALSE(screen->gameImageView->pixmap().isNull());
    const QVariantMap saved = stored("broadcast_params");
    EXPECT_EQ(saved.value("gameLabel").toString(), "Chess <i>Pro</i>");
    EXPECT_EQ(saved.value("gamePackageName").toString(), "com.example.chess");
    EXPECT_EQ(saved.value("gameIcon").toString(), "");
    EXPECT_EQ(saved.value("title").toString(), "Typed");
    setup_test::savePicture(stack.get(), "broadcast_setup_with_game");
}

TEST_F(SetupScreensTest, ARefusedMicrophoneStopsTheStartWithItsAlert) {
    micGranted = false;
    auto* screen = open<RecordPrepareViewController>();
    QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
    spinFor(20);
    QMessageBox* box = shownAlert();
    ASSERT_NE(box, nullptr);
    // Matched character for character with the alert the screen shows.
    EXPECT_EQ(box->text(), "Failed to get Microphone permisson");
    EXPECT_EQ(stack->topViewController(), screen);
}

TEST_F(SetupScreensTest, ARecordingStartsOnTheSessionScreenWithAFreeSafeName) {
    const struct {
        const char* typed;
        const char* existing;  // a file already in the documents folder
        QString expected;      // empty: the date name
    } cases[] = {
        {"My run", nullptr, "My run"},
        {"My run", "My run.MP4", "My run_1"},
        {"../../escape", nullptr, "_._.._escape"},
        {"", nullptr, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.existing) {
            ASSERT_TRUE(setup_test::writeFile(docs + "/" + c.existing, "x"));
        }
        auto* screen = open<RecordPrepareViewController>();
        screen->titleTextField->setText(c.typed);
        // Date texts taken before and after the click, so a name made in either second passes.
        const QString before = lumacap::TimeUtils::dateText();
        QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return stack->topViewController() != screen; }));
        const QString after = lumacap::TimeUtils::dateText();
        auto* session = topAs<lumacap::BroadcastViewController>();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->type, lumacap::ParameterType::record);
        EXPECT_EQ(session->param.get(), screen->recordParams.get());
        const QString name = session->param->title;
        if (c.expected.isEmpty())
            EXPECT_TRUE(name == before || name == after) << name.toStdString();
        else
            EXPECT_EQ(name, c.expected);
        // The path the session screen writes stays in the documents folder and is free.
        const QFileInfo path(docs + "/" + name + ".MP4");
        // The movie file would sit directly in the documents folder and does not exist yet.
        EXPECT_EQ(path.absolutePath(), QFileInfo(docs).absoluteFilePath());
        EXPECT_FALSE(path.exists());
        EXPECT_EQ(stored("record_params").value("title").toString(), name);
        EXPECT_EQ(stored("record_params").value("videoSource").toLongLong(), 1);
    }
}

// A documents folder that cannot be written is told at Next step, not once the phone mirrors.
TEST_F(SetupScreensTest, ADocumentsFolderThatCannotBeWrittenIsToldAtNextStep) {
    // The folder stands on a file system where nobody, root included, may make a file.
    QTemporaryDir data;
    const QString folder = data.path() + "/lumacap/Documents";
    ASSERT_TRUE(QDir().mkpath(data.path() + "/lumacap"));
    // The Documents path is a link to /sys. Restore removes the link and resets the variable even
    // when an ASSERT returns early.
    ASSERT_TRUE(QFile::link("/sys", folder));
    struct Restore {
        QString link;
        QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        ~Restore() {
            qputenv("XDG_DATA_HOME", dataHome);
            QFile::remove(link);  // the link alone, never what it points at
        }
    } restore{folder};
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    // The documents folder follows XDG_DATA_HOME to lumacap/Documents.
    ASSERT_EQ(platform::documentsFolder(), folder);

    auto* screen = open<RecordPrepareViewController>();
    screen->titleTextField->setText("My run");
    QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = shownAlert()) != nullptr; }));
    EXPECT_EQ(box->text(), "The recording cannot start.");
    // The reason starts with the folder's path and ": ", and the system's message follows.
    EXPECT_TRUE(box->informativeText().startsWith("The movie file cannot be made in " + folder + ": "))
        << box->informativeText().toStdString();
    EXPECT_EQ(stack->topViewController(), screen);
    spinFor(300);
    // The picture includes the dialog over the stack.
    lumacap_test::savePictureWithDialog(stack.get(), box, QStringLiteral(LUMACAP_PICTURE_DIR),
                                        "record_setup_folder_not_writable");
    closeAlerts();
}

TEST_F(SetupScreensTest, TheBannerShowsUnderItsRuleAndHidesForTwoHoursWhenClosed) {
    // The banner shown in the window's stack (a closed one is hidden, then deleted).
    auto bannerOf = [&]() -> VantrelView* {
        if (stack)
            for (VantrelView* banner : stack->findChildren<VantrelView*>())
                if (banner->isVisible()) return banner;
        return nullptr;
    };
    const struct {
        const char* name;
        bool signedIn;
        bool adsEnabled;
        QVariant lastClose;  // invalid: never closed
        bool installed;
        bool shown;
    } cases[] = {
        {"never closed", true, true, {}, false, true},
        {"no account", false, true, {}, false, false},
        {"flag off", true, false, {}, false, false},
        {"closed 7199 s ago", true, true, now - 7199, false, false},
        {"closed exactly 7200 s ago", true, true, now - 7200, false, false},
        {"closed 7200.5 s ago", true, true, now - 7200.5, false, true},
        {"a text stored", true, true, QString("yesterday"), false, true},
        {"a time in the future", true, true, now + 60, false, false},
        {"the app installed", true, true, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountStore::clearAccount();
        if (c.signedIn) signIn(c.adsEnabled);
        platform::UserDefaults* suite = platform::UserDefaults::suite(VantrelView::kSuiteName);
        suite->setObject(c.lastClose, VantrelView::kLastCloseTimeKey);
        suite->synchronize();
        promotedAppInstalled = c.installed;
        open<RecordPrepareViewController>();
        VantrelView* banner = bannerOf();
        // Only a visible banner counts.
        ASSERT_EQ(banner != nullptr, c.shown);
        if (!banner) continue;
        // Along the bottom, the full width of the window's stack, under the screen (which gives
        // it its room) and not over it.
        spinFor(50);
        // The banner's bottom edge meets the stack's bottom and it spans the stack's width.
        EXPECT_EQ(banner->geometry().bottom(), stack->rect().bottom());
        EXPECT_EQ(banner->width(), stack->width());
        const QWidget* shown = stack->topViewController();
        // The top screen's bottom edge lies at or above the banner's top.
        EXPECT_LE(shown->mapTo(stack.get(), QPoint(0, shown->height())).y(), banner->geometry().top());
    }

    // Shown, it stays in front of a pushed screen; closed, it stays away for two hours, signing
    // out included.
    signIn();
    promotedAppInstalled = false;
    platform::UserDefaults::suite(VantrelView::kSuiteName)->removePersistentDomain();
    auto* screen = open<RecordPrepareViewController>();
    setup_test::savePicture(stack.get(), "record_setup_with_banner");
    screen->titleTextField->setText("x");
    // A pushed session screen keeps the banner visible.
    QTest::mouseClick(screen->startBroadcastView->broadcastButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return stack->topViewController() != screen; }));
    VantrelView* banner = bannerOf();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    QTest::mouseClick(banner->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return bannerOf() == nullptr; }));
    // Signing out and in does not reset the close time.
    AccountStore::clearAccount();
    signIn();
    // 7000 s after the close it is still hidden. 201 s more makes 7201 s, past the 7200 s limit,
    // so it shows.
    now += 7000;
    open<BroadcastPrepareViewController>();
    EXPECT_EQ(bannerOf(), nullptr);
    now += 201;
    open<BroadcastPrepareViewController>();
    EXPECT_NE(bannerOf(), nullptr);
}

TEST_F(SetupScreensTest, TheNetworkAlertComesOnlyWhenNotReachable) {
    open<BroadcastPrepareViewController>();
    // None of the reachable or unknown statuses brings an alert.
    for (const auto status : {ravo::ReachabilityStatus::Unknown, ravo::ReachabilityStatus::ReachableViaWiFi,
                              ravo::ReachabilityStatus::ReachableViaWWAN}) {
        report(*reachability, status);
        spinFor(20);
        EXPECT_EQ(shownAlert(), nullptr) << static_cast<int>(status);
    }
    report(*reachability, ravo::ReachabilityStatus::NotReachable);
    ASSERT_TRUE(spinUntil([&] { return shownAlert() != nullptr; }));
    EXPECT_EQ(shownAlert()->text(), "Make sure your network connect");
    // A screen that has gone shows nothing.
    stack.reset();
    // With the screen gone, the report arrives with no screen to show an alert, and the test only
    // spins afterwards.
    report(*reachability, ravo::ReachabilityStatus::NotReachable);
    spinFor(20);
}

}  // namespace
