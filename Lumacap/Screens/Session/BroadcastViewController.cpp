#include "Lumacap/Screens/Session/BroadcastViewController.h"

#include "Lumacap/UI/AlertController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Lumacap/Foundation/AirManager.h"
#include "Lumacap/Foundation/Localized.h"
#include "Lumacap/Foundation/TimeUtils.h"
#include "Lumacap/Foundation/Application.h"
#include "Lumacap/Screens/Session/LiveUpload.h"
#include "Lumacap/Screens/Session/ShareLink.h"
#include "Lumacap/Foundation/RecordingOutput.h"
#include "Lumacap/Screens/Session/SessionLog.h"
#include "LumacapKit/RVRecorder.h"
#include "Lumacap/UI/BaseNavigationController.h"
#include "Lumacap/UI/Colors.h"
#include "Lumacap/UI/ProgressOverlay.h"
#include "Lumacap/UI/Storyboard.h"
#include "Lumacap/UI/ToastUtils.h"
#include "Lumacap/UI/ViewControllerHelpers.h"
#include "Lumacap/UI/ViewHelpers.h"
#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/URLOpener.h"
#include "Platform/Desktop/UserDefaults.h"
#include "RavoAPI/SystemInfo.h"

namespace lumacap {

namespace {

constexpr std::uint32_t kBroadcastStartSeconds = 120;
constexpr std::uint32_t kRecordStartSeconds = 60;
constexpr std::uint32_t kStopSeconds = 1000;
constexpr int kClockIntervalMs = 500;
constexpr const char* kClosestServer = "closest";
constexpr const char* kLookupFailedText = "Network error, please check your network";
constexpr double kLookupToastSeconds = 3;
constexpr int kStopButtonSize = 72;
// How long the running view says that the live upload is back.
constexpr int kUploadBackNoteMs = 5000;

int32_t toInt32(qint64 value) {
    return static_cast<int32_t>(std::clamp<qint64>(value, std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::max()));
}

bool hasToken(const std::shared_ptr<ravo::Account>& account) {
    return account && account->id && !account->id->empty() && account->authentication_token &&
           !account->authentication_token->empty();
}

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
    tool->setObjectName(QLatin1String(buttonName ? buttonName : ""));
    tool->setText(text);
    tool->setCheckable(buttonName != nullptr);
    tool->setAttribute(Qt::WA_TransparentForMouseEvents);  // the area takes the tap
    layout->addWidget(tool, 0, Qt::AlignCenter);
    if (button) *button = tool;
    return area;
}

}  // namespace

BroadcastViewController::BroadcastViewController(QWidget* parent)
    : BroadcastViewController(SessionServices::standard(), parent) {}

BroadcastViewController::BroadcastViewController(SessionServices services, QWidget* parent)
    : BaseViewController(parent), services_(std::move(services)), notices_([this](const QString& text) {
          if (services_.postNotice) services_.postNotice(text);
      }) {
    setObjectName(QStringLiteral("broadcast"));
    // Quitting ends the session like closing the window: the file is finished first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { (void)stopAndWait(); });
}

BroadcastViewController::~BroadcastViewController() {
    (void)stopAndWait();
    if (watch_) watch_->cancel();
    if (sessionRecorder_) sessionRecorder_->detach();
    if (rvRecorder) rvRecorder->detach();
}

RVRecorderState BroadcastViewController::recorderState() const {
    return static_cast<RVRecorderState>(flags_->recorderState.load());
}

bool BroadcastViewController::isBackAction() const { return flags_->isBackAction.load(); }

// ---- loading ---------------------------------------------------------------------------------

void BroadcastViewController::buildView() {
    setAutoFillBackground(true);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, QColor(0x21, 0x21, 0x21));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x42, 0x42, 0x42));
    dark.setColor(QPalette::ButtonText, Qt::white);
    setPalette(dark);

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
    guide->addWidget(Storyboard::getGuideViewController().release());
    // Why the phone will not find the receiver by name, when it will not.
    advertisingLabel_ = makeLabel(guideView, "advertisingLabel", 11, false);
    advertisingLabel_->setStyleSheet(QStringLiteral("color: #ffcc66;"));
    advertisingLabel_->hide();
    guide->addWidget(advertisingLabel_);
    layout->addWidget(guideView, 1);

    // The running view: clock, stop button, live address and the broadcast's switches.
    broadcastView = new QWidget(this);
    broadcastView->setObjectName(QStringLiteral("broadcastView"));
    auto* running = new QVBoxLayout(broadcastView);
    running->setSpacing(16);
    running->addStretch();
    timeLabel = makeLabel(broadcastView, "timeLabel", 36, false);
    timeLabel->setText(TimeUtils::clockText(0, false));
    running->addWidget(timeLabel);
    stopButton = new QPushButton(broadcastView);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setFixedSize(kStopButtonSize, kStopButtonSize);
    stopButton->setCursor(Qt::PointingHandCursor);
    stopButton->setAccessibleName(tr("Stop"));
    stopButtonDot_ = new QWidget(stopButton);
    stopButtonDot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    running->addWidget(stopButton, 0, Qt::AlignHCenter);
    // Notes of the run: no microphone, the live upload down or back.
    microphoneLabel_ = makeLabel(broadcastView, "microphoneLabel", 11, false);
    uploadLabel_ = makeLabel(broadcastView, "uploadLabel", 11, false);
    for (QLabel* note : {microphoneLabel_, uploadLabel_}) {
        note->setStyleSheet(QStringLiteral("color: #ffcc66;"));
        note->hide();
        running->addWidget(note);
    }
    uploadNoteTimer_ = new QTimer(this);
    uploadNoteTimer_->setSingleShot(true);
    uploadNoteTimer_->setInterval(kUploadBackNoteMs);
    connect(uploadNoteTimer_, &QTimer::timeout, uploadLabel_, &QWidget::hide);
    urlLabel = makeLabel(broadcastView, "urlLabel", 11, false);
    urlLabel->hide();  // a broadcast's running view shows it
    running->addWidget(urlLabel);
    auto* switches = new QHBoxLayout;
    chatView = makeSwitchArea(broadcastView, "chatView", nullptr, tr("Chat"), nullptr);
    QAbstractButton* button = nullptr;
    messageView = makeSwitchArea(broadcastView, "messageView", "messageButtonView", tr("Messages"), &button);
    messageButtonView = button;
    privacyView = makeSwitchArea(broadcastView, "privacyView", "privacyButtonView", tr("Privacy"), &button);
    privacyButtonView = button;
    muteView = makeSwitchArea(broadcastView, "muteView", "muteButtonView", tr("Microphone"), &button);
    muteButtonView = button;
    for (QWidget* area : {chatView.data(), messageView.data(), privacyView.data(), muteView.data()})
        switches->addWidget(area);
    running->addLayout(switches);
    running->addStretch();
    layout->addWidget(broadcastView, 1);

    connect(stopButton, &QPushButton::clicked, this, [this] { isBroadcast() ? stopBroadcast() : stopRecord(); });
    renderStopButton();
}

void BroadcastViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    buildView();
    if (isBroadcast()) {
        titleLabel->setText(Localized::broadcasting_title());
        const auto account = services_.account ? services_.account() : nullptr;
        QString address = services_.webAddress ? services_.webAddress() : QString();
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
        std::shared_ptr<SessionFlags> flags = flags_;
        chat_ = std::make_unique<ChatNotifications>(services_.broadcast.chat, loadGifts(), [flags] {
            return flags->recorderState.load() == RVRecorderStateRecording;
        });
    } else {
        titleLabel->setText(Localized::recording_title());
    }
    startAirPlayService();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationDidBecomeActive();
        else applicationDidEnterBackground();
    });
    settleMessageKey();
    updateMessageIcon();
    updatePrivacyIcon();
    updateMuteIcon();
}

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
    if (watched == watchedWindow_ && event->type() == QEvent::Close && recorderRunning()) (void)stopAndWait();
    return BaseViewController::eventFilter(watched, event);
}

void BroadcastViewController::resizeEvent(QResizeEvent* event) {
    BaseViewController::resizeEvent(event);
    renderStopButton();
}

// ---- the receiver and the watch --------------------------------------------------------------

void BroadcastViewController::startAirPlayService() {
    setNavigationTitle(Localized::airplay_guide_title());
    broadcastView->hide();
    guideView->show();
    for (QWidget* view : {chatView.data(), messageView.data(), privacyView.data(), muteView.data()}) view->hide();
    const SessionVideo video = isBroadcast() ? broadcastVideo(param->qualityValue) : recordingVideo(param->resolutionValue);
    param->bitrateValue = video.bitrate;
    if (!isBroadcast()) param->videoSource = 0;  // a recording keeps the phone's own video
    startAir(video.width, video.height, video.fps, toInt32(param->audioSource), toInt32(param->videoSource));
}

void BroadcastViewController::startAir(int32_t width, int32_t height, int32_t fps, int32_t audioSource,
                                       int32_t videoEncode) {
    if (watch_ || !services_.receiver) return;
    // The watch reaches the screen only through the main queue, and only while it exists.
    auto screen = std::make_shared<QPointer<BroadcastViewController>>(this);
    auto onScreen = [screen](auto call) {
        platform::MainQueue::post([screen, call] {
            if (*screen) call(**screen);
        });
    };
    SessionWatch::Events events{
        [onScreen] { onScreen([](BroadcastViewController& self) { self.onMirroringStarted(); }); },
        [onScreen] { onScreen([](BroadcastViewController& self) { self.onMirroringLost(); }); },
        [onScreen](const std::string& reason) {
            onScreen([text = QString::fromStdString(reason)](BroadcastViewController& self) { self.onReceiverFailed(text); });
        },
        [onScreen](const std::string& reason) {
            onScreen([text = QString::fromStdString(reason)](BroadcastViewController& self) { self.onNotAdvertised(text); });
        },
    };
    watch_ = std::make_unique<SessionWatch>(flags_, std::move(events));
    // Started here, on the GUI thread: the receiver opens its port before the start returns.
    services_.receiver->startAirPlay(width, height, fps, audioSource, videoEncode);
    services_.receiver->watchMirroring(watch_->receiverEvents());
}

void BroadcastViewController::onReceiverFailed(const QString& reason) {
    if (closing_ || isBackAction()) return;
    QPointer<BroadcastViewController> self(this);
    QMessageBox* box = AlertController::present(this, tr("The receiver cannot start"), reason,
                                                {AlertAction{Localized::dialog_button_ok(), AlertAction::Style::Cancel,
                                                             [self](const AlertAction&) {
                                                                 if (self) self->endSession();
                                                             }}});
    box->setObjectName(QStringLiteral("receiverFailed"));
}

void BroadcastViewController::onNotAdvertised(const QString& reason) {
    advertisingLabel_->setText(reason);
    advertisingLabel_->show();
}

void BroadcastViewController::onMirroringStarted() {
    if (closing_ || isBackAction()) return;
    setSessionState(SessionState::starting);
    if (isBroadcast()) startBroadcast();
    else startRecord();
}

void BroadcastViewController::onMirroringLost() {
    // A stop already asked for is no loss of mirroring.
    if (closing_ || !rvRecorder) return;
    postNotice(SessionNotices::Kind::mirroringLost, Localized::airplay_interrupt(),
               tr("The phone stopped mirroring to this computer."));
    showLoading(kStopSeconds);
    requestStop();
}

// ---- the start -------------------------------------------------------------------------------

void BroadcastViewController::startBroadcast() {
    if (services_.analyticsTrack) services_.analyticsTrack(QStringLiteral("Start Broadcast"));
    showLoading(kBroadcastStartSeconds);
    const QString title = param->title;
    setHidesBackButton(true);
    // The upload carries the user's token: no broadcast without a signed-in account.
    if (!hasToken(services_.account ? services_.account() : nullptr)) {
        failStart(tr("A broadcast needs a signed-in account."));
        return;
    }
    QPointer<BroadcastViewController> self(this);
    services_.serverAddress(
        kClosestServer,
        [self, title](const ravo::Server& server) {
            if (self && !self->closing_) self->onServerAddressSuccess(server, title);
        },
        [self] {
            if (self && !self->closing_) self->onServerAddressFailure();
        });
}

void BroadcastViewController::onServerAddressSuccess(const ravo::Server& server, const QString& title) {
    const int32_t rotation = liveRotation(param->orientationValue, ravo::hardwareMachineName());
    const LiveMetadata metadata{title, localeCode(QLocale()), rotation, param->videoSource, param->gamePackageName,
                                param->gameLabel, ravo::Device::currentDevice().toDictionary()};
    // The header block goes to this address: one of another kind ends as a failed lookup.
    const std::optional<QString> url =
        liveUploadURL(QString::fromStdString(server.address.value_or(std::string())), liveToken(metadata));
    if (!url) {
        qCWarning(lcSession, "the closest server's address is not a live-upload address");
        onServerAddressFailure();
        return;
    }
    doRecord({}, *url, rotation, RVMuxerFormatLiveTS, param->audioSource, param->videoSource, param->bitrateValue);
}

void BroadcastViewController::onServerAddressFailure() {
    // On the stack rather than on this screen, which leaves at once: the toast stays readable.
    QWidget* view = navigationController() ? static_cast<QWidget*>(navigationController()) : this;
    showTextToast(view, QString::fromLatin1(kLookupFailedText), kLookupToastSeconds, false);
    hideLoading();
    endSession();
}

void BroadcastViewController::startRecord() {
    if (services_.analyticsTrack) services_.analyticsTrack(QStringLiteral("Start Record"));
    showLoading(kRecordStartSeconds);
    const QString folder = services_.documentsFolder ? services_.documentsFolder() : QString();
    setHidesBackButton(true);
    const std::optional<QString> path = recordingPath(folder, param->title);
    if (!path) {
        qCWarning(lcSession, "the recording's title is no plain file name");
        failStart(tr("The recording's title cannot be a file name."));
        return;
    }
    if (const int error = createRecordingFile(*path)) {
        qCWarning(lcSession, "the recording's file cannot be made: %s", std::strerror(error));
        failStart(error == EEXIST ? tr("A recording of that name exists already.")
                                  : tr("The movie file cannot be made in %1: %2.")
                                        .arg(QDir::toNativeSeparators(folder), QString::fromLocal8Bit(std::strerror(error))));
        return;
    }
    recordingFile_ = *path;
    doRecord({}, *path, param->orientationValue, RVMuxerFormatMP4, param->audioSource, param->videoSource,
             param->bitrateValue);
}

void BroadcastViewController::doRecord(const QString& /*unused*/, const QString& url, qint64 orientationValue,
                                       qint64 format, qint64 audioSource, qint64 videoSource, qint64 bitrate) {
    // Only the live output sends the header block; a file gets none.
    std::string headers;
    if (format == RVMuxerFormatLiveTS) {
        const auto account = services_.account ? services_.account() : nullptr;
        HeaderValues values{
            services_.userAgent ? services_.userAgent() : std::string(),
            services_.apiAccept ? services_.apiAccept() : std::string(),
            services_.apiKey ? services_.apiKey() : std::string(),
            services_.apiSecret ? services_.apiSecret() : std::string(),
            account && account->id ? *account->id : std::string(),
            account && account->authentication_token ? *account->authentication_token : std::string(),
        };
        std::optional<std::string> block = recorderHeaderBlock(values);
        if (!block) {
            qCWarning(lcSession, "a value of the upload's header block holds a control character");
            failStart(tr("The account's values cannot be sent to the server."));
            return;
        }
        headers = std::move(*block);
    }

    QPointer<BroadcastViewController> self(this);
    SessionRecorder::Listener listener{
        [self](RVRecorderState state) {
            if (self) self->recorderStateChanged(state);
        },
        [self] {
            if (self) self->broadcastErrorNotification();
        },
        [self](const QString& session) {
            if (self) self->broadcastSessionNotification(session);
        },
        [self](const QString& reason) {
            if (self) self->recorderMicrophoneUnavailable(reason);
        },
        [self](bool connected, const QString& reason) {
            if (self) self->recorderUploadConnectionChanged(connected, reason);
        },
    };
    std::shared_ptr<SessionRecorder> recorder =
        services_.makeRecorder ? services_.makeRecorder(url.toStdString(), std::move(listener)) : nullptr;
    if (!recorder) {
        failStart(tr("No recorder can be made for this output."));
        return;
    }
    if (sessionRecorder_) sessionRecorder_->detach();
    rvRecorder = recorder;
    sessionRecorder_ = recorder;
    setSessionState(SessionState::starting);
    RVRecorderOptions options;
    options.headers = std::move(headers);
    options.air = services_.receiver ? services_.receiver->getAir() : nullptr;
    // What the phone sent before this start, even if it has left since, is in the watch's stream.
    if (services_.receiver) options.mirrorStream = services_.receiver->mirrorStream();
    // Only a settings file edited by hand holds another angle: the settings' default stands in.
    options.rotation = rotationFromDegrees(orientationValue).value_or(RVRotation::threeQuarters);
    options.averageBitRate = toInt32(bitrate);
    options.muxerFormat = muxer_output_format(toInt32(format)).type;
    options.audioSource = audioSourceFromNumber(audioSource);
    options.videoSource = videoSourceFromNumber(videoSource);
    recorder->setOptions(std::move(options));
    recorder->startRecording();
}

// ---- the recorder's reports ------------------------------------------------------------------

void BroadcastViewController::recorderStateChanged(RVRecorderState state) {
    flags_->recorderState.store(state);
    if (watch_) watch_->recorderStateChanged();
    const bool ended = state == RVRecorderStateStopped || state == RVRecorderStateFailed;
    const bool stopAsked = state_ == SessionState::stopping;
    if (state == RVRecorderStateRecording && state_ == SessionState::starting) setSessionState(SessionState::recording);
    if (ended) setSessionState(SessionState::ended, sessionRecorder_ ? sessionRecorder_->lastErrorMessage() : QString());
    // A run that never recorded (a failed start, or a stop while starting) leaves no empty movie.
    if (ended && !reachedRecording_ && !recordingFile_.isEmpty()) removeEmptyRecordingFile(recordingFile_);

    switch (state) {
    case RVRecorderStateRecording:
        reachedRecording_ = true;
        if (closing_) break;
        displayBroadcastingView();
        hideLoading();
        if (param->audioSource != 1) playDummyAudio();
        if (isBroadcast() && platform::UserDefaults::standardUserDefaults().boolForKey(QLatin1String(MESSAGE_KEY)))
            enableChat();
        break;
    case RVRecorderStateStopped:
        disableChat();
        if (closing_) break;
        hideLoading();
        endSession();
        break;
    case RVRecorderStateInterrupted:
        // The run has ended without a stop: ask for one, and end on its report, so that the
        // receiver is never stopped under the recorder.
        postNotice(SessionNotices::Kind::runEnded, Localized::record_interrupt());
        disableChat();
        if (sessionRecorder_ && !stopAsked) {
            setSessionState(SessionState::stopping);
            sessionRecorder_->stopRecording();
        }
        rvRecorder.reset();
        if (!closing_) showLoading(kStopSeconds);
        break;
    case RVRecorderStateFailed:
        disableChat();
        if (closing_) break;
        // After a stop was asked for (by the user, a loss, a write error or an interruption)
        // this is a failed stop, told even when the failure that led to it was.
        postNotice(stopAsked ? SessionNotices::Kind::stopFailed : SessionNotices::Kind::runEnded,
                   Localized::record_interrupt());
        hideLoading();
        endSession();
        break;
    default:
        break;
    }
}

void BroadcastViewController::broadcastErrorNotification() {
    if (closing_ || !rvRecorder) return;  // a later notice of the same failure
    requestStop();
    postNotice(SessionNotices::Kind::uploadFailed, Localized::broadcast_network_error());
}

void BroadcastViewController::recorderMicrophoneUnavailable(const QString& reason) {
    if (closing_ || !microphoneLabel_->isHidden()) return;  // said once
    QString text = tr("No microphone: the sound is silent.");
    if (!reason.isEmpty()) text += QLatin1Char('\n') + reason;
    microphoneLabel_->setText(text);
    microphoneLabel_->show();
}

void BroadcastViewController::recorderUploadConnectionChanged(bool connected, const QString& reason) {
    if (closing_) return;
    emit uploadConnectionChanged(connected, reason);
    if (!connected) {
        uploadNoteTimer_->stop();
        QString text = tr("The live upload is down: reconnecting\u2026");
        if (!reason.isEmpty()) text += QLatin1Char('\n') + reason;
        uploadLabel_->setText(text);
        uploadLabel_->show();
    } else if (!uploadLabel_->isHidden()) {
        uploadLabel_->setText(tr("The live upload is back."));
        uploadNoteTimer_->start();
    }
}

void BroadcastViewController::broadcastSessionNotification(const QString& session) {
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
        services_.broadcast.analyticsTrack(QStringLiteral("Share broadcast"), {{QStringLiteral("type"), param->gameLabel}});
    const auto account = services_.account ? services_.account() : nullptr;
    const QString username = account && account->username ? QString::fromStdString(*account->username) : QString();
    const QString webAddress = services_.webAddress ? services_.webAddress() : QString();
    auto* dialog = new ShareDialog(shareText(param->gameLabel, webAddress, username, castToken), this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void BroadcastViewController::enableChat() {
    if (chat_) chat_->enableChat(services_.account ? services_.account() : nullptr);
}

void BroadcastViewController::disableChat() {
    if (chat_) chat_->disableChat();
}

// ---- stopping and leaving --------------------------------------------------------------------

void BroadcastViewController::stopBroadcast() {
    stopTimer();
    showLoading(kStopSeconds);
    requestStop();
}

void BroadcastViewController::stopRecord() {
    showLoading(kStopSeconds);
    requestStop();
}

void BroadcastViewController::requestStop() {
    if (!rvRecorder) return;
    setSessionState(SessionState::stopping);
    rvRecorder->stopRecording();
    rvRecorder.reset();
}

bool BroadcastViewController::recorderRunning() const { return sessionRecorder_ && state_ != SessionState::ended; }

void BroadcastViewController::setSessionState(SessionState state, const QString& reason) {
    if (state_ == state || state_ == SessionState::ended) return;
    state_ = state;
    emit sessionStateChanged(state, reason);
}

bool BroadcastViewController::stopAndWait(std::chrono::milliseconds bound) {
    closing_ = true;
    flags_->isBackAction.store(true);
    stopTimer();
    if (recorderRunning()) {
        if (state_ != SessionState::stopping) {
            setSessionState(SessionState::stopping);
            sessionRecorder_->stopRecording();
        }
        rvRecorder.reset();
        QEventLoop wait;
        connect(this, &BroadcastViewController::sessionStateChanged, &wait, [&wait](SessionState state) {
            if (state == SessionState::ended) wait.quit();
        });
        QTimer::singleShot(bound, &wait, &QEventLoop::quit);
        if (recorderRunning()) wait.exec();
    }
    if (recorderRunning()) {
        // The recorder still reads from the receiver: freeing it now would pull it from under it.
        qCWarning(lcSession, "the recorder did not stop in time; the receiver is left running");
        return false;
    }
    // Only a screen that started the receiver stops it: one made and dropped unseen leaves another's alone.
    if (watch_ && services_.receiver) services_.receiver->stopAirPlay();
    return true;
}

void BroadcastViewController::endSession() {
    presentNotices();
    setSessionState(SessionState::ended);
    flags_->isBackAction.store(true);
    if (services_.receiver) services_.receiver->stopAirPlay();
    if (BaseNavigationController* navigation = navigationController()) navigation->popToRootViewController(true);
}

void BroadcastViewController::failStart(const QString& reason) {
    if (!recordingFile_.isEmpty()) removeEmptyRecordingFile(recordingFile_);
    postNotice(SessionNotices::Kind::runEnded, Localized::record_interrupt(), reason);
    hideLoading();
    setSessionState(SessionState::ended, reason);
    endSession();
}

void BroadcastViewController::postNotice(SessionNotices::Kind kind, const QString& text, const QString& reason) {
    (void)notices_.tell(kind, text, reason);
}

void BroadcastViewController::presentNotices() {
    if (closing_ || notices_.empty()) return;
    const QString recorderReason = sessionRecorder_ ? sessionRecorder_->lastErrorMessage() : QString();
    std::vector<SessionNotices::Entry> entries = notices_.resolved(recorderReason, isBroadcast());
    for (const SessionNotices::Entry& entry : entries)
        qCWarning(lcSession, "%s: %s", qUtf8Printable(entry.text), qUtf8Printable(entry.reason));
    // The window's stack outlives this screen, which leaves now.
    QPointer<QWidget> window = navigationController() ? static_cast<QWidget*>(navigationController()) : this->window();
    const bool inFront = window && window->isActiveWindow();
    auto show = [window, inFront, entries = std::move(entries)](bool desktopShows) {
        if (window && (inFront || !desktopShows)) SessionNotices::present(window, entries);
    };
    if (services_.notificationsAllowed) services_.notificationsAllowed(show);
    else show(false);
}

void BroadcastViewController::showLoading(std::uint32_t seconds) {
    hideLoading();
    toast = ToastUtils::showTimedLoading(this, QString(), seconds, true);
}

void BroadcastViewController::hideLoading() {
    if (toast) toast->hideAnimated(true);
}

// ---- the running view ------------------------------------------------------------------------

void BroadcastViewController::displayBroadcastingView() {
    if (rvRecorder) startTimestamp = rvRecorder->startTimestamp();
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
    setLeftBarItem(nullptr);
}

void BroadcastViewController::prepareTimer() {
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
        syncTimer = nullptr;
    }
}

void BroadcastViewController::syncTimeLabel() {
    const double now = services_.mediaTime ? services_.mediaTime() : 0;
    timeLabel->setText(TimeUtils::clockText(std::max(0.0, now - startTimestamp), false));
}

void BroadcastViewController::renderStopButton() {
    if (!stopButton) return;
    const int w = stopButton->width();
    const QString red = RavoRed().name();
    stopButton->setStyleSheet(QStringLiteral("QPushButton#stopButton { background: transparent; border: 1px solid %1;"
                                             " border-radius: %2px; }")
                                  .arg(red)
                                  .arg(w / 2));
    if (stopButtonDot_) {
        const int inner = std::max(0, w - 8);
        stopButtonDot_->setGeometry(4, 4, inner, inner);
        stopButtonDot_->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(red).arg(inner / 2));
    }
}

void BroadcastViewController::playDummyAudio() {
    if (services_.playStartSound) services_.playStartSound();
}

void BroadcastViewController::openLiveUrl() {
    const QUrl url(urlLabel->text(), QUrl::StrictMode);
    if (Application::canOpenURL(url)) (void)platform::openURL(url);
}

void BroadcastViewController::showChat() {
    chatView->setEnabled(false);
    const auto account = services_.account ? services_.account() : nullptr;
    const QUrl url = chatURL(account && account->id ? QString::fromStdString(*account->id) : QString());
    if (url.isValid()) {
        // The viewer app's link: opened only when an application takes it.
        if (services_.broadcast.hasSchemeHandler && services_.broadcast.hasSchemeHandler(url.scheme()))
            (void)platform::openURL(url);
        if (services_.analyticsTrack) services_.analyticsTrack(QStringLiteral("Open Chat"));
    }
    chatView->setEnabled(true);
}

void BroadcastViewController::toggleMessageAction() {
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
    if (services_.notificationsAllowed) services_.notificationsAllowed(toggle);
    else toggle(true);
}

void BroadcastViewController::togglePrivacyAction() {
    disablePrivacy = !disablePrivacy;
    updatePrivacyIcon();
}

void BroadcastViewController::toggleMuteAction() {
    disableMute = !disableMute;
    updateMuteIcon();
}

void BroadcastViewController::updateMessageIcon() {
    const bool on = platform::UserDefaults::standardUserDefaults().boolForKey(QLatin1String(MESSAGE_KEY));
    if (messageButtonView) messageButtonView->setChecked(on);
    setButtonImage(messageButtonView, messageImageName(on));
}

void BroadcastViewController::updatePrivacyIcon() {
    if (privacyButtonView) privacyButtonView->setChecked(!disablePrivacy);
    setButtonImage(privacyButtonView, privacyImageName(disablePrivacy));
    if (rvRecorder) rvRecorder->setPrivacy(!disablePrivacy);
}

void BroadcastViewController::updateMuteIcon() {
    if (muteButtonView) muteButtonView->setChecked(!disableMute);
    setButtonImage(muteButtonView, muteImageName(disableMute));
    if (rvRecorder) rvRecorder->setMuted(disableMute);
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
    Storyboard::registerScene(Scene::Broadcast, [] { return std::make_unique<BroadcastViewController>(); });
}

}  // namespace lumacap
