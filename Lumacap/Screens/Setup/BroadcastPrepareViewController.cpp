/*
 * Builds the broadcast set-up table from fixed rows, keeps its settings record in the user
 * defaults, and moves on to the session screen. loadView fills rows_ from buildRows; viewDidLoad
 * then adds the footer, fills the rows from the stored or default settings, and listens for app
 * activation and network loss. It also checks the account and may add the banner. Tapping a row
 * opens a chooser whose answer updates broadcastParams, shows the value and saves it. nextStep
 * asks for the microphone through a hook shared by every instance; nextAction checks the title and
 * game, saves, and pushes the session screen with the same broadcastParams object.
 */
#include "Lumacap/Screens/Setup/BroadcastPrepareViewController.h"

#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QToolButton>

#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/ServiceFailure.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Foundation/DeviceUtils.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/ReachabilityWatch.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"
#include "Lumacap/Screens/Setup/GamesViewController.h"
#include "Lumacap/Screens/Setup/PickerViewController.h"
#include "Lumacap/Screens/Setup/RecordPrepareViewController.h"
#include "Lumacap/Screens/Setup/SetupCells.h"
#include "Lumacap/Screens/Setup/VantrelView.h"
#include "Lumacap/UI/AppArt.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/BundleResources.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Platform/Desktop/UserDefaults.h"
#include "RavoAPI/AccountAPI.h"

namespace lumacap {

namespace {

// Appended to the configured help host to build the page that confirmAccountAction opens.
constexpr const char* kHelpArticlePath = "/hc/en-us/articles/115002735348";
// Edge in pixels of the square placeholder game image, used both when a game is chosen and when
// stored settings are loaded.
constexpr int kGameImageSize = 28;

// A function-local static: one hook shared by every instance and by subclasses, built on first
// use. It is empty until setRecordPermissionRequest is called, and empty means the desktop is
// asked.
BroadcastPrepareViewController::PermissionRequest& permissionRequest() {
    static BroadcastPrepareViewController::PermissionRequest request;
    return request;
}

}  // namespace

BroadcastPrepareViewController::BroadcastPrepareViewController(QWidget* parent)
    : BaseTableViewController(parent), session(platform::UserDefaults::standardUserDefaults()) {
    setObjectName(QStringLiteral("BroadcastPrepareViewController"));
}

BroadcastPrepareViewController::~BroadcastPrepareViewController() = default;

void BroadcastPrepareViewController::setRecordPermissionRequest(PermissionRequest request) {
    // Replaces the hook for all screens at once; passing an empty function brings back the
    // desktop's own request.
    permissionRequest() = std::move(request);
}

// Each make*Row call builds one cell and hands back its inner controls. They are kept so
// prepareDefaultParams, nextAction and saveParamsChanged can fill and read them. The returned
// layout, section 0 title then game and section 1 orientation, quality, re-encode, is what
// didSelectRowAtIndexPath's index checks rely on.
std::vector<std::vector<QWidget*>> BroadcastPrepareViewController::buildRows() {
    const TitleRow title = makeTitleRow(Localized::setup_title(), Localized::setup_title_placeholder());
    titleCell = title.cell;
    titleTextField = title.titleTextField;
    const GameRow game = makeGameRow(Localized::setup_game(), Localized::broadcast_choose_game());
    gameCell = game.cell;
    gameImageView = game.gameImageView;
    gameTextField = game.gameTextField;
    const ValueRow orientation = makeValueRow(Localized::broadcast_orientation(), QStringLiteral("orientationCell"));
    orientationCell = orientation.cell;
    orientationValueLabel = orientation.detailTextLabel;
    const ValueRow quality = makeValueRow(Localized::broadcast_quality(), QStringLiteral("qualityCell"));
    qualityCell = quality.cell;
    qualityValueLabel = quality.detailTextLabel;
    const SwitchRow transcode = makeSwitchRow(Localized::setup_reencode());
    transcodeCell = transcode.cell;
    transcodeValueSwitch = transcode.valueSwitch;
    return {{title.cell, game.cell}, {orientation.cell, quality.cell, transcode.cell}};
}

void BroadcastPrepareViewController::loadView() {
    // Each cell is wrapped in a QPointer, so a deleted cell later reads as null rather than
    // dangling.
    for (const auto& section : buildRows()) {
        rows_.emplace_back();
        for (QWidget* cell : section) rows_.back().emplace_back(cell);
    }
    BaseTableViewController::loadView();
}

int BroadcastPrepareViewController::numberOfSections() const { return static_cast<int>(rows_.size()); }

QString BroadcastPrepareViewController::titleForHeaderInSection(int section) const {
    // Only the video section gets a header; section 0 returns an empty string.
    return section == 1 ? Localized::setup_section_video() : QString();
}

int BroadcastPrepareViewController::numberOfRowsInSection(int section) const {
    // A section outside rows_ reports zero rows instead of indexing past the end.
    return section >= 0 && section < numberOfSections() ? static_cast<int>(rows_[static_cast<size_t>(section)].size())
                                                        : 0;
}

QWidget* BroadcastPrepareViewController::cellForRowAtIndexPath(const IndexPath& indexPath) {
    // The rows are fixed: the table is filled once, when the screen loads.
    if (indexPath.section < 0 || indexPath.section >= numberOfSections()) return nullptr;
    const auto& section = rows_[static_cast<size_t>(indexPath.section)];
    // An out-of-range row gives null, and data() also gives null once the cell has been deleted.
    return indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < section.size()
               ? section[static_cast<size_t>(indexPath.row)].data()
               : nullptr;
}

void BroadcastPrepareViewController::viewDidLoad() {
    BaseTableViewController::viewDidLoad();
    setNavigationTitle(Localized::broadcast_title());
    // Return in the title field only drops focus; it does not start the next step.
    if (titleTextField) connect(titleTextField, &QLineEdit::returnPressed, this, [this] { textFieldShouldReturn(); });

    startBroadcastView = new StartBroadcastTableFooter;
    tableView()->setTableFooterView(startBroadcastView);
    tableView()->setTableHeaderView(new QWidget);
    startBroadcastView->buttonText = Localized::broadcast_next();
    startBroadcastView->broadcastButton()->setText(startBroadcastView->buttonText);
    // The footer is given nextStep by name; that is why nextStep is declared a public slot.
    startBroadcastView->delegate = QByteArrayLiteral("nextStep");

    // Runs after the rows exist, since it writes the stored values into their labels, fields and
    // switch.
    prepareDefaultParams();

    QToolButton* about =
        makeBarButton(QStringLiteral("aboutButton"), QStringLiteral("about"), Localized::about_title());
    connect(about, &QToolButton::clicked, this, [this] { pushAboutViewController(); });
    setLeftBarItem(about);

    // Every return to the active state re-runs the account check, which the checking_ flag in
    // checkUser keeps to one at a time.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationDidBecomeActive();
    });

    // Heard while this screen exists, beside the other screens that listen; only the one in
    // view alerts, so a lost network shows one alert.
    ReachabilityWatch& network = ReachabilityWatch::shared();
    connect(&network, &ReachabilityWatch::statusChanged, this, [this](ravo::ReachabilityStatus status) {
        if (status == ravo::ReachabilityStatus::NotReachable && isVisible()) alert(this, Localized::no_network());
    });
    // Started after the connection, so the first status change is already heard.
    network.start();

    checkUser();
    checkVantrelAd();
}

void BroadcastPrepareViewController::applicationDidBecomeActive() { checkUser(); }

void BroadcastPrepareViewController::checkUser() {
    // Without a token nothing is checked and the footer keeps its current state.
    if (!AccountStore::hasToken()) return;
    // The spinner is shown even when a check is already running. Repeated activations keep it
    // spinning until that check's answer hides it.
    if (startBroadcastView) startBroadcastView->showLoading();
    // A desktop becomes active at every change of window focus: one check at a time.
    if (checking_) return;
    checking_ = true;
    // The replies hold only a guarded pointer: an answer arriving after the screen is gone is
    // dropped.
    QPointer<BroadcastPrepareViewController> self(this);
    ravo::AccountAPI::sharedInstance().check(
        [self](const ravo::User& user) {
            if (!self) return;
            self->checking_ = false;
            // The account is stored whether or not it is confirmed.
            AccountStore::saveAccount(std::make_shared<ravo::User>(user));
            if (user.is_account_confirmed) {
                if (self->startBroadcastView) self->startBroadcastView->hideLoading();
            } else {
                // An unconfirmed account leaves the footer loading, so the next step stays blocked
                // behind the spinner, and the help alert is shown.
                self->confirmAccountAction();
            }
        },
        [self](const std::optional<ravo::RavoError>& error) {
            if (!self) return;
            // Cleared on failure as on success, so the next activation can check again.
            self->checking_ = false;
            // The check could not be made: the user hears why and may go on.
            if (self->startBroadcastView) self->startBroadcastView->hideLoading();
            AlertController::present(self, Localized::setup_account_check_failed(), serviceFailureReason(error),
                                     {{Localized::dialog_button_ok(), AlertAction::Style::Cancel, {}}});
        });
}

void BroadcastPrepareViewController::confirmAccountAction() {
    // One button. It opens the help page only when a configuration with a help host exists;
    // otherwise it just closes the alert.
    AlertController::present(
        this, Localized::verify_account_tips(), QString(),
        {AlertAction{Localized::verify_account_continue(), AlertAction::Style::Default, [](const AlertAction&) {
                         const auto& configuration = serviceConfiguration();
                         if (!configuration || configuration->helpHost.isEmpty()) return;
                         Application::tryOpenURL(QStringLiteral("https://") + configuration->helpHost +
                                                 QLatin1String(kHelpArticlePath));
                     }}});
}

void BroadcastPrepareViewController::pushAboutViewController() {
    // Outside a navigation stack nothing is pushed.
    if (BaseNavigationController* navigation = navigationController())
        navigation->pushViewController(Storyboard::getAboutViewController(), true);
}

void BroadcastPrepareViewController::nextStep() {
    // A held Return key clicks again and again: one step at a time, and none while an alert
    // is open over the window; that alert comes to the front, so the press is seen to meet it.
    if (stepping_) return;
    // The press is spent on bringing the open alert forward; stepping_ stays false, so a later
    // press can still step.
    if (QMessageBox* open = AlertController::openAlert(this)) {
        open->raise();
        open->activateWindow();
        return;
    }
    // Set before asking and cleared only inside the answer: until the request answers, every
    // further nextStep returns at once.
    stepping_ = true;
    QPointer<BroadcastPrepareViewController> self(this);
    auto answer = [self](bool granted) {
        if (!self) return;
        self->stepping_ = false;
        if (granted) {
            self->nextAction();
            return;
        }
        // A desktop has no per-app privacy page to send the user to: the button only closes.
        alert(self, Localized::dialog_failed_to_mic_granted());
    };
    // A hook set through setRecordPermissionRequest takes the place of the desktop's request.
    if (permissionRequest())
        permissionRequest()(answer);
    else
        DeviceUtils::requestMicrophonePermission(answer);
}

void BroadcastPrepareViewController::nextAction() {
    const QString text = titleTextField ? titleTextField->text() : QString();
    // A missing title field reads as an empty title and stops here, so titleTextField is known to
    // exist further down.
    if (text.isEmpty()) {
        alert(this, Localized::broadcast_title_empty());
        return;
    }
    // The game counts as chosen only when it has a package name; a label alone is not enough.
    if (!broadcastParams || broadcastParams->gamePackageName.isEmpty()) {
        alert(this, Localized::broadcast_game_empty());
        return;
    }
    broadcastParams->title = text;
    // The re-encode row is hidden, but its switch still holds the stored value: 1 when checked, 0
    // when unchecked or gone.
    broadcastParams->videoSource = transcodeValueSwitch && transcodeValueSwitch->isChecked() ? 1 : 0;
    titleTextField->clearFocus();
    // saveParamsChanged reads the title from the field again, which gives the same text as just
    // set.
    saveParamsChanged();
    if (BaseNavigationController* navigation = navigationController())
        navigation->pushViewController(
            Storyboard::getBroadcastViewController(SessionRequest{ParameterType::broadcast, broadcastParams}), true);
}

void BroadcastPrepareViewController::didSelectRowAtIndexPath(const IndexPath& indexPath) {
    tableView()->deselectRowAtIndexPath(indexPath, true);
    // Focus leaves the title field on any tap, so editing ends before a chooser opens.
    if (titleTextField) titleTextField->clearFocus();
    // Game, orientation and quality open choosers; taps on the title and re-encode rows do nothing
    // more.
    if (indexPath == IndexPath{0, 1}) {
        chooseGame(indexPath);
    } else if (indexPath == IndexPath{1, 0}) {
        chooseOrientation(indexPath);
    } else if (indexPath == IndexPath{1, 1} && broadcastParams) {
        chooseParameter(indexPath, QString::fromLatin1(PLIST_KEY_QULITY), broadcastParams->qualityValue,
                        [this](const CellItem& item) {
                            broadcastParams->qualityLabel = item.title;
                            broadcastParams->qualityValue = item.intData;
                        });
    }
}

void BroadcastPrepareViewController::chooseGame(const IndexPath& /*indexPath*/) {
    BaseNavigationController* navigation = navigationController();
    if (!navigation) return;
    auto games = Storyboard::getGamesViewController();
    QPointer<BroadcastPrepareViewController> self(this);
    // On a pick, the icon, the name and the record are updated and saved. The stack is then popped
    // back to this screen, which removes the games list.
    games->completion = [self](const LocalApp& app) {
        if (!self) return;
        if (self->gameImageView) {
            // An app without an icon gets the placeholder at the same 28×28 size.
            const QPixmap icon = app.icon.isNull()
                                     ? bundleImage(QStringLiteral("tv_game_logo"), {kGameImageSize, kGameImageSize})
                                     : QPixmap::fromImage(app.icon);
            self->gameImageView->setPixmap(icon);
            self->gameImageView->show();
        }
        if (self->gameTextField) self->gameTextField->setText(app.label);
        if (self->broadcastParams) {
            self->broadcastParams->gameLabel = app.label;
            self->broadcastParams->gamePackageName = app.bundleId;
        }
        self->saveParamsChanged();
        if (BaseNavigationController* stack = self->navigationController()) stack->popToViewController(self, true);
    };
    navigation->pushViewController(std::move(games), true);
}

void BroadcastPrepareViewController::openPicker(const QString& title, const DataParameter& parameter,
                                                qint64 selectedValue, std::function<void(const CellItem&)> onChosen) {
    BaseNavigationController* navigation = navigationController();
    if (!navigation) return;
    auto picker = Storyboard::getPickerViewController();
    picker->setNavigationTitle(title);
    picker->datas = parameter.items;
    picker->defaultValueInt = selectedValue;
    // Only the numeric value marks a row; a leftover string default is cleared.
    picker->defaultValueString.reset();
    QPointer<BroadcastPrepareViewController> self(this);
    // The caller's action runs before the pop, so it can still touch this screen's rows.
    picker->completion = [self, onChosen = std::move(onChosen)](const CellItem& item) {
        if (!self) return;
        onChosen(item);
        if (BaseNavigationController* stack = self->navigationController()) stack->popToViewController(self, true);
    };
    // Reloaded before the push, so the new items and mark are in place when it appears.
    picker->tableView()->reloadData();
    navigation->pushViewController(std::move(picker), true);
}

void BroadcastPrepareViewController::chooseParameter(const IndexPath& indexPath, const QString& key,
                                                     qint64 selectedValue,
                                                     std::function<void(const CellItem&)> completion) {
    const auto row = paramsList.find(key);
    // A key missing from the loaded list opens nothing.
    if (row == paramsList.end()) return;
    openPicker(row->second.title, row->second, selectedValue,
               [this, indexPath, completion = std::move(completion)](const CellItem& item) {
                   // The order matters: the row text first, then the caller's change to the
                   // record, then the save that writes the change.
                   showDetailText(indexPath, item.title);
                   if (completion) completion(item);
                   saveParamsChanged();
               });
}

void BroadcastPrepareViewController::chooseOrientation(const IndexPath& indexPath) {
    const auto row = paramsList.find(QString::fromLatin1(PLIST_KEY_ORIENTATION));
    // Also requires the record, because the completion dereferences broadcastParams.
    if (row == paramsList.end() || !broadcastParams) return;
    openPicker(Localized::broadcast_orientation(), row->second, broadcastParams->orientationValue,
               [this, indexPath](const CellItem& item) {
                   showDetailText(indexPath, item.title);
                   // Label, value and image name all come from the chosen item.
                   setOrientation(*broadcastParams, item);
                   saveParamsChanged();
               });
}

void BroadcastPrepareViewController::setOrientation(BroadcastParams& params, const CellItem& item) {
    params.orientationLabel = item.title;
    params.orientationValue = item.intData;
    params.orientationImaged = item.imageNamed;
}

void BroadcastPrepareViewController::showDetailText(const IndexPath& indexPath, const QString& text) {
    // Nothing happens when the row is not found or has no detail label.
    if (QLabel* detail = detailTextLabelOf(tableView()->cellForRowAtIndexPath(indexPath))) detail->setText(text);
}

bool BroadcastPrepareViewController::textFieldShouldReturn() {
    if (!titleTextField) return false;
    titleTextField->clearFocus();
    // Reports true once the field has really lost focus.
    return !titleTextField->hasFocus();
}

void BroadcastPrepareViewController::loadParamsList(bool isRecord) {
    // Loaded once per screen. A second call, whatever its flag, keeps the first list, including
    // any orientation already removed.
    if (!paramsList.empty()) return;
    paramsList = loadBundleParameterList();
    // The broadcast offers one orientation fewer than the recording.
    if (!isRecord) {
        const auto orientation = paramsList.find(QString::fromLatin1(PLIST_KEY_ORIENTATION));
        // The last orientation choice is dropped; for example, three items become two. An empty
        // list is left as it is.
        if (orientation != paramsList.end() && !orientation->second.items.empty()) orientation->second.items.pop_back();
    }
    if (transcodeCell) {
        // Both the cell and any wrapper frame around it (other than the table itself) are hidden,
        // so the re-encode row takes no space.
        if (QWidget* frame = transcodeCell->parentWidget(); frame && frame != tableView()) frame->hide();
        transcodeCell->hide();
    }
}

void BroadcastPrepareViewController::prepareDefaultParams() {
    loadParamsList(false);
    // A stored record wins. Defaults are only built when none is stored, and they are saved at
    // once, so later launches read them back.
    if (const auto stored = session.dictionaryForKey(QString::fromLatin1(USER_DEFAULT_KEY_BROADCAST_PARAMS))) {
        broadcastParams = std::make_shared<BroadcastParams>(*stored);
    } else {
        broadcastParams = std::make_shared<BroadcastParams>();
        if (const auto quality = paramsList.find(QString::fromLatin1(PLIST_KEY_QULITY)); quality != paramsList.end()) {
            broadcastParams->qualityLabel = quality->second.defaultLabel();
            broadcastParams->qualityValue = quality->second.defaultValue;
        }
        if (const auto orientation = paramsList.find(QString::fromLatin1(PLIST_KEY_ORIENTATION));
            orientation != paramsList.end()) {
            broadcastParams->orientationLabel = orientation->second.defaultLabel();
            broadcastParams->orientationValue = orientation->second.defaultValue;
        }
        // 1 here; subclasses may return another default.
        broadcastParams->videoSource = transcode_default();
        saveParamsChanged();
    }

    if (titleTextField) titleTextField->setText(broadcastParams->title);
    if (gameTextField) gameTextField->setText(broadcastParams->gameLabel);
    // A remote icon is not fetched: the placeholder stands for it.
    if (gameImageView && !broadcastParams->gameIcon.isEmpty()) {
        gameImageView->setPixmap(bundleImage(QStringLiteral("tv_game_logo"), {kGameImageSize, kGameImageSize}));
        gameImageView->show();
    }
    if (orientationValueLabel) orientationValueLabel->setText(broadcastParams->orientationLabel);
    if (qualityValueLabel) qualityValueLabel->setText(broadcastParams->qualityLabel);
    // The switch is checked exactly when videoSource is 1.
    if (transcodeValueSwitch) transcodeValueSwitch->setChecked(broadcastParams->videoSource == 1);
}

void BroadcastPrepareViewController::storeParams(const BroadcastParams& params, const char* key) {
    session.setObject(params.toDictionary(), QString::fromLatin1(key));
}

void BroadcastPrepareViewController::saveParamsChanged() {
    if (broadcastParams) {
        // The title is always read from the field, so a typed title is saved with any other
        // change; a missing field stores an empty title.
        broadcastParams->title = titleTextField ? titleTextField->text() : QString();
        storeParams(*broadcastParams, USER_DEFAULT_KEY_BROADCAST_PARAMS);
    }
    // The defaults are flushed even when there is no record to store.
    session.synchronize();
}

void BroadcastPrepareViewController::checkVantrelAd() {
    const std::shared_ptr<ravo::Account> account = AccountStore::getAccount();
    // Only for an account with the banner enabled.
    if (!account || !account->is_vantrel_ad_enabled) return;
    platform::UserDefaults* suite = platform::UserDefaults::suite(QString::fromLatin1(VantrelView::kSuiteName));
    if (!suite) return;
    bool isNumber = false;
    // A missing or non-number close time counts as 0. Once the clock passes the hidden interval,
    // the wait is then treated as over.
    double lastClose = suite->objectForKey(QString::fromLatin1(VantrelView::kLastCloseTimeKey)).toDouble(&isNumber);
    if (!isNumber) lastClose = 0;
    // Written as a negation, so any comparison that is not clearly greater, including equal,
    // returns early.
    if (!(VantrelView::now() - lastClose > VantrelView::kHiddenAfterCloseSeconds)) return;
    // No banner while the promoted app is installed.
    if (VantrelView::isPromotedAppInstalled()) return;
    BaseNavigationController* navigation = navigationController();
    if (!navigation) return;
    VantrelView* banner = VantrelView::instance();
    // Along the bottom of the stack, under its screens: it never covers what they show.
    navigation->addBottomView(banner);
}

void registerSetupScenes() {
    // Each factory builds a fresh screen every time its scene is asked for.
    Storyboard::registerScene(Scene::Picker, [] { return std::make_unique<PickerViewController>(); });
    Storyboard::registerScene(Scene::Games, [] { return std::make_unique<GamesViewController>(); });
    Storyboard::registerScene(Scene::BroadcastParam, [] { return std::make_unique<BroadcastPrepareViewController>(); });
    Storyboard::registerScene(Scene::RecordParam, [] { return std::make_unique<RecordPrepareViewController>(); });
}

}  // namespace lumacap
