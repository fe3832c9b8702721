/*
 * Runs one recording or broadcast session on screen. viewDidLoad builds the widgets, then creates
 * a SessionController from the injected services and the type and param set by the scene factory,
 * and follows it only through its signals. The guide shows while the phone is awaited. The running
 * view, with a half-second clock, a stop button and, in broadcasts, the live address and four
 * switch areas, shows once recording starts. The message switch lives in user defaults under
 * MESSAGE_KEY, while privacy and mute are member flags pushed into the controller. Stopping,
 * closing the window or destroying the screen finish the session, and its end shows notices and
 * pops to the root.
 */
#include "Lumacap/Screens/Session/BroadcastViewController.h"

#include "Lumacap/UI/AlertController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/SessionRequest.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Screens/Session/LiveUpload.h"
#include "Lumacap/Screens/Session/ShareLink.h"
#include "Lumacap/Screens/Session/SessionLog.h"
#include "LumacapKit/RVRecorder.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/AppStyle.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ToastUtils.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Lumacap/UI/ViewHelpers.h"
#include "Platform/Desktop/URLOpener.h"
#include "Platform/Desktop/UserDefaults.h"

namespace lumacap {

namespace {

// The duration handed to the timed loading toast while the session stops, in the unit showLoading
// takes.
constexpr std::uint32_t kStopSeconds = 1000;
// Half a second between clock refreshes, so the shown time lags the media clock by at most that
// much.
constexpr int kClockIntervalMs = 500;
// With 72, renderStopButton gives a radius of 36, and the dot gets 64 with a radius of 32.
constexpr int kStopButtonSize = 72;
// How long the running view says that the live upload is back.
constexpr int kUploadBackNoteMs = 5000;

// Plain text keeps reasons and addresses from the session from being read as rich text, and word
// wrap lets long ones take several lines.
QLabel* makeLabel(QWidget* parent, const char* name, int pointSize, bool bold) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// One tap area of the running view: a named area holding its switch's button.
QWidget* makeSwitchArea(QWidget* parent, const char* areaName, const char* buttonName, const QString& text,
                        QAbstractButton** button) {
    auto* area = new QWidget(parent);
    area->setObjectName(QLatin1String(areaName));
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* tool = new QToolButton(area);
    // A null button name gives an empty object name and a button that is not checkable, as used by
    // the chat area.
    tool->setObjectName(QLatin1String(buttonName ? buttonName : ""));
    tool->setText(text);
    tool->setCheckable(buttonName != nullptr);
    // Clicks pass through the button to the area, whose click listener runs the switch's action.
    tool->setAttribute(Qt::WA_TransparentForMouseEvents);  // the area takes the tap
    layout->addWidget(tool, 0, Qt::AlignCenter);
    if (button) *button = tool;
    return area;
}

}  // namespace

BroadcastViewController::BroadcastViewController(QWidget* parent)
    : BroadcastViewController(SessionServices::standard(), parent) {}

// The one-argument constructor delegates here with SessionServices::standard().
BroadcastViewController::BroadcastViewController(SessionServices services, QWidget* parent)
    : BaseViewController(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("broadcast"));
}

BroadcastViewController::~BroadcastViewController() {
    // Disconnecting first keeps the state signals that finish() may emit from reaching this screen
    // while it is being destroyed.
    if (controller_) {
        // The session is finished before the screen goes; it has nothing more to show here.
        disconnect(controller_.get(), nullptr, this, nullptr);
        (void)controller_->finish();
    }
}

RVRecorderState BroadcastViewController::recorderState() const {
    // Before viewDidLoad has created the session, the recorder reads as idle.
    return controller_ ? controller_->recorderState() : RVRecorderStateIdle;
}

bool BroadcastViewController::isBackAction() const { return controller_ && controller_->isBackAction(); }

// ---- loading ---------------------------------------------------------------------------------

void BroadcastViewController::buildView() {
    setAutoFillBackground(true);
    setPalette(sessionPalette(palette()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    titleLabel = makeLabel(this, "titleLabel", 20, true);
    layout->addWidget(titleLabel);

    // The guide while the screen waits for the phone: the mirroring guide's scene.
    guideView = new QWidget(this);
    guideView->setObjectName(QStringLiteral("guideView"));
    auto* guide = new QVBoxLayout(guideView);
    guide->setContentsMargins(0, 0, 0, 0);
    // Releasing the unique_ptr hands the guide's widget to the layout's parent widget, which then
    // owns it.
    guide->addWidget(Storyboard::getGuideViewController().release());
    // Why the phone will not find the receiver by name, when it will not.
    advertisingLabel_ = makeLabel(guideView, "advertisingLabel", 11, false);
    setLook(advertisingLabel_, "note");
    advertisingLabel_->hide();
    guide->addWidget(advertisingLabel_);
    layout->addWidget(guideView, 1);

    // The running view: clock, stop button, live address and the broadcast's switches.
    // It scrolls when the window is too short for it (a large scale, the smallest window), so
    // that nothing in it is laid over another or cut.
    runningArea_ = new QScrollArea(this);
    runningArea_->setObjectName(QStringLiteral("broadcastView"));
    runningArea_->setWidgetResizable(true);
    runningArea_->setFrameShape(QFrame::NoFrame);
    runningArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    runningArea_->viewport()->setAutoFillBackground(false);
    // A viewport resize makes eventFilter call arrangeSwitches.
    runningArea_->viewport()->installEventFilter(this);  // the switches follow its width
    broadcastView = runningArea_;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("broadcastContent"));
    auto* running = new QVBoxLayout(content);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(16);
    running->addStretch();
    timeLabel = makeLabel(content, "timeLabel", 36, false);
    timeLabel->setText(TimeUtils::clockText(0, false));
    running->addWidget(timeLabel);
    stopButton = new QPushButton(content);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setFixedSize(kStopButtonSize, kStopButtonSize);
    stopButton->setCursor(Qt::PointingHandCursor);
    stopButton->setAccessibleName(Localized::session_stop());
    // The dot is a child of the button and lets clicks through, so the whole circle stays one
    // button.
    stopButtonDot_ = new QWidget(stopButton);
    stopButtonDot_->setObjectName(QStringLiteral("stopButtonDot"));
    stopButtonDot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    running->addWidget(stopButton, 0, Qt::AlignHCenter);
    // Notes of the run: no microphone, the live upload down or back.
    microphoneLabel_ = makeLabel(content, "microphoneLabel", 11, false);
    uploadLabel_ = makeLabel(content, "uploadLabel", 11, false);
    for (QLabel* note : {microphoneLabel_, uploadLabel_}) {
        setLook(note, "note");
        note->hide();
        running->addWidget(note);
    }
    // The single-shot timer hides the upload note five seconds after it says the upload is back.
    uploadNoteTimer_ = new QTimer(this);
    uploadNoteTimer_->setSingleShot(true);
    uploadNoteTimer_->setInterval(kUploadBackNoteMs);
    connect(uploadNoteTimer_, &QTimer::timeout, uploadLabel_, &QWidget::hide);
    urlLabel = makeLabel(content, "urlLabel", 11, false);
    urlLabel->hide();  // a broadcast's running view shows it
    running->addWidget(urlLabel);
    switches_ = new QGridLayout;
    chatView = makeSwitchArea(content, "chatView", nullptr, Localized::session_chat(), nullptr);
    // One out-pointer is reused across the three switch areas, so each result is copied into its
    // member right after the call.
    QAbstractButton* button = nullptr;
    messageView = makeSwitchArea(content, "messageView", "messageButtonView", Localized::session_messages(), &button);
    messageButtonView = button;
    privacyView = makeSwitchArea(content, "privacyView", "privacyButtonView", Localized::session_privacy(), &button);
    privacyButtonView = button;
    muteView = makeSwitchArea(content, "muteView", "muteButtonView", Localized::session_microphone(), &button);
    muteButtonView = button;
    arrangeSwitches();
    running->addLayout(switches_);
    running->addStretch();
    runningArea_->setWidget(content);
    content->installEventFilter(this);      // laid out again at each size the area gives it
    content->setAutoFillBackground(false);  // setWidget turned it on: the screen's colour shows
    layout->addWidget(broadcastView, 1);

    // The stop button picks the stop routine by the session's kind.
    connect(stopButton, &QPushButton::clicked, this, [this] { isBroadcast() ? stopBroadcast() : stopRecord(); });
    renderStopButton();
}

void BroadcastViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    buildView();
    // The session is created only after buildView, because startAirPlayService and its signals
    // touch the widgets, and type and param must already be set.
    controller_ = std::make_unique<SessionController>(services_, type, param);
    connectController();
    if (isBroadcast()) {
        titleLabel->setText(Localized::broadcasting_title());
        const auto account = services_.account ? services_.account() : nullptr;
        QString address = services_.webAddress ? services_.webAddress() : QString();
        // The live page address is built only when both a web address and a username exist;
        // otherwise the label shows the plain web address or nothing.
        if (!address.isEmpty() && account && account->username)
            address = livePageURL(address, QString::fromStdString(*account->username)).toString(QUrl::FullyEncoded);
        urlLabel->setText(address);
        for (QWidget* area : {chatView.data(), messageView.data(), privacyView.data(), muteView.data()})
            if (auto* button = area->findChild<QToolButton*>()) button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        setButtonImage(chatView->findChild<QToolButton*>(), QStringLiteral("video_chat"));
        urlLabel->setCursor(Qt::PointingHandCursor);
        addOnClickListener(urlLabel.data(), this, &BroadcastViewController::openLiveUrl);
        addOnClickListener(messageView.data(), this, &BroadcastViewController::toggleMessageAction);
        addOnClickListener(chatView.data(), this, &BroadcastViewController::showChat);
        addOnClickListener(privacyView.data(), this, &BroadcastViewController::togglePrivacyAction);
        addOnClickListener(muteView.data(), this, &BroadcastViewController::toggleMuteAction);
        // The predicate holds a QPointer, so it reads false once the session is gone and true only
        // while the recorder is recording.
        QPointer<SessionController> session(controller_.get());
        chat_ = std::make_unique<ChatNotifications>(services_.broadcast.chat, loadGifts(), [session] {
            return session && session->recorderState() == RVRecorderStateRecording;
        });
    } else {
        titleLabel->setText(Localized::recording_title());
    }
    startAirPlayService();
    // Activation and deactivation of the application reach the two handlers below.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationDidBecomeActive();
        else
            applicationDidEnterBackground();
    });
    // The message key is settled, possibly later, through the callback. The icon updates then show
    // the current values, and the privacy and mute updates also push both flags into the new
    // session.
    settleMessageKey();
    updateMessageIcon();
    updatePrivacyIcon();
    updateMuteIcon();
}

// The view follows the session only through its signals.
void BroadcastViewController::connectController() {
    SessionController* session = controller_.get();
    connect(session, &SessionController::stateChanged, this, &BroadcastViewController::sessionStateChanged);
    connect(session, &SessionController::recorderStateChanged, this, &BroadcastViewController::recorderStateChanged);
    connect(session, &SessionController::receiverFailed, this, &BroadcastViewController::onReceiverFailed);
    connect(session, &SessionController::notAdvertised, this, &BroadcastViewController::onNotAdvertised);
    connect(session, &SessionController::serverLookupFailed, this, &BroadcastViewController::onServerLookupFailed);
    connect(session, &SessionController::sessionOpened, this, &BroadcastViewController::broadcastSessionNotification);
    connect(session, &SessionController::microphoneUnavailable, this,
            &BroadcastViewController::recorderMicrophoneUnavailable);
    connect(session, &SessionController::uploadConnectionChanged, this,
            &BroadcastViewController::recorderUploadConnectionChanged);
}

// Denied notifications force the message key off. When allowed, the key is set on only if never
// stored, so a stored off is kept. The QPointer guards a reply that comes after the screen is
// gone.
void BroadcastViewController::settleMessageKey() {
    if (!services_.notificationsAllowed) return;
    QPointer<BroadcastViewController> self(this);
    services_.notificationsAllowed([self](bool allowed) {
        platform::UserDefaults& session = platform::UserDefaults::standardUserDefaults();
        const QString key = QLatin1String(MESSAGE_KEY);
        if (!allowed) {
            session.setObject(false, key);
            session.synchronize();
        } else if (!session.objectForKey(key).isValid()) {
            session.setObject(true, key);
            session.synchronize();
        }
        if (self) self->updateMessageIcon();
    });
}

void BroadcastViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    // Closing the window while a recorder runs lets it finish the file first.
    if (QWidget* top = window(); top && top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        top->installEventFilter(this);
    }
}

void BroadcastViewController::viewWillDisappear(bool animated) {
    BaseViewController::viewWillDisappear(animated);
    stopTimer();
}

bool BroadcastViewController::eventFilter(QObject* watched, QEvent* event) {
    // The switch grid is rearranged whenever the visible width changes.
    if (runningArea_ && watched == runningArea_->viewport() && event->type() == QEvent::Resize) arrangeSwitches();
    // The area resizes its content while the content's layout may wait to be redone (a note just
    // shown): that layout would stay at the earlier size, its last lines cut by the area's edge.
    if (runningArea_ && watched == runningArea_->widget() && event->type() == QEvent::Resize)
        runningArea_->widget()->layout()->invalidate();
    // The window closing finishes a session whose recorder runs; the stack stays as it is.
    using State = SessionController::State;
    // Only a session past waiting and not yet ended is finished here. The event then goes on to
    // the base filter, so the close itself is not blocked.
    if (watched == watchedWindow_ && event->type() == QEvent::Close && controller_ &&
        controller_->state() != State::waitingForPhone && controller_->state() != State::ended) {
        stopTimer();
        (void)controller_->finish();
    }
    return BaseViewController::eventFilter(watched, event);
}

void BroadcastViewController::arrangeSwitches() {
    const QWidget* areas[] = {chatView.data(), messageView.data(), privacyView.data(), muteView.data()};
    // One row needs three gaps plus the four areas' hint widths: with hints of 80 and spacing 6,
    // that is 338, so a viewport 330 wide gives two columns.
    int oneRow = switches_->horizontalSpacing() * 3;
    for (const QWidget* area : areas) oneRow += area->sizeHint().width();
    // Two rows of two where one row would not fit the width: nothing is cut or scrolled sideways.
    const int columns = runningArea_->viewport()->width() >= oneRow ? 4 : 2;
    // An unchanged column count leaves the grid alone, so resizes that cross no threshold cost no
    // relayout.
    if (columns == switchColumns_) return;
    switchColumns_ = columns;
    for (int i = 0; i < 4; ++i) {
        QWidget* area = const_cast<QWidget*>(areas[i]);
        switches_->removeWidget(area);
        // With two columns, areas 0 to 3 land at (0,0), (0,1), (1,0) and (1,1); with four columns,
        // all sit on row 0.
        switches_->addWidget(area, i / columns, i % columns);
    }
}

void BroadcastViewController::resizeEvent(QResizeEvent* event) {
    BaseViewController::resizeEvent(event);
    // The stop button's rounding and dot are recomputed from its new size.
    renderStopButton();
}

// ---- the session's states --------------------------------------------------------------------

void BroadcastViewController::startAirPlayService() {
    setNavigationTitle(Localized::airplay_guide_title());
    broadcastView->hide();
    guideView->show();
    // The switch areas stay hidden until displayBroadcastingView shows them for a broadcast.
    for (QWidget* view : {chatView.data(), messageView.data(), privacyView.data(), muteView.data()}) view->hide();
    controller_->startAirPlayService();
}

void BroadcastViewController::sessionStateChanged(SessionController::State state, const QString& /*reason*/) {
    using State = SessionController::State;
    // The clock stops on stopping or ended even when the session is closing.
    if (state == State::stopping || state == State::ended) stopTimer();
    // A session finished because the window or the app is closing shows nothing more.
    if (controller_->isClosing()) return;
    switch (state) {
    case State::waitingForPhone: break;
    case State::starting:
        // The loading toast lasts as long as the output says a start takes.
        showLoading(controller_->output().startSeconds());
        setHidesBackButton(true);
        break;
    case State::recording:
        displayBroadcastingView();
        hideLoading();
        break;
    case State::stopping: showLoading(kStopSeconds); break;
    case State::ended:
        hideLoading();
        presentNotices();
        // A receiver that did not start leaves on its alert's OK.
        if (!receiverAlert_) leave();
        break;
    }
}

void BroadcastViewController::onReceiverFailed(const QString& reason) {
    QPointer<BroadcastViewController> self(this);
    // The alert is kept so that handling of the ended state knows not to leave on its own.
    receiverAlert_ = AlertController::present(
        this, Localized::session_receiver_failed(), reason,
        {AlertAction{Localized::dialog_button_ok(), AlertAction::Style::Cancel, [self](const AlertAction&) {
                         if (self) self->leave();
                     }}});
    receiverAlert_->setObjectName(QStringLiteral("receiverFailed"));
}

void BroadcastViewController::onNotAdvertised(const QString& reason) {
    advertisingLabel_->setText(reason);
    advertisingLabel_->show();
}

void BroadcastViewController::onServerLookupFailed(const QString& reason) {
    // On the stack rather than on this screen, which leaves at once. An alert, as the account
    // check's: a toast would only cover the set-up's Next step for a while without saying why.
    QWidget* view = navigationController() ? static_cast<QWidget*>(navigationController()) : this;
    QMessageBox* box = AlertController::present(view, Localized::session_lookup_failed(), reason,
                                                {{Localized::dialog_button_ok(), AlertAction::Style::Cancel, {}}});
    box->setObjectName(QStringLiteral("serverLookupFailed"));
}

void BroadcastViewController::leave() {
    // Without a navigation controller, nothing happens.
    if (BaseNavigationController* navigation = navigationController()) navigation->popToRootViewController(true);
}

// ---- the recorder's reports ------------------------------------------------------------------

void BroadcastViewController::recorderStateChanged(RVRecorderState state) {
    switch (state) {
    case RVRecorderStateRecording:
        // Chat starts only in a broadcast that is not closing and whose stored message switch is
        // on.
        if (isBroadcast() && !controller_->isClosing() &&
            platform::UserDefaults::standardUserDefaults().boolForKey(QLatin1String(MESSAGE_KEY)))
            enableChat();
        break;
    case RVRecorderStateStopped:
    case RVRecorderStateInterrupted:
    // Any recorder end (stopped, interrupted or failed) turns chat off.
    case RVRecorderStateFailed: disableChat(); break;
    default: break;
    }
}

void BroadcastViewController::recorderMicrophoneUnavailable(const QString& reason) {
    // Once shown, the note stays, and later reports are ignored.
    if (!microphoneLabel_->isHidden()) return;  // said once
    // The recorder's reason is the whole sentence: the app's own would only say it again.
    microphoneLabel_->setText(reason.isEmpty() ? Localized::session_no_microphone() : reason);
    microphoneLabel_->show();
}

void BroadcastViewController::recorderUploadConnectionChanged(bool connected, const QString& reason) {
    if (!connected) {
        // A pending hide is cancelled so a fresh "down" note is not hidden by an earlier "back"
        // timer.
        uploadNoteTimer_->stop();
        QString text = Localized::session_upload_down();
        if (!reason.isEmpty()) text += QLatin1Char('\n') + reason;
        uploadLabel_->setText(text);
        uploadLabel_->show();
    } else if (!uploadLabel_->isHidden()) {
        uploadLabel_->setText(Localized::session_upload_back());
        uploadNoteTimer_->start();
    }
}

void BroadcastViewController::broadcastSessionNotification(const QString& session) {
    // The session token is kept for the share text, and the share button is set as the right bar
    // item.
    castToken = session;
    auto* share = new QToolButton;
    share->setObjectName(QStringLiteral("shareButton"));
    share->setAutoRaise(true);
    share->setToolTip(Localized::dialog_button_share());
    share->setAccessibleName(Localized::dialog_button_share());
    setButtonImage(share, QStringLiteral("ic_share"));
    connect(share, &QToolButton::clicked, this, &BroadcastViewController::shareAction);
    setRightBarItem(share);
}

void BroadcastViewController::shareAction() {
    if (services_.broadcast.analyticsTrack)
        services_.broadcast.analyticsTrack(QStringLiteral("Share broadcast"),
                                           {{QStringLiteral("type"), param->gameLabel}});
    const auto account = services_.account ? services_.account() : nullptr;
    const QString username = account && account->username ? QString::fromStdString(*account->username) : QString();
    const QString webAddress = services_.webAddress ? services_.webAddress() : QString();
    // The window-modal dialog is parented to the screen and opened without blocking.
    auto* dialog = new ShareDialog(shareText(param->gameLabel, webAddress, username, castToken), this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void BroadcastViewController::enableChat() {
    // The account may be null when the service is missing or has no account.
    if (chat_) chat_->enableChat(services_.account ? services_.account() : nullptr);
}

void BroadcastViewController::disableChat() {
    if (chat_) chat_->disableChat();
}

// ---- stopping and leaving --------------------------------------------------------------------

void BroadcastViewController::stopBroadcast() {
    // A broadcast's clock stops at once; a recording's clock stops when the session reports
    // stopping.
    stopTimer();
    controller_->stop();
}

void BroadcastViewController::stopRecord() { controller_->stop(); }

bool BroadcastViewController::sessionRunning() const {
    // Waiting for the phone counts as running; only a missing session or the ended state does not.
    return controller_ && controller_->state() != SessionController::State::ended;
}

QString BroadcastViewController::leaveQuestion() const {
    if (controller_ && controller_->state() == SessionController::State::waitingForPhone)
        return Localized::session_leave_waiting();
    return isBroadcast() ? Localized::session_leave_broadcast() : Localized::session_leave_recording();
}

void BroadcastViewController::stopSession(std::function<void()> then) {
    using State = SessionController::State;
    // With no running session, the screen leaves and the continuation runs at once.
    if (!sessionRunning()) {
        leave();
        if (then) then();
        return;
    }
    if (controller_->state() == State::waitingForPhone) {
        // Nothing is recorded yet: the receiver stops and the screen leaves at once.
        (void)controller_->finish();
        leave();
        if (then) then();
        return;
    }
    // After the screen's own handling of the end (its notices, its leaving), connected before;
    // `ended` is told once.
    connect(controller_.get(), &SessionController::stateChanged, this, [then = std::move(then)](State state) {
        // The lambda takes only the state, Qt drops the reason argument, and states other than
        // ended pass by.
        if (state == State::ended && then) then();
    });
    isBroadcast() ? stopBroadcast() : stopRecord();
}

void BroadcastViewController::presentNotices() {
    std::vector<SessionNotices::Entry> entries = controller_->notices();
    if (entries.empty()) return;
    // Every notice is logged before any is shown.
    for (const SessionNotices::Entry& entry : entries)
        qCWarning(lcSession, "%s: %s", qUtf8Printable(entry.text), qUtf8Printable(entry.reason));
    // The window's stack outlives this screen, which leaves now.
    QPointer<QWidget> window = navigationController() ? static_cast<QWidget*>(navigationController()) : this->window();
    // Whether the window is in front is read now, before the screen leaves, not when the callback
    // answers.
    const bool inFront = window && window->isActiveWindow();
    auto show = [window, inFront, entries = std::move(entries)](bool desktopShows) {
        // Notices show in the window if it was in front, or if the desktop will not show them
        // itself. Without the notifications service, that is whenever the window still exists.
        if (window && (inFront || !desktopShows)) SessionNotices::present(window, entries);
    };
    if (services_.notificationsAllowed)
        services_.notificationsAllowed(show);
    else
        show(false);
}

void BroadcastViewController::showLoading(std::uint32_t seconds) {
    // Any earlier toast is hidden first, so only one loading toast shows.
    hideLoading();
    toast = ToastUtils::showTimedLoading(this, QString(), seconds, true);
}

void BroadcastViewController::hideLoading() {
    if (toast) toast->hideAnimated(true);
}

// ---- the running view ------------------------------------------------------------------------

void BroadcastViewController::displayBroadcastingView() {
    // The clock counts from the session's start timestamp, so a late display still shows the right
    // elapsed time.
    startTimestamp = controller_->startTimestamp();
    syncTimeLabel();
    prepareTimer();
    renderStopButton();
    guideView->hide();
    broadcastView->show();
    if (isBroadcast()) {
        setNavigationTitle(Localized::broadcast_title());
        for (QWidget* view : {static_cast<QWidget*>(urlLabel.data()), chatView.data(), messageView.data(),
                              privacyView.data(), muteView.data()})
            view->show();
    } else {
        setNavigationTitle(Localized::record_title());
    }
    // A null item clears the left bar item for the running view.
    setLeftBarItem(nullptr);
}

void BroadcastViewController::prepareTimer() {
    // Any earlier clock timer is stopped and scheduled for deletion first, so only one ticks.
    stopTimer();
    syncTimer = new QTimer(this);
    syncTimer->setInterval(kClockIntervalMs);
    connect(syncTimer, &QTimer::timeout, this, &BroadcastViewController::syncTimeLabel);
    syncTimer->start();
}

void BroadcastViewController::stopTimer() {
    if (syncTimer) {
        syncTimer->stop();
        syncTimer->deleteLater();
        // A null pointer marks no running clock, so stopTimer can be called repeatedly.
        syncTimer = nullptr;
    }
}

void BroadcastViewController::syncTimeLabel() {
    const double now = services_.mediaTime ? services_.mediaTime() : 0;
    // The elapsed time is clamped at zero: a media time of 105.4 with a start of 100 shows 5.4,
    // and a missing mediaTime service reads 0.
    timeLabel->setText(TimeUtils::clockText(std::max(0.0, now - startTimestamp), false));
}

void BroadcastViewController::renderStopButton() {
    if (!stopButton) return;
    const int w = stopButton->width();
    // Round at the size it has now; its colours are the app's style sheet's.
    stopButton->setStyleSheet(QStringLiteral("QPushButton#stopButton { border-radius: %1px; }").arg(w / 2));
    if (stopButtonDot_) {
        // The dot is inset 4 on each side, so 72 gives 64; std::max keeps it at 0 for buttons
        // narrower than 8.
        const int inner = std::max(0, w - 8);
        stopButtonDot_->setGeometry(4, 4, inner, inner);
        stopButtonDot_->setStyleSheet(QStringLiteral("border-radius: %1px;").arg(inner / 2));
    }
}

void BroadcastViewController::openLiveUrl() {
    // Strict parsing of the label's text gives an invalid URL for malformed or empty text, and
    // canOpenURL then decides.
    const QUrl url(urlLabel->text(), QUrl::StrictMode);
    if (Application::canOpenURL(url)) (void)platform::openURL(url);
}

void BroadcastViewController::showChat() {
    // The chat area is disabled while the link is built and opened, then enabled again.
    chatView->setEnabled(false);
    const auto account = services_.account ? services_.account() : nullptr;
    // No account or no id gives an empty id, hence an empty URL: nothing opens and no analytics
    // event fires.
    const QUrl url = chatURL(account && account->id ? QString::fromStdString(*account->id) : QString());
    if (url.isValid()) {
        // The viewer app's link: opened only when an application takes it.
        if (services_.broadcast.hasSchemeHandler && services_.broadcast.hasSchemeHandler(url.scheme()))
            (void)platform::openURL(url);
        // The event fires whenever the link is valid, whether or not a handler opened it.
        if (services_.analyticsTrack) services_.analyticsTrack(QStringLiteral("Open Chat"));
    }
    chatView->setEnabled(true);
}

void BroadcastViewController::toggleMessageAction() {
    // The area stays disabled until the notifications callback answers, which may come later, and
    // the callback enables it again.
    messageView->setEnabled(false);
    QPointer<BroadcastViewController> self(this);
    auto toggle = [self](bool allowed) {
        if (!self) return;
        if (!allowed) {
            // The desktop has no settings page of the app's notifications: OK only closes.
            alert(self, Localized::dialog_failed_to_notifications_granted());
        } else {
            platform::UserDefaults& session = platform::UserDefaults::standardUserDefaults();
            const QString key = QLatin1String(MESSAGE_KEY);
            // Flipping the stored key also starts or stops chat to match.
            if (session.boolForKey(key)) {
                self->disableChat();
                session.setObject(false, key);
            } else {
                self->enableChat();
                session.setObject(true, key);
            }
            session.synchronize();
            self->updateMessageIcon();
        }
        self->messageView->setEnabled(true);
    };
    // Without a notifications service, the toggle runs as if allowed.
    if (services_.notificationsAllowed)
        services_.notificationsAllowed(toggle);
    else
        toggle(true);
}

void BroadcastViewController::togglePrivacyAction() {
    // The flag flips, and the icon update pushes it into the session.
    disablePrivacy = !disablePrivacy;
    updatePrivacyIcon();
}

void BroadcastViewController::toggleMuteAction() {
    disableMute = !disableMute;
    updateMuteIcon();
}

void BroadcastViewController::updateMessageIcon() {
    // The icon reads the stored key, so it follows changes made by settleMessageKey and
    // toggleMessageAction alike.
    const bool on = platform::UserDefaults::standardUserDefaults().boolForKey(QLatin1String(MESSAGE_KEY));
    if (messageButtonView) messageButtonView->setChecked(on);
    setButtonImage(messageButtonView, messageImageName(on));
}

void BroadcastViewController::updatePrivacyIcon() {
    if (privacyButtonView) privacyButtonView->setChecked(!disablePrivacy);
    // Checked means the switch is not disabled; a true disablePrivacy picks the
    // "video_privacy_off" image.
    setButtonImage(privacyButtonView, privacyImageName(disablePrivacy));
    if (controller_) controller_->setPrivacy(!disablePrivacy);
}

void BroadcastViewController::updateMuteIcon() {
    if (muteButtonView) muteButtonView->setChecked(!disableMute);
    setButtonImage(muteButtonView, muteImageName(disableMute));
    if (controller_) controller_->setMuted(disableMute);
}

void BroadcastViewController::applicationDidEnterBackground() {
    // A desktop app keeps running in the background: nothing to ask for.
    std::puts("applicationDidEnterBackground");
    std::fflush(stdout);
}

void BroadcastViewController::applicationDidBecomeActive() {
    std::puts("applicationDidBecomeActive");
    std::fflush(stdout);
}

void registerSessionScenes() {
    Storyboard::registerSessionScene([](const SessionRequest& request) {
        auto screen = std::make_unique<BroadcastViewController>();
        screen->type = request.type;
        // Type and param are set on the new screen here, and viewDidLoad reads them to create its
        // session.
        screen->param = request.param;
        return screen;
    });
}

}  // namespace lumacap
